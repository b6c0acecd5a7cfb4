/*
 * Supplies the shared parts of the account dialogs: the frame, the error displays, code fields and
 * owner-only file writing. A dialog puts its fields into body() and its buttons through
 * addAction(), in the order they should appear. The error helpers tie visibility to the text, so
 * callers pass a text or none and need not show or hide anything themselves. File writing reports
 * failure by exception, while a cancelled save gives no value.
 */
#include "widgets/account/account_dialog_parts.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "viewmodels/error_messages.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/qt_file_dialogs.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include "foundation/runtime/file_writes.h"
#include "foundation/runtime/quorvan_error.h"

#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QSaveFile>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvan {

namespace {

// The dialog's body: `width` wide where the window has room, narrower on a narrow window.
class DialogContent : public QWidget {
  public:
    explicit DialogContent(int width) : m_width(width) { setMaximumWidth(width); }
    QSize sizeHint() const override { return {m_width, QWidget::sizeHint().height()}; }
    QSize minimumSizeHint() const override
    {
        const QSize least = QWidget::minimumSizeHint();
        // Caps the reported minimum at 240 so that wide content cannot keep the dialog from
        // shrinking: a layout asking for 300 reports 240, one asking for 180 stays at 180.
        return {std::min(least.width(), 240), least.height()};
    }

  private:
    int m_width;
};

} // namespace

AccountDialogFrame::AccountDialogFrame(const QString& icon, const QString& title, int width,
                                       std::optional<QColor> band, QWidget* parent)
    : QWidget(parent)
{
    const auto& scheme = currentTheme().scheme;
    // Icon, title and close button share this colour: onError when a band is given, onPrimary
    // without one. A caller's band should therefore suit onError.
    const QColor onBand = band ? scheme.onError : scheme.onPrimary;
    auto* titleRow = new QWidget;
    auto* row = new QHBoxLayout(titleRow);
    row->setContentsMargins(0, 0, 0, 0);
    auto* glyph = new IconLabel(icon, 24);
    glyph->setColor(onBand);
    row->addWidget(glyph);
    row->addSpacing(8);
    m_title = new ThemedLabel(
        title, TextRole::titleLarge, [onBand](const AppTheme&) { return onBand; }, 700);
    m_title->setObjectName(QStringLiteral("accountDialogTitle"));
    m_title->setWordWrap(true);
    row->addWidget(m_title, 1);
    // Kept so that addCloseButton can append behind the title, whose stretch pushes the button to
    // the end.
    m_titleRow = row;
    m_onBand = onBand;

    auto* content = new DialogContent(width);
    m_body = new QVBoxLayout(content);
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(12);

    m_actions = new QWidget;
    auto* actions = new QHBoxLayout(m_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->addStretch(1);

    // The action row goes in as a single, still empty entry; addAction fills it afterwards, behind
    // the stretch that pushes the buttons to the trailing edge.
    m_dialog = new HeaderDialog(titleRow, band, content, QMargins(24, 20, 24, 8), {m_actions});
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_dialog);
}

QWidget* AccountDialogFrame::addCloseButton(const QVariant& value)
{
    auto* close = new QToolButton;
    close->setObjectName(QStringLiteral("accountDialogClose"));
    close->setAutoRaise(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setIconSize(QSize(24, 24));
    const QColor onBand = m_onBand;
    close->setIcon(materialIcon(QStringLiteral("close"), [onBand](const AppTheme&) { return onBand; }));
    const QString tip = AppLocalizations::of(this).text(l10n::key::close);
    close->setToolTip(plainToolTip(tip));
    close->setAccessibleName(tip);
    // The value is copied into the handler and becomes the route's result, which the waiting
    // showDialog call returns.
    connect(close, &QToolButton::clicked, this, [this, value] { closeRoute(this, value); });
    m_titleRow->addWidget(close, 0, Qt::AlignTop);
    return close;
}

bool AccountDialogFrame::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    // Qt posts LayoutRequest when the layout needs redoing, such as when an error text appears;
    // the route then fits itself around the dialog again.
    if (event->type() == QEvent::LayoutRequest) {
        OverlayRoute::relayoutAround(this);
    }
    return handled;
}

void AccountDialogFrame::addAction(QWidget* button)
{
    m_actions->layout()->addWidget(button);
}

void AccountDialogFrame::setTitle(const QString& title)
{
    m_title->setText(title);
}

ErrorBox::ErrorBox(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("errorBox"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    auto* icon = new IconLabel(QStringLiteral("error_outline"), 20);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.onErrorContainer; });
    row->addWidget(icon, 0, Qt::AlignTop);
    m_label = new ThemedLabel(QString(), TextRole::bodyMedium,
                              [](const AppTheme& t) { return t.scheme.onErrorContainer; });
    m_label->setObjectName(QStringLiteral("errorBoxText"));
    m_label->setWordWrap(true);
    row->addWidget(m_label, 1);
    hide();
}

void ErrorBox::setText(const std::optional<QString>& text)
{
    const bool shown = text && !text->isEmpty();
    // While hidden, the label carries the reserved sample instead of an old error, because the
    // retained size follows what the label holds. An empty string counts as no text.
    m_label->setText(shown ? *text : m_room);
    setVisible(shown);
}

void ErrorBox::reserveRoomFor(const QString& sample)
{
    QSizePolicy policy = sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    m_room = sample;
    // An error on display is left alone; setText puts the sample in at the next hiding.
    if (isHidden()) {
        m_label->setText(sample);
    }
}

QString ErrorBox::text() const
{
    // Hidden means no error, whatever sample the label holds. isVisible() would not do, as it is
    // also false while the parent has not been shown.
    return isHidden() ? QString() : m_label->text();
}

void ErrorBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(currentTheme().scheme.errorContainer);
    p.drawRect(rect());
}

QLineEdit* makeCodeField(const QString& objectName, int maxLength, bool large, const QString& hint)
{
    auto* field = new QLineEdit;
    field->setObjectName(objectName);
    field->setMaxLength(maxLength);
    // A length of 6 gives [0-9]{0,6}, where the lower bound of 0 lets the field be emptied. The
    // input hint below is for on-screen keyboards, so it is the validator that refuses letters.
    // The field owns it.
    field->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(maxLength)), field));
    field->setInputMethodHints(Qt::ImhDigitsOnly);
    field->setPlaceholderText(hint);
    field->setAccessibleName(hint);
    field->setMinimumHeight(44);
    if (large) {
        QFont font(QStringLiteral("monospace"));
        font.setStyleHint(QFont::Monospace);
        font.setPixelSize(24);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 8);
        field->setFont(font);
        field->setAlignment(Qt::AlignCenter);
    }
    return field;
}

bool isSixDigitCode(const QString& text)
{
    static const QRegularExpression sixDigits(QStringLiteral("^[0-9]{6}$"));
    // Trimmed first, so a pasted code with spaces around it passes; 12345 and 123 456 do not.
    return sixDigits.match(text.trimmed()).hasMatch();
}

bool isWrongCodeError(const ApiException& error)
{
    const QString& code = error.code();
    // Status 400 is enough by itself, whatever the code. With another status one of the three
    // codes is needed: 401 with INVALID_CODE counts, 401 with a different code does not.
    return error.statusCode() == 400 || code == QLatin1String("INVALID_CODE") ||
           code == QLatin1String("VALIDATION_ERROR") || code == QLatin1String("TWO_FA_CODE_INVALID");
}

ThemedLabel* makeErrorText(const QString& objectName)
{
    auto* label =
        new ThemedLabel(QString(), TextRole::bodyMedium, [](const AppTheme& t) { return t.scheme.error; });
    label->setObjectName(objectName);
    label->setPixelSize(13);
    label->setWordWrap(true);
    label->hide();
    return label;
}

void setErrorText(ThemedLabel* label, const std::optional<QString>& text)
{
    label->setText(text.value_or(QString()));
    label->setVisible(text && !text->isEmpty());
}

QString accountErrorText(const std::exception_ptr& error, const AppLocalizations& l)
{
    return userMessage(error, l);
}

void writeOwnerOnlyFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    // Permissions are set before the first byte is written, so the contents are not readable by
    // others even briefly. The tests stop at the first failure, and a short write counts as one.
    // QSaveFile writes to a temporary file, so without a commit an existing file at path stays as
    // it was.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size() || !flushAndCommit(file)) {
        throw QuorvanError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    }
}

std::optional<QString> saveOwnerOnlyWithDialog(QWidget* context, const QString& title, const QString& name,
                                               const QByteArray& bytes, const QString& filter)
{
    const QString path = QFileDialog::getSaveFileName(
        context, title, QDir(QtFileDialogs::documentsFolder()).filePath(name), filter);
    // An empty path means the user cancelled. A failed write throws instead, so callers have both
    // outcomes to handle.
    if (path.isEmpty()) {
        return std::nullopt;
    }
    writeOwnerOnlyFile(path, bytes);
    return path;
}

void clearSecretField(QLineEdit* field)
{
    // Null is accepted, so a destructor can call this without testing its fields.
    if (!field) {
        return;
    }
    // Overwrite the field's own buffer before letting it go.
    field->setText(QString(field->text().size(), QChar(u' ')));
    field->clear();
}

} // namespace quorvan
