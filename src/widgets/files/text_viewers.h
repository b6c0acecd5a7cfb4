#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTableView>
#include <QTextBrowser>
#include <QUrl>

#include <cmath>
#include <functional>

namespace quorvan {

// Text size and line wrapping shared by the text, CSV and Markdown viewers of one preview.
class TextScaleController : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    double scale() const { return m_scale; }
    bool wrap() const { return m_wrap; }
    bool isDefault() const { return std::abs(m_scale - 1.0) < 0.001; }
    void zoomIn() { set(m_scale * 1.25); }
    void zoomOut() { set(m_scale / 1.25); }
    void reset() { set(1.0); }
    void toggleWrap();

  Q_SIGNALS:
    void changed();

  private:
    void set(double value);
    double m_scale = 1.0;
    bool m_wrap = true;
};

// UTF-8 after an optional byte-order mark; malformed bytes become U+FFFD.
QString decodeTextFileBytes(const QByteArray& bytes);
// Tabs to four spaces, split on CR LF, CR or LF, a trailing empty line dropped.
QStringList textFileLines(const QString& text);
// Rows of a CSV or TSV text; the delimiter is detected unless tab-separated.
QList<QStringList> parseCsvRows(const QString& text, bool tabSeparated);
// Display widths in characters (3..40) from the first 200 rows.
QList<int> csvColumnChars(const QList<QStringList>& rows);

class TextFileViewer : public QPlainTextEdit {
    Q_OBJECT
  public:
    TextFileViewer(const QByteArray& bytes, TextScaleController* scale, QWidget* parent = nullptr);
    int lineCount() const { return int(m_lines.size()); }

  private:
    void restyle();
    QStringList m_lines;
    TextScaleController* m_scale;
};

class CsvFileViewer : public QWidget {
    Q_OBJECT
  public:
    CsvFileViewer(const QByteArray& bytes, TextScaleController* scale, bool tabSeparated,
                  QWidget* parent = nullptr);
    const QList<QStringList>& rows() const { return m_rows; }
    int columnCount() const { return m_columnCount; }
    QTableView* table() const { return m_table; }

  private:
    void restyle();
    QList<QStringList> m_rows;
    QList<int> m_columnChars;
    int m_columnCount = 0;
    TextScaleController* m_scale;
    QTableView* m_table = nullptr;
};

// Markdown from other people: no raw HTML, no remote or local resources (data: images only),
// links handed on only for http and https.
class MarkdownFileViewer : public QTextBrowser {
    Q_OBJECT
  public:
    MarkdownFileViewer(const QByteArray& bytes, TextScaleController* scale,
                       std::function<void(const QUrl&)> openLink, QWidget* parent = nullptr);
    // Rewrites images whose source is not a data: URI into the blocked-image note.
    static QString blockForeignImages(const QString& markdown);
    static bool isOpenableLink(const QUrl& url);
    QStringList requestedResources() const { return m_requested; }

  protected:
    QVariant loadResource(int type, const QUrl& name) override;

  private:
    void restyle();
    TextScaleController* m_scale;
    QStringList m_requested;
};

// The text viewers' control bar.
QWidget* textViewerControls(TextScaleController* scale, bool fullScreen,
                            std::function<void()> toggleFullScreen, bool showWrap);

} // namespace quorvan
