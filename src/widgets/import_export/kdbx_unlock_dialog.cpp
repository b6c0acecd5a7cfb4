/*
 * Asks for the master password, a key file or both needed to open a KDBX database, and hands the
 * answer back to an awaiting caller. The static show() builds the widget, places it in an
 * AppDialog and suspends until that closes. Meanwhile submit() fills a result object shared
 * through m_result and closes the route with true, which is the only outcome show() turns into a
 * value. Choosing a key file runs as a coroutine in m_tasks and ends in setKeyFile(), which keeps
 * the stored selection and the visible controls in step.
 */
#include "widgets/import_export/kdbx_unlock_dialog.h"

#include "foundation/crypto/secret_key.h"
#include "foundation/crypto/secret_text.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/utils/off_thread.h"
#include "store/files/file_picker_service.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAction>
#include <QFile>
#include <QHBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

namespace quorvan {

namespace k = l10n::key;

namespace {

// Key files are hashed whole; anything larger than this is not a key file anyone chose.
constexpr qint64 kMaxKeyFileBytes = 64LL * 1024 * 1024;

// Colours are given as rules over the theme rather than as fixed values, so the label resolves
// them from whichever theme it is handed.
const ThemeColor kSecondary = [](const AppTheme& t) { return t.scheme.onSurfaceVariant; };
const ThemeColor kError = [](const AppTheme& t) { return t.scheme.error; };

} // namespace

// Takes the message and key file the dialog should open with, so a caller can ask again without
// the user having to pick the file a second time. The layout is built first, because setKeyFile()
// and showError() at the end work on its widgets.
KdbxUnlockDialog::KdbxUnlockDialog(std::optional<QString> errorText,
                                   std::optional<KdbxKeyFileSelection> initialKeyFile, FileDialogs* dialogs,
                                   QWidget* parent)
    : QWidget(parent), m_dialogs(dialogs), m_flowError(std::move(errorText)),
      m_keyFile(std::move(initialKeyFile))
{
    setObjectName(QStringLiteral("kdbxUnlockDialog"));
    const AppLocalizations l = AppLocalizations::current();
    setFixedWidth(380);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* body = new ThemedLabel(l.text(k::kdbxUnlockBody), TextRole::bodyMedium, kSecondary);
    body->setWordWrap(true);
    column->addWidget(body);
    column->addSpacing(16);

    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("kdbxPassword"));
    m_password->setPlaceholderText(l.text(k::kdbxMasterPassword));
    m_password->setAccessibleName(l.text(k::kdbxMasterPassword));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setMinimumHeight(44);
    auto* eye = m_password->addAction(
        materialIcon(QStringLiteral("visibility"), [](const AppTheme& t) { return t.iconColor; }),
        QLineEdit::TrailingPosition);
    eye->setObjectName(QStringLiteral("kdbxPasswordVisibility"));
    connect(eye, &QAction::triggered, this, [this, eye] {
        // Reads the echo mode before changing it: a hidden password becomes visible and gets the
        // "visibility_off" icon, and the reverse on the next click.
        const bool hidden = m_password->echoMode() == QLineEdit::Password;
        m_password->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
        eye->setIcon(materialIcon(hidden ? QStringLiteral("visibility_off") : QStringLiteral("visibility"),
                                  [](const AppTheme& t) { return t.iconColor; }));
    });
    connect(m_password, &QLineEdit::returnPressed, this, &KdbxUnlockDialog::submit);
    column->addWidget(m_password);
    m_error = new ThemedLabel(QString(), TextRole::bodySmall, kError);
    m_error->setObjectName(QStringLiteral("kdbxError"));
    m_error->setWordWrap(true);
    m_error->setContentsMargins(12, 4, 12, 0);
    column->addWidget(m_error);
    column->addSpacing(16);

    auto* choose = new QPushButton(l.text(k::kdbxChooseKeyFile));
    choose->setObjectName(QStringLiteral("kdbxChooseKeyFile"));
    choose->setProperty("variant", "outlined");
    choose->setIcon(materialIcon(QStringLiteral("key"), [](const AppTheme& t) { return t.scheme.primary; }));
    choose->setIconSize(QSize(18, 18));
    choose->setCursor(Qt::PointingHandCursor);
    connect(choose, &QPushButton::clicked, this,
            [this] { m_tasks.start(pickKeyFile(), "choosing a key file"); });
    m_chooseKeyFile = choose;
    column->addWidget(choose, 0, Qt::AlignLeft);
    m_keyFileHint = new ThemedLabel(l.text(k::kdbxKeyFileOptional), TextRole::bodySmall, kSecondary);
    m_keyFileHint->setContentsMargins(0, 6, 0, 0);
    column->addWidget(m_keyFileHint);

    m_keyFileRow = new QWidget;
    m_keyFileRow->setObjectName(QStringLiteral("kdbxKeyFileRow"));
    auto* row = new QHBoxLayout(m_keyFileRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* keyIcon = new IconLabel(QStringLiteral("key"), 18);
    keyIcon->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    row->addWidget(keyIcon);
    m_keyFileName = new ThemedLabel(QString(), TextRole::bodyMedium);
    m_keyFileName->setObjectName(QStringLiteral("kdbxKeyFileName"));
    m_keyFileName->setMinimumWidth(0);
    // With the Ignored policy a long file name cannot widen the row; the label just takes the
    // space the icon and the remove button leave.
    m_keyFileName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_keyFileName, 1);
    auto* remove = new QToolButton;
    remove->setObjectName(QStringLiteral("kdbxRemoveKeyFile"));
    remove->setIcon(materialIcon(QStringLiteral("close"), [](const AppTheme& t) { return t.iconColor; }));
    remove->setIconSize(QSize(18, 18));
    remove->setToolTip(l.text(k::kdbxRemoveKeyFile));
    remove->setAutoRaise(true);
    connect(remove, &QToolButton::clicked, this, [this] { setKeyFile(std::nullopt); });
    row->addWidget(remove);
    column->addWidget(m_keyFileRow);

    // Not added to this layout: show() passes the button to AppDialog as one of the dialog's
    // actions.
    m_unlock = new QPushButton(l.text(k::kdbxUnlock));
    m_unlock->setObjectName(QStringLiteral("kdbxUnlockButton"));
    m_unlock->setProperty("variant", "filled");
    m_unlock->setCursor(Qt::PointingHandCursor);
    connect(m_unlock, &QPushButton::clicked, this, &KdbxUnlockDialog::submit);

    // Nothing changes in the stored selection here; the call brings the picker button, the hint
    // and the file row into line with it.
    setKeyFile(m_keyFile);
    showError();
    // Runs once control is back in the event loop, after the dialog has been put together. With
    // m_password as context object, the call is dropped if the field is destroyed first.
    QTimer::singleShot(0, m_password, [password = m_password] { password->setFocus(); });
}

KdbxUnlockDialog::~KdbxUnlockDialog()
{
    QString typed = m_password->text();
    secureWipe(typed);
    m_password->clear();
    if (m_keyFile) {
        secureWipe(m_keyFile->bytes);
    }
}

QSize KdbxUnlockDialog::sizeHint() const
{
    // The width is fixed at 380, so only the height varies, following the wrapped texts and
    // whichever key file controls are visible.
    return {width(), heightForWidth(width())};
}

int KdbxUnlockDialog::heightForWidth(int width) const
{
    ensurePolished(); // the buttons' style sheet decides their height
    return layout()->totalHeightForWidth(width);
}

// A message passed in by the caller takes precedence over one raised by the dialog itself; with
// neither, the label is hidden and takes no room.
void KdbxUnlockDialog::showError()
{
    const std::optional<QString> text = m_flowError ? m_flowError : m_ownError;
    m_error->setText(text.value_or(QString()));
    m_error->setVisible(text.has_value());
    // Showing or hiding the message changes the height that sizeHint() reports, so the surrounding
    // layout has to ask again.
    updateGeometry();
}

// Replaces the key file, or removes it when given nullopt. Either the picker button with its hint
// or the row with the file name is visible, not both.
void KdbxUnlockDialog::setKeyFile(std::optional<KdbxKeyFileSelection> selection)
{
    // The bytes being dropped are wiped, but not when the new selection points at the same buffer.
    // That happens when the constructor passes m_keyFile back in: the copy shares its data, and
    // wiping would hit the key file being kept.
    if (m_keyFile && (!selection || selection->bytes.constData() != m_keyFile->bytes.constData())) {
        secureWipe(m_keyFile->bytes);
    }
    m_keyFile = std::move(selection);
    m_chooseKeyFile->setVisible(!m_keyFile);
    m_keyFileHint->setVisible(!m_keyFile);
    m_keyFileRow->setVisible(m_keyFile.has_value());
    const QString name = m_keyFile ? m_keyFile->name : QString();
    m_keyFileName->setToolTip(name);
    // The name is cut to 300 pixels with an ellipsis to fit the 380 wide dialog; the tooltip keeps
    // it whole.
    m_keyFileName->setText(m_keyFileName->fontMetrics().elidedText(name, Qt::ElideRight, 300));
}

void KdbxUnlockDialog::submit()
{
    const QString password = m_password->text();
    // Either credential is enough on its own. The password is not trimmed, so one made of spaces
    // counts as typed.
    if (password.isEmpty() && !m_keyFile) {
        m_ownError = AppLocalizations::current().text(k::kdbxNeedsCredentials);
        showError();
        return;
    }
    KdbxUnlockResult result;
    // An empty field leaves the password unset, so a key file alone is not turned into a key file
    // plus an empty password.
    if (!password.isEmpty()) {
        result.credentials.password = password;
    }
    if (m_keyFile) {
        result.credentials.keyFile = m_keyFile->bytes;
        result.keyFileSelection = m_keyFile;
    }
    *m_result = std::move(result);
    // Comes after the result is stored, since show() reads it once the route has closed with true.
    closeRoute(this, true);
}

// Lets the user pick a file and reads it off the UI thread. Cancelling, a failed open, an
// exception or an oversized file ends it without touching the current selection or message.
QCoro::Task<void> KdbxUnlockDialog::pickKeyFile()
{
    // The dialog can be closed during either wait, so the guard is checked after each one before
    // any member is used.
    const auto alive = m_tasks.guard();
    FileDialogs* dialogs = m_dialogs;
    const QList<FileDialogs::Chosen> chosen = co_await dialogs->openFiles(false);
    if (chosen.isEmpty() || !alive) {
        co_return;
    }
    const QString path = chosen.first().url.toLocalFile();
    const QString name = chosen.first().name;
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await offThread([path]() -> std::optional<QByteArray> {
            QFile file(path);
            // The size is tested before reading, so a huge file is never loaded into memory.
            // Exactly 64 MiB still passes; one byte more is refused.
            if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxKeyFileBytes) {
                return std::nullopt;
            }
            return file.readAll();
        });
    } catch (const std::exception&) {
        bytes.reset();
    }
    if (!alive || !bytes) {
        co_return; // an unreadable key file leaves the selection as it was
    }
    // A complaint about missing credentials no longer holds once a key file is there.
    m_ownError.reset();
    // Without a name from the picker, the part after the last slash is used: "/home/me/vault.key"
    // gives "vault.key".
    setKeyFile(KdbxKeyFileSelection{name.isEmpty() ? path.section(QLatin1Char('/'), -1) : name, *bytes});
    showError();
}

QCoro::Task<std::optional<KdbxUnlockResult>>
KdbxUnlockDialog::show(const QWidget* context, std::optional<QString> errorText,
                       std::optional<KdbxKeyFileSelection> initialKeyFile, FileDialogs* dialogs)
{
    const AppLocalizations l = AppLocalizations::of(context);
    auto* content = new KdbxUnlockDialog(std::move(errorText), std::move(initialKeyFile), dialogs);
    // Holding its own reference keeps the result readable after the dialog, and the widget with
    // it, has been destroyed.
    const std::shared_ptr<std::optional<KdbxUnlockResult>> sink = content->m_result;
    QPushButton* cancel = dialogButton(l.text(k::cancel), false, ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    pressOnEscape(cancel);
    content->m_unlock->setDefault(true);
    const RouteResult answer = co_await AppDialog::show(context, l.text(k::kdbxUnlockTitle), content,
                                                        {cancel, content->m_unlock}, false);
    // No answer, one that is not a boolean, and false all count as cancelled.
    if (!answer || !answer->canConvert<bool>() || !answer->toBool()) {
        co_return std::nullopt;
    }
    std::optional<KdbxUnlockResult> result = *sink;
    co_return result;
}

} // namespace quorvan
