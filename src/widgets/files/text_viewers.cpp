/*
 * Turns the raw bytes of a text, CSV/TSV or Markdown file into a read-only widget, and builds the
 * button bar that sets text size and wrapping. Bytes are decoded as UTF-8, then split into lines,
 * parsed into rows and column widths, or rewritten as filtered Markdown before a viewer displays
 * them. The viewers and the bar share one TextScaleController: a button changes it, its changed
 * signal makes the viewers restyle themselves, and the bar is rebuilt. A theme change runs the
 * same restyle functions. The controller must outlive the widgets that hold it, because they read
 * it again on each restyle.
 */
#include "widgets/files/text_viewers.h"

#include "foundation/l10n/l10n_keys.h"
#include "widgets/files/file_dialogs_parts.h"
#include "widgets/files/viewer_bars.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QStringDecoder>
#include <QTextDocument>

#include <cmath>

namespace quorvan {

namespace k = l10n::key;

// Shares the changed signal with set(), so listeners reapply both the wrap mode and the size
// whichever of the two changed.
void TextScaleController::toggleWrap()
{
    m_wrap = !m_wrap;
    Q_EMIT changed();
}

// Clamps first, then snaps values within 0.02 of 1.0 to exactly 1.0, so 0.99 becomes 1.0 while
// 0.97 stays. A request for 5.0 is stored as 3.0.
void TextScaleController::set(double value)
{
    double v = std::clamp(value, 0.5, 3.0);
    if (std::abs(v - 1.0) <= 0.02) {
        v = 1.0;
    }
    // The exact comparison works because clamped and snapped values repeat exactly. Asking for
    // more zoom at the limit therefore emits nothing and triggers no restyle.
    if (v != m_scale) {
        m_scale = v;
        Q_EMIT changed();
    }
}

// Decodes as UTF-8 whatever the file's real encoding is; malformed sequences become replacement
// characters instead of failing. A leading EF BB BF mark is cut off first, and the size test keeps
// shorter input from being indexed out of range.
QString decodeTextFileBytes(const QByteArray& bytes)
{
    const bool bom =
        bytes.size() >= 3 && quint8(bytes[0]) == 0xEF && quint8(bytes[1]) == 0xBB && quint8(bytes[2]) == 0xBF;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return decoder(bom ? bytes.mid(3) : bytes);
}

// Expands each tab to four spaces regardless of its column, then splits on any of the three
// line-break styles. Empty text yields one empty line, not an empty list.
QStringList textFileLines(const QString& text)
{
    QString t = text;
    t.replace(QLatin1Char('\t'), QStringLiteral("    "));
    // "\r\n" has to come first in the alternation; otherwise a Windows line break would match as
    // two breaks and add a blank line.
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = t.split(breaks);
    // A final line break ends the last line and does not start another: "a\nb\n" gives two lines.
    // Just one empty entry is dropped, so "a\n\n" keeps its blank second line.
    if (lines.size() > 1 && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

namespace {

// Picks the field separator. A first line such as "sep=;" decides it outright, and skipFirstLine
// then tells the caller not to parse that line as data. Otherwise four candidates are scored on
// the first ten lines, blank ones included in the ten.
QChar detectDelimiter(const QString& text, bool* skipFirstLine)
{
    *skipFirstLine = false;
    if (text.startsWith(QLatin1String("sep="))) {
        const qsizetype end = text.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
        if (end > 0) {
            const QString rest = text.mid(4, end - 4).trimmed();
            if (!rest.isEmpty()) {
                *skipFirstLine = true;
                return rest.at(0);
            }
        }
    }
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    QStringList lines;
    for (const QString& line : text.split(breaks)) {
        if (lines.size() == 10) {
            break;
        }
        lines << line;
    }
    QChar best = QLatin1Char(',');
    // Starting below zero lets a candidate that occurs in the text, but not in the sampled lines,
    // still win with a score of 0. If no candidate occurs anywhere, the comma stays.
    int bestScore = -1;
    for (const QChar candidate : {QLatin1Char(','), QLatin1Char(';'), QLatin1Char('\t'), QLatin1Char('|')}) {
        if (!text.contains(candidate)) {
            continue;
        }
        int score = 0;
        int previous = -1;
        for (const QString& line : lines) {
            if (line.isEmpty()) {
                continue;
            }
            const int count = int(line.count(candidate));
            if (count > 0) {
                score += count;
                // Equal counts on successive lines that contain the candidate earn a bonus of 2.
                // For "a;b;c" followed by "1,5;2;3" the semicolon scores 2 + 2 + 2 = 6 and the
                // comma 1. Lines without the candidate leave previous as it was.
                if (count == previous) {
                    score += 2;
                }
                previous = count;
            }
        }
        // The strict comparison settles ties in favour of the earlier candidate in the list.
        if (score > bestScore) {
            bestScore = score;
            best = candidate;
        }
    }
    return best;
}

} // namespace

// Walks the text once, character by character, with a flag for being inside quotes. Rows may
// differ in length, and rows whose fields are all empty are dropped, so indexes in the result need
// not match line numbers in the file. With tabSeparated set, no delimiter detection takes place
// and a "sep=" line is ordinary data.
QList<QStringList> parseCsvRows(const QString& text, bool tabSeparated)
{
    QList<QStringList> rows;
    if (text.isEmpty()) {
        return rows;
    }
    bool skipFirst = false;
    const QChar delimiter = tabSeparated ? QLatin1Char('\t') : detectDelimiter(text, &skipFirst);
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (skipFirst) {
        while (i < n && text[i] != QLatin1Char('\r') && text[i] != QLatin1Char('\n')) {
            ++i;
        }
        // Two separate tests step over "\r", "\n" or "\r\n" alike, leaving i at the first
        // character of the real data.
        if (i < n && text[i] == QLatin1Char('\r')) {
            ++i;
        }
        if (i < n && text[i] == QLatin1Char('\n')) {
            ++i;
        }
    }
    QStringList row;
    QString field;
    bool quoted = false;
    // Completes the pending field and row and clears both for the next one. The row is stored only
    // if at least one field has text, which discards blank lines and lines such as ",,".
    auto endRow = [&] {
        row << field;
        field.clear();
        bool allEmpty = true;
        for (const QString& v : row) {
            if (!v.isEmpty()) {
                allEmpty = false;
                break;
            }
        }
        if (!allEmpty) {
            rows << row;
        }
        row.clear();
    };
    bool fieldStarted = false;
    while (i < n) {
        const QChar c = text[i];
        // Inside quotes, delimiters and line breaks are plain content, so this branch must come
        // before the tests for them. A doubled quote stands for one quote character: the field "a
        // ""b""" is read as a "b". If the closing quote is absent, the rest of the text goes into
        // this field.
        if (quoted) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < n && text[i + 1] == QLatin1Char('"')) {
                    field += QLatin1Char('"');
                    i += 2;
                    continue;
                }
                quoted = false;
                ++i;
                continue;
            }
            field += c;
            ++i;
            continue;
        }
        // A quote opens a quoted field only while the field is still empty; in 5"x it is kept as
        // an ordinary character.
        if (c == QLatin1Char('"') && field.isEmpty()) {
            quoted = true;
            fieldStarted = true;
            ++i;
            continue;
        }
        if (c == delimiter) {
            row << field;
            field.clear();
            // Marks that another field follows the delimiter, even an empty one: "a," gives two
            // fields, the second empty.
            fieldStarted = true;
            ++i;
            continue;
        }
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            endRow();
            fieldStarted = false;
            // Takes "\r\n" as one row end by skipping the extra character here.
            if (c == QLatin1Char('\r') && i + 1 < n && text[i + 1] == QLatin1Char('\n')) {
                ++i;
            }
            ++i;
            continue;
        }
        field += c;
        fieldStarted = true;
        ++i;
    }
    // Stores the last row when the text does not end with a line break. After a final break the
    // three conditions are false and nothing is added.
    if (fieldStarted || !field.isEmpty() || !row.isEmpty()) {
        endRow();
    }
    return rows;
}

// Returns a width in characters for each column, kept between 3 and 40: longest cells of 1, 12 and
// 60 characters give 3, 12 and 40. The column count comes from the longest of all rows, but cell
// lengths are measured in the first 200 rows only, which bounds the work on large files.
QList<int> csvColumnChars(const QList<QStringList>& rows)
{
    int columns = 0;
    for (const QStringList& r : rows) {
        columns = std::max(columns, int(r.size()));
    }
    QList<int> widths(columns, 3);
    for (int y = 0; y < std::min<int>(200, int(rows.size())); ++y) {
        for (int x = 0; x < rows[y].size(); ++x) {
            widths[x] = std::max(widths[x], std::min(40, int(rows[y][x].size())));
        }
    }
    return widths;
}

namespace {

// The theme's body size, or 14 if it sets none, multiplied by the theme's own text scale. The
// viewers multiply their controller's scale on top.
double baseTextSize()
{
    const auto& style = currentTheme().textTheme[std::size_t(TextRole::bodyMedium)];
    const double size = style.size.value_or(14.0);
    return size * currentTheme().textScale;
}

// Lists several family names so that Qt can fall back to the next one when a font is not
// installed. The size is rounded and kept at 1 or more, since Qt rejects pixel sizes of zero or
// less.
QFont monospaceFont(double pixelSize)
{
    QFont f(QStringLiteral("monospace"));
    f.setFamilies({QStringLiteral("monospace"), QStringLiteral("Menlo"), QStringLiteral("Consolas"),
                   QStringLiteral("DejaVu Sans Mono")});
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(std::max(1, int(std::lround(pixelSize))));
    return f;
}

} // namespace

// Line breaks are normalised by splitting the text and joining it again with "\n". The scale must
// not be null: restyle() reads it without a check, already at the end of construction.
TextFileViewer::TextFileViewer(const QByteArray& bytes, TextScaleController* scale, QWidget* parent)
    : QPlainTextEdit(parent), m_lines(textFileLines(decodeTextFileBytes(bytes))), m_scale(scale)
{
    setObjectName(QStringLiteral("textFileViewer"));
    setReadOnly(true);
    // Must follow setReadOnly(), which replaces the interaction flags; set earlier, keyboard
    // selection would be lost.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(24, 24, 24, 24);
    setPlainText(m_lines.join(QLatin1Char('\n')));
    connect(m_scale, &TextScaleController::changed, this, &TextFileViewer::restyle);
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &TextFileViewer::restyle);
    restyle();
}

void TextFileViewer::restyle()
{
    setFont(monospaceFont(baseTextSize() * m_scale->scale()));
    setLineWrapMode(m_scale->wrap() ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    setStyleSheet(QStringLiteral("QPlainTextEdit{color:%1;background:transparent;}")
                      .arg(currentTheme().scheme.onSurface.name()));
}

// Each initialiser reads the member before it: widths from the rows, the count from the widths.
// The class must therefore declare them in this order, because declaration order decides
// initialisation order.
CsvFileViewer::CsvFileViewer(const QByteArray& bytes, TextScaleController* scale, bool tabSeparated,
                             QWidget* parent)
    : QWidget(parent), m_rows(parseCsvRows(decodeTextFileBytes(bytes), tabSeparated)),
      m_columnChars(csvColumnChars(m_rows)), m_columnCount(int(m_columnChars.size())), m_scale(scale)
{
    setObjectName(QStringLiteral("csvFileViewer"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Without rows there is just a label. Returning here avoids reading m_rows[0] and a model with
    // -1 rows, and leaves this viewer unconnected to scale and theme changes.
    if (m_rows.isEmpty() || m_columnCount == 0) {
        auto* empty = new ThemedLabel(uiTextOf(k::filesCsvEmpty), TextRole::bodyMedium,
                                      [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        empty->setObjectName(QStringLiteral("csvEmpty"));
        empty->setAlignment(Qt::AlignCenter);
        layout->addWidget(empty);
        return;
    }
    // The first row is the pinned header; the row-number column is the pinned vertical header.
    auto* model = new QStandardItemModel(int(m_rows.size()) - 1, m_columnCount, this);
    for (int x = 0; x < m_columnCount; ++x) {
        // A header row shorter than the widest row is filled up with empty titles; without an
        // item, the model would show the column's number instead.
        model->setHorizontalHeaderItem(x, new QStandardItem(x < m_rows[0].size() ? m_rows[0][x] : QString()));
    }
    for (int y = 1; y < m_rows.size(); ++y) {
        // Numbers count the kept data rows from 1 and leave out the header: the row after "a,b"
        // and a blank line is numbered 1. Cells beyond the end of a short row get no item and stay
        // blank.
        model->setVerticalHeaderItem(y - 1, new QStandardItem(QString::number(y)));
        for (int x = 0; x < m_rows[y].size(); ++x) {
            auto* item = new QStandardItem(m_rows[y][x]);
            item->setEditable(false);
            model->setItem(y - 1, x, item);
        }
    }
    m_table = new QTableView;
    m_table->setObjectName(QStringLiteral("csvTable"));
    // The view does not take ownership of the model, which is why the model was given this widget
    // as its parent.
    m_table->setModel(model);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->setWordWrap(false);
    m_table->verticalHeader()->setDefaultAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_table->setFrameShape(QFrame::NoFrame);
    layout->addWidget(m_table);
    connect(m_scale, &TextScaleController::changed, this, &CsvFileViewer::restyle);
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &CsvFileViewer::restyle);
    restyle();
}

// Recomputes font, column widths and row height from the current theme and scale. Widths a user
// has dragged are overwritten on each call.
void CsvFileViewer::restyle()
{
    if (!m_table) {
        return;
    }
    const double f = baseTextSize() * m_scale->scale();
    QFont font = m_table->font();
    font.setPixelSize(std::max(1, int(std::lround(f))));
    m_table->setFont(font);
    QFont bold = font;
    bold.setWeight(QFont::DemiBold);
    m_table->horizontalHeader()->setFont(bold);
    m_table->verticalHeader()->setFont(font);
    const double charWidth = 0.62 * f;
    for (int x = 0; x < m_columnCount; ++x) {
        // Widths are estimated from the character counts, not measured. At a 14 pixel font, 3
        // characters give 3 * 8.68 + 24, rounded to 50, and the cap of 40 characters gives 371.
        // Longer text is elided by the table.
        m_table->setColumnWidth(x, int(std::lround(m_columnChars[x] * charWidth + 24)));
    }
    const int digits = int(QString::number(m_rows.size()).size());
    m_table->verticalHeader()->setFixedWidth(int(std::lround(digits * charWidth + 24)));
    // Sets the height of the rows: at 14 pixels, 1.4 * 14 + 16 rounds to 36.
    m_table->verticalHeader()->setDefaultSectionSize(int(std::lround(1.4 * f + 16)));
    const ColorScheme& c = currentTheme().scheme;
    // An invalid colour would be written as black by name(), so the plain surface colour takes its
    // place.
    const QColor header = c.surfaceContainerHighest.isValid() ? c.surfaceContainerHighest : c.surface;
    m_table->setStyleSheet(
        QStringLiteral("QTableView{color:%1;gridline-color:%2;background:transparent;}"
                       "QHeaderView::section{background:%3;color:%1;border:0;"
                       "border-right:1px solid %2;border-bottom:1px solid %2;padding:0 12px;}")
            .arg(c.onSurface.name(), c.outlineVariant.name(), header.name()));
}

// Image references are filtered in the source text before parsing, and loadResource() checks again
// when the document asks for a resource. Raw HTML in the file is not interpreted, because of
// MarkdownNoHTML.
MarkdownFileViewer::MarkdownFileViewer(const QByteArray& bytes, TextScaleController* scale,
                                       std::function<void(const QUrl&)> openLink, QWidget* parent)
    : QTextBrowser(parent), m_scale(scale)
{
    setObjectName(QStringLiteral("markdownFileViewer"));
    // Stops the browser from navigating on a click; anchorClicked is still emitted, and the
    // handler below passes on http and https links if a callback was given.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(24, 16, 24, 16);
    connect(this, &QTextBrowser::anchorClicked, this, [openLink](const QUrl& url) {
        if (openLink && isOpenableLink(url)) {
            openLink(url);
        }
    });
    document()->setMarkdown(blockForeignImages(decodeTextFileBytes(bytes)),
                            QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                            QTextDocument::MarkdownNoHTML));
    connect(m_scale, &TextScaleController::changed, this, &MarkdownFileViewer::restyle);
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &MarkdownFileViewer::restyle);
    restyle();
}

// Replaces inline images of the form ![alt](target "title") with a short italic note, unless the
// target is a data: URI, in which case the match is copied unchanged. With alt text Map the note
// ends in ": Map".
QString MarkdownFileViewer::blockForeignImages(const QString& markdown)
{
    static const QRegularExpression image(
        QStringLiteral(R"(!\[([^\]]*)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\))"));
    QString out;
    qsizetype last = 0;
    auto it = image.globalMatch(markdown);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // Copies the text between the previous match and this one; last holds where the previous
        // match ended, and the text after the final match is appended below the loop.
        out += markdown.mid(last, m.capturedStart() - last);
        const QString src = m.captured(2);
        if (src.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) {
            out += m.captured(0);
        } else {
            const QString alt = m.captured(1).trimmed();
            QString note = uiTextOf(k::filesMarkdownImageBlocked);
            if (!alt.isEmpty()) {
                note += QStringLiteral(": ") + alt;
            }
            // Escapes Markdown punctuation so that alt text cannot end the italics or form a link:
            // a_b becomes a\_b. The replacement string is two backslashes and a 1 at run time; Qt
            // reads the second backslash with the digit as the captured character and keeps the
            // first as the escape.
            note.replace(QRegularExpression(QStringLiteral(R"(([\\`*_{}\[\]()#+\-.!<>|]))")),
                         QStringLiteral("\\\\1"));
            out += QStringLiteral("⊘ *") + note + QLatin1Char('*');
        }
        last = m.capturedEnd();
    }
    out += markdown.mid(last);
    return out;
}

// Lowercases the scheme, so HTTPS passes as well. Relative links have an empty scheme and are
// refused, as are file: and mailto: links.
bool MarkdownFileViewer::isOpenableLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

// Decodes data: images itself and returns an empty value for anything else. The base class is not
// called on any path, since its version would read local files. Each requested name is recorded in
// m_requested, including refused ones.
QVariant MarkdownFileViewer::loadResource(int type, const QUrl& name)
{
    m_requested << name.toString();
    // Only images carried inside the document itself are drawn; nothing is fetched or read.
    if (type != QTextDocument::ImageResource ||
        name.scheme().compare(QLatin1String("data"), Qt::CaseInsensitive) != 0) {
        return {};
    }
    // The fully encoded form is pure ASCII, so toLatin1() below loses nothing. The 5 skips
    // "data:", which the scheme check has already established; what remains is the media type, a
    // comma and the payload.
    const QString path = name.toString(QUrl::FullyEncoded).mid(5);
    const qsizetype comma = path.indexOf(QLatin1Char(','));
    if (comma < 0) {
        return {};
    }
    const QString meta = path.left(comma);
    const QByteArray payload = path.mid(comma + 1).toLatin1();
    // Percent-decoding comes before base64 because characters such as + may arrive as %2B. The
    // declared media type is not used further: loadFromData() recognises the format from the
    // bytes, and undecodable data gives an empty result.
    const QByteArray data = meta.endsWith(QLatin1String(";base64"), Qt::CaseInsensitive)
                                ? QByteArray::fromBase64(QByteArray::fromPercentEncoding(payload))
                                : QByteArray::fromPercentEncoding(payload);
    QImage img;
    if (data.isEmpty() || !img.loadFromData(data)) {
        return {};
    }
    return img;
}

void MarkdownFileViewer::restyle()
{
    QFont f = font();
    f.setPixelSize(std::max(1, int(std::lround(baseTextSize() * m_scale->scale()))));
    document()->setDefaultFont(f);
    setStyleSheet(QStringLiteral("QTextBrowser{color:%1;background:transparent;}")
                      .arg(currentTheme().scheme.onSurface.name()));
}

// Builds the bar through a lambda that runs again after each scale change, so labels, icons and
// enabled actions are computed afresh from the controller. fullScreen is captured by value and has
// no such signal: when that mode changes, the caller needs a new bar.
QWidget* textViewerControls(TextScaleController* scale, bool fullScreen,
                            std::function<void()> toggleFullScreen, bool showWrap)
{
    // Captures by value because the lambda runs again after this function has returned, when
    // references to its parameters would dangle.
    auto build = [=]() -> QWidget* {
        QList<QWidget*> children;
        children << viewerBarButton(QStringLiteral("text_decrease"), uiTextOf(k::filesTextSizeDecrease),
                                    scale->scale() > 0.501
                                        ? std::function<void()>([scale] { scale->zoomOut(); })
                                        : std::function<void()>(),
                                    QStringLiteral("textSmaller"));
        children << viewerBarReadout(QString::number(std::lround(scale->scale() * 100)) + QLatin1Char('%'),
                                     48, QStringLiteral("textScaleReadout"));
        children << viewerBarButton(QStringLiteral("text_increase"), uiTextOf(k::filesTextSizeIncrease),
                                    scale->scale() < 2.999
                                        ? std::function<void()>([scale] { scale->zoomIn(); })
                                        : std::function<void()>(),
                                    QStringLiteral("textLarger"));
        if (showWrap) {
            children << viewerBarSeparator();
            children << viewerBarButton(
                scale->wrap() ? QStringLiteral("wrap_text") : QStringLiteral("notes"),
                uiTextOf(scale->wrap() ? k::filesTextNoWrap : k::filesTextWrap),
                [scale] { scale->toggleWrap(); }, QStringLiteral("textWrap"));
        }
        children << viewerBarSeparator();
        children << viewerBarButton(QStringLiteral("format_size"), uiTextOf(k::filesTextSizeReset),
                                    !scale->isDefault() ? std::function<void()>([scale] { scale->reset(); })
                                                        : std::function<void()>(),
                                    QStringLiteral("textReset"));
        children << viewerBarButton(fullScreen ? QStringLiteral("fullscreen_exit")
                                               : QStringLiteral("fullscreen"),
                                    uiTextOf(fullScreen ? k::filesExitFullScreen : k::filesFullScreen),
                                    toggleFullScreen, QStringLiteral("fullScreenToggle"));
        return new ViewerControlBar(children);
    };
    // The bar is rebuilt in place on every change of the scale.
    return rebuiltOn(QStringLiteral("textViewerControls"), build, scale, &TextScaleController::changed);
}

} // namespace quorvan
