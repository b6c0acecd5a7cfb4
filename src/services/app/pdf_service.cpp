/*
 * Draws the recovery kit as a PDF in memory and prepares the texts that go on it.
 * buildRecoveryKitPdf gets the font families from kitFonts, opens a writer on a byte buffer and
 * hands the painter to a Column, whose y is the running position from the top of the page.
 * Column's text and space move y down; boxes are measured first, drawn at the current y and then
 * filled with text, so the order of calls is the layout. Nothing starts a second page, so added
 * content has to fit on this one.
 */
#include "services/app/pdf_service.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/l10n/native_digits.h"
#include "foundation/runtime/app_version.h"
#include "foundation/runtime/quorvan_error.h"

#include <QBuffer>
#include <QFontDatabase>
#include <QLocale>
#include <QMutex>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QSysInfo>

namespace quorvan {

namespace {

class PdfError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// A4 is 210 mm wide, and 210 / 25.4 * 72 gives 595.28 points. With a margin of 50 on both sides,
// 495.28 points remain for the text.
constexpr double kPageWidth = 595.28;
constexpr double kMargin = 50;
constexpr auto kProductName = "Quorvan";

struct KitFonts {
    QString regular;
    QString bold;
};

// The bundled faces, registered once per process.
KitFonts kitFonts()
{
    static QMutex mutex;
    static std::optional<KitFonts> fonts;
    // The lock covers both the test and the registration, so two threads building a kit at once
    // cannot register the faces twice.
    QMutexLocker lock(&mutex);
    if (!fonts) {
        const int regular =
            QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/noto/NotoSans-Regular.ttf"));
        const int bold = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/noto/NotoSans-Bold.ttf"));
        // addApplicationFont returns -1 on failure. Throwing here leaves the cache empty, so the
        // next call tries again.
        if (regular < 0 || bold < 0) {
            throw PdfError(QStringLiteral("The recovery kit fonts are missing"));
        }
        fonts = KitFonts{QFontDatabase::applicationFontFamilies(regular).value(0),
                         QFontDatabase::applicationFontFamilies(bold).value(0)};
    }
    return *fonts;
}

// Lays blocks out top to bottom on the page in points.
class Column {
  public:
    Column(QPainter& painter, KitFonts fonts) : m_p(painter), m_fonts(std::move(fonts)) {}

    // With the writer at 72 dots per inch, a point size equals page units: size 14 is 14 units.
    QFont font(double size, bool bold) const
    {
        QFont f(bold ? m_fonts.bold : m_fonts.regular);
        f.setPointSizeF(size);
        f.setBold(bold);
        return f;
    }

    // Measures the text wrapped at this width; the height of 10000 is only room to grow into. The
    // font stays set on the painter, so whoever draws next has to set its own.
    double textHeight(const QString& text, const QFont& font, double width) const
    {
        m_p.setFont(font);
        return m_p.boundingRect(QRectF(0, 0, width, 10000), Qt::TextWordWrap, text).height();
    }

    // Draws one wrapped block at y and moves y below it. Measuring and drawing must share font,
    // width and wrapping, or the block would be cut off or run into the next one.
    void text(const QString& text, double size, bool bold, QColor color = Qt::black,
              Qt::Alignment align = Qt::AlignLeft, double x = kMargin,
              double width = kPageWidth - 2 * kMargin)
    {
        const QFont f = font(size, bold);
        const double h = textHeight(text, f, width);
        m_p.setFont(f);
        m_p.setPen(color);
        m_p.drawText(QRectF(x, y, width, h), int(align) | Qt::TextWordWrap, text);
        y += h;
    }

    void space(double points) { y += points; }

    QPainter& m_p;
    KitFonts m_fonts;
    double y = kMargin;
};

} // namespace

// userEmail stays unset, so the kit has no account line unless the caller fills it in. The value
// "prod" makes buildRecoveryKitPdf leave out the environment line.
RecoveryKitDetails PdfService::thisDeviceDetails()
{
    RecoveryKitDetails details;
    details.appVersion = appVersionText();
    details.deviceInfo = QSysInfo::prettyProductName();
    details.environment = QStringLiteral("prod");
    return details;
}

// Spaces and hyphens are dropped first, so a key that is already grouped is not grouped twice.
// "abcd ef-ghij" becomes "ABCDEFGHIJ" and then "ABCD-EFGH-IJ"; the last group may be shorter, and
// an empty key gives an empty text.
QString PdfService::formatRecoveryKey(const QString& key)
{
    QString clean = key.toUpper();
    clean.remove(QRegularExpression(QStringLiteral("[\\s-]")));
    QStringList groups;
    for (int i = 0; i < clean.size(); i += 4) {
        groups << clean.mid(i, 4);
    }
    return groups.join(QLatin1Char('-'));
}

// Keeps at most two characters before the @: "maria" becomes "ma***@" plus the domain. One or two
// characters are kept as they are, and a text without @ comes back unchanged.
QString PdfService::obfuscateEmail(const QString& email)
{
    if (!email.contains(QLatin1Char('@'))) {
        return email;
    }
    const QStringList parts = email.split(QLatin1Char('@'));
    QString local = parts.value(0);
    if (local.size() > 2) {
        local = local.left(2);
    }
    return local + QStringLiteral("***@") + parts.value(1);
}

QString PdfService::formatDateTime(const QDateTime& time, const QString& localeName)
{
    const QLocale locale(localeName);
    QString datePattern = locale.dateFormat(QLocale::LongFormat);
    // The long form without the weekday: year, full month name and day.
    datePattern.remove(QRegularExpression(QStringLiteral("d{4}[,\\s]*")));
    // For US English the pattern "dddd, MMMM d, yyyy" is now "MMMM d, yyyy". Trimming drops the
    // space left behind where a locale puts the weekday last.
    return nativeDigits(locale.toString(time.date(), datePattern.trimmed()) + QLatin1Char(' ') +
                            locale.toString(time.time(), QLocale::ShortFormat),
                        localeName);
}

// Nothing here suspends: the PDF is built on the calling thread, and a PdfError reaches the caller
// when it awaits the task.
QCoro::Task<QByteArray> PdfService::generateRecoveryKitPdf(QDateTime createdAt, const AppLocalizations& l,
                                                           QString recoveryKey, RecoveryKitDetails details)
{
    co_return buildRecoveryKitPdf(createdAt, l, recoveryKey, details);
}

QByteArray PdfService::buildRecoveryKitPdf(const QDateTime& createdAt, const AppLocalizations& l,
                                           const QString& recoveryKey, const RecoveryKitDetails& details)
{
    const KitFonts fonts = kitFonts();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // This scope ends the painter and then the writer before the bytes are returned. The
        // painter is declared after the writer so that it is destroyed first, also when an
        // exception leaves the scope.
        QPdfWriter writer(&buffer);
        // At 72 dots per inch one painter unit is one point, which all sizes below rely on. The
        // writer's own margins are zero, so kMargin counts from the edge of the sheet.
        writer.setResolution(72);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
        writer.setTitle(l.format(l10n::key::recoveryKitTitle, QString::fromLatin1(kProductName)));
        writer.setCreator(QString::fromLatin1(kProductName));
        QPainter painter;
        if (!painter.begin(&writer)) {
            throw PdfError(QStringLiteral("The PDF writer could not start"));
        }
        painter.setRenderHint(QPainter::Antialiasing);
        Column c(painter, fonts);
        const double width = kPageWidth - 2 * kMargin;
        const QColor red(0xF4, 0x43, 0x36);
        const QColor grey(0x61, 0x61, 0x61);

        c.text(l.format(l10n::key::recoveryKitTitle, QString::fromLatin1(kProductName)), 24, true, Qt::black,
               Qt::AlignHCenter);
        c.space(20);

        // Warning box.
        const QString important = l.text(l10n::key::recoveryKitImportant);
        const QString notice = l.text(l10n::key::recoveryKitNotice);
        const double pad = 12;
        // The frame is drawn before its text, so its height is worked out ahead: 12 above, the
        // heading, 6 between, the notice, 12 below. The sizes and gaps here must match the calls
        // that follow.
        const double boxHeight = pad * 2 + c.textHeight(important, c.font(14, true), width - 2 * pad) + 6 +
                                 c.textHeight(notice, c.font(11, false), width - 2 * pad);
        painter.setPen(QPen(red, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(kMargin, c.y, width, boxHeight));
        c.space(pad);
        c.text(important, 14, true, red, Qt::AlignLeft, kMargin + pad, width - 2 * pad);
        c.space(6);
        c.text(notice, 11, false, Qt::black, Qt::AlignLeft, kMargin + pad, width - 2 * pad);
        c.space(pad + 20);

        c.text(l.format(l10n::key::createdOn, formatDateTime(createdAt, l.localeName())), 12, false);
        if (details.userEmail) {
            c.space(4);
            c.text(l.format(l10n::key::accountLabel, obfuscateEmail(*details.userEmail)), 12, false);
        }
        c.space(20);
        c.text(l.text(l10n::key::yourRecoveryKey), 14, true);
        c.space(8);

        // Key box.
        QFont keyFont = c.font(14, true);
        // Column's text method knows no letter spacing, so the key is measured and drawn directly.
        // The spacing is set before measuring because it widens the line and can change where it
        // wraps.
        keyFont.setLetterSpacing(QFont::AbsoluteSpacing, 1);
        const QString key = formatRecoveryKey(recoveryKey);
        // Leaves 15 points on each side: the text gets 495.28 - 30 = 465.28 points of width, and
        // the box is 30 points taller than the text.
        const double keyHeight = c.textHeight(key, keyFont, width - 30) + 30;
        painter.setPen(QPen(QColor(0xBD, 0xBD, 0xBD), 1));
        painter.setBrush(QColor(0xEE, 0xEE, 0xEE));
        painter.drawRect(QRectF(kMargin, c.y, width, keyHeight));
        painter.setFont(keyFont);
        painter.setPen(Qt::black);
        painter.drawText(QRectF(kMargin + 15, c.y, width - 30, keyHeight), Qt::AlignCenter | Qt::TextWordWrap,
                         key);
        c.space(keyHeight + 20);

        c.text(l.text(l10n::key::howToUseKey), 14, true);
        c.space(8);
        const QString steps[] = {
            l.format(l10n::key::recoveryInstruction1, QString::fromLatin1(kProductName)),
            l.text(l10n::key::recoveryInstruction2), l.text(l10n::key::recoveryInstruction3),
            l.text(l10n::key::recoveryInstruction4), l.text(l10n::key::recoveryInstruction5)};
        for (int i = 0; i < 5; ++i) {
            const double top = c.y;
            c.text(QString::number(i + 1) + QLatin1Char('.'), 11, true, Qt::black, Qt::AlignLeft, kMargin,
                   20);
            // Going back to the top puts the step's text beside its number. The row then ends
            // where the text ends, however many lines it wraps to.
            c.y = top;
            c.text(steps[i], 11, false, Qt::black, Qt::AlignLeft, kMargin + 20, width - 20);
            c.space(4);
        }
        c.space(16);

        // Notes box.
        const QString notes[] = {l.text(l10n::key::recoveryNote1), l.text(l10n::key::recoveryNote2),
                                 l.text(l10n::key::recoveryNote3), l.text(l10n::key::recoveryNote4)};
        double notesHeight =
            pad * 2 + c.textHeight(l.text(l10n::key::notes), c.font(12, true), width - 2 * pad) + 4;
        // Each note adds its own height plus the 2 points of space that the drawing loop leaves
        // after it; the two loops must stay in step. The filled box has to be drawn before the
        // text, or it would cover it.
        for (const QString& note : notes) {
            notesHeight += c.textHeight(note, c.font(10, false), width - 2 * pad) + 2;
        }
        painter.setPen(QPen(QColor(0x90, 0xCA, 0xF9), 1));
        painter.setBrush(QColor(0xE3, 0xF2, 0xFD));
        painter.drawRect(QRectF(kMargin, c.y, width, notesHeight));
        c.space(pad);
        c.text(l.text(l10n::key::notes), 12, true, Qt::black, Qt::AlignLeft, kMargin + pad, width - 2 * pad);
        c.space(4);
        for (const QString& note : notes) {
            c.text(note, 10, false, Qt::black, Qt::AlignLeft, kMargin + pad, width - 2 * pad);
            c.space(2);
        }
        c.space(pad + 20);

        c.text(l.text(l10n::key::systemInfo), 12, true, grey);
        c.space(4);
        if (details.appVersion) {
            c.text(l.format(l10n::key::appVersion, *details.appVersion), 10, false, grey);
        }
        if (details.deviceInfo) {
            c.text(l.format(l10n::key::deviceLabel, *details.deviceInfo), 10, false, grey);
        }
        if (details.environment) {
            // Only the comparison ignores case; another environment is printed as it was given.
            const QString env = details.environment->toLower();
            if (env != QLatin1String("prod") && env != QLatin1String("production")) {
                c.text(l.format(l10n::key::environmentLabel, *details.environment), 10, false, grey);
            }
        }
        // Ending the painter completes the document, so a failure here means the bytes must not be
        // returned.
        if (!painter.end()) {
            throw PdfError(QStringLiteral("The PDF writer failed"));
        }
    }
    return bytes;
}

} // namespace quorvan
