#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;

namespace quorvan {

// A busy cover over its parent: a scrim, a spinner, a message and an optional detail line.
// It swallows input while shown.
class LoadingOverlay : public QWidget {
    Q_OBJECT
  public:
    explicit LoadingOverlay(QWidget* parent);
    void setState(bool loading, const QString& message, std::optional<QString> detail);
    // Moves the cover over another view (the whole page on narrow windows).
    void setHost(QWidget* host);
    bool isLoading() const { return m_loading; }
    QString message() const;
    std::optional<QString> detail() const { return m_detail; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    bool m_loading = false;
    std::optional<QString> m_detail;
    QLabel* m_message;
    QLabel* m_detailLabel;
};

} // namespace quorvan
