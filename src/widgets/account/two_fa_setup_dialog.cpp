/*
 * Turns the second sign-in factor on in two steps and draws the secret for the first one.
 * Constructing the dialog already starts fetch(), which stores the URI and its parsed parts;
 * refresh() then rebuilds the content from m_step, m_loading, m_error and m_uri. Step 0 shows the
 * QR code with the manual entry, step 1 takes a code, and verify() sends it and closes the route
 * with true, which show() hands to its caller. The coroutines run in m_tasks and check their guard
 * after waiting, before they touch the dialog again.
 */
#include "widgets/account/two_fa_setup_dialog.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/attempt.h"
#include "services/app/clipboard_guard.h"
#include "services/app/session_manager.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/copy_notice.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <qrencode.h>

namespace quorvan {

// ---------------------------------------------------------------- SecretTextView

SecretTextView::SecretTextView(const QString& text, QWidget* parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // A base32 secret is one long word: it has to break between any two characters.
    setWordWrapMode(QTextOption::WrapAnywhere);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setFrameShape(QFrame::NoFrame);
    // Scroll bars have no use here because fitHeight() gives the view the height of its wrapped
    // lines; a vertical one would also narrow the viewport and so change the wrapping it was
    // measured for.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    document()->setDocumentMargin(0);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setWeight(QFont::Bold);
    setFont(mono);
    setPlainText(text);
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &SecretTextView::restyle);
    restyle();
}

// Runs once from the constructor and again on each theme change. The base is transparent so that
// the panel behind shows through, and the text colour has to follow the theme to stay readable on
// it.
void SecretTextView::restyle()
{
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Text, currentTheme().scheme.onSurface);
    setPalette(p);
}

// A new width changes how many characters fit on a line, so the height is worked out again after
// the base class has laid the text out.
void SecretTextView::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
}

void SecretTextView::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    // The style sheet's padding and font may come after the last resize (a dialog opened again
    // is polished late): measured before them, the box kept room for half a line.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) {
        fitHeight();
    }
}

void SecretTextView::showEvent(QShowEvent* event)
{
    QPlainTextEdit::showEvent(event);
    fitHeight();
}

// Sets a fixed height from the line count, and is called again by the resize that this causes. The
// second pass finds the height already right and stops there, so the comparison before
// setFixedHeight() is what ends the loop.
void SecretTextView::fitHeight()
{
    // The height follows the wrapped lines, so the whole secret is always visible.
    const QFontMetrics metrics(font());
    const int width = std::max(1, viewport()->width());
    // Both lower limits of 1 guard the divisions: the viewport may have no width yet, and a font
    // may report no advance.
    const int perLine = std::max(1, width / std::max(1, metrics.horizontalAdvance(QLatin1Char('M'))));
    const int chars = int(toPlainText().size());
    // An estimate by rounding up, used until the text has been laid out: 32 characters at 10 per
    // line give (32 + 9) / 10 = 4 lines. Empty text still gets one line.
    int lines = std::max(1, (chars + perLine - 1) / perLine);
    // The real line count replaces the estimate once there is one. Looking at the first block is
    // enough because the secret is one word without line breaks.
    if (const QTextLayout* layout = document()->firstBlock().layout(); layout && layout->lineCount() > 0) {
        lines = layout->lineCount();
    }
    // Plus what the frame and the style sheet's padding take around the text.
    const int around = std::max(0, height() - viewport()->height());
    const int wanted = lines * metrics.lineSpacing() + 4 + around;
    if (height() != wanted) {
        setFixedHeight(wanted);
    }
}

// ---------------------------------------------------------------- QrCodeView

QrCodeView::QrCodeView(QString text, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("qrCode"));
    setFixedSize(200, 200);
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets the library pick the smallest symbol that holds the text, and the final 1
    // keeps upper and lower case apart. A null result leaves m_width at 0, which encoded() and
    // paintEvent() read as failure.
    QRcode* code = QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (code) {
        m_width = code->width;
        // The modules are copied, one byte each and row after row, because the library's buffer
        // goes away with QRcode_free().
        m_modules = QByteArray(reinterpret_cast<const char*>(code->data), code->width * code->width);
        QRcode_free(code);
    }
}

// Answers false for coordinates outside the symbol, and for all of them when encoding failed, so
// callers need no range check. Only the lowest bit of a module's byte tells dark from light;
// libqrencode keeps other flags in the higher bits.
bool QrCodeView::isDark(int x, int y) const
{
    return m_width > 0 && x >= 0 && y >= 0 && x < m_width && y < m_width && (m_modules[y * m_width + x] & 1);
}

void QrCodeView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (m_width == 0) {
        p.setPen(QPen(Qt::red, 2));
        p.drawRect(QRectF(1, 1, width() - 2, height() - 2));
        return;
    }
    // The side of one module, kept as a fraction so the symbol fills the widget: 25 modules on 200
    // pixels give 8 each, so module (3, 2) starts at (24, 16), while 29 modules give about 6.9.
    const double s = double(width()) / m_width;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    for (int y = 0; y < m_width; ++y) {
        for (int x = 0; x < m_width; ++x) {
            if (isDark(x, y)) {
                p.drawRect(QRectF(x * s, y * s, s, s));
            }
        }
    }
}

// Reads the secret and issuer from the query and the account from the path. A part that is missing
// stays empty as an optional, which lets refresh() leave out its row.
TotpUriParts parseTotpUri(const QString& uri)
{
    TotpUriParts parts;
    const QUrl url(uri);
    const QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("secret"))) {
        parts.secret = query.queryItemValue(QStringLiteral("secret"), QUrl::FullyDecoded);
    }
    if (query.hasQueryItem(QStringLiteral("issuer"))) {
        parts.issuer = query.queryItemValue(QStringLiteral("issuer"), QUrl::FullyDecoded);
    }
    // The path is split while still percent-encoded, so that an encoded slash inside the account
    // name does not count as a separator. From "/Service:ann%2Fb" the last segment is
    // "Service:ann%2Fb", the part after the colon "ann%2Fb", and decoding it last gives "ann/b".
    const QStringList segments = url.path(QUrl::FullyEncoded).split(u'/', Qt::SkipEmptyParts);
    if (!segments.isEmpty()) {
        QString label = segments.last();
        const int colon = label.lastIndexOf(u':');
        // A label without a colon has no service prefix and is used whole.
        if (colon >= 0) {
            label = label.mid(colon + 1);
        }
        parts.accountLabel = QUrl::fromPercentEncoding(label.toUtf8());
    }
    return parts;
}

// ---------------------------------------------------------------- TwoFaSetupDialog

namespace {

// Builds one line of the manual entry panel. The row comes back without a parent, so the caller
// has to add it to a layout; the fixed name width lines it up with the secret's row, which uses
// the same 70 pixels.
QWidget* infoRow(const QString& label, const QString& value, const QString& objectName)
{
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* name = new ThemedLabel(label, TextRole::bodySmall,
                                 [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    name->setPixelSize(12);
    name->setFixedWidth(70);
    line->addWidget(name);
    // Issuer and account come from the service: shown as plain text only.
    auto* text = new ThemedLabel(value, TextRole::bodyMedium);
    text->setObjectName(objectName);
    text->setWordWrap(true);
    line->addWidget(text, 1);
    return row;
}

} // namespace

// Creates the buttons of both steps at once, and refresh() later just shows or hides them. The
// code field and buttons must exist before the first refresh(), which uses them without a null
// check, and that one shows the spinner because m_loading starts out true.
TwoFaSetupDialog::TwoFaSetupDialog(SignInServices services, std::optional<QString> stepUpToken,
                                   QWidget* parent)
    : AccountDialogFrame(QStringLiteral("shield"), AppLocalizations::of(parent).text(l10n::key::setupTwoFa),
                         400, std::nullopt, parent),
      m_services(std::move(services)), m_stepUpToken(std::move(stepUpToken))
{
    setObjectName(QStringLiteral("twoFaSetupDialog"));
    const auto l = AppLocalizations::of(this);
    m_close = addCloseButton(false);
    auto* cancel = dialogButton(l.text(l10n::key::cancel), false, ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("twoFaSetupCancel"));
    m_cancel = cancel;
    addAction(cancel);
    auto* back = new QPushButton(l.text(l10n::key::back));
    back->setObjectName(QStringLiteral("twoFaSetupBack"));
    back->setFlat(true);
    connect(back, &QPushButton::clicked, this, [this] {
        // Going back keeps m_uri, so the same QR code appears again without a new request, and a
        // code already typed is still there on return.
        m_step = 0;
        refresh();
        focusMainControl();
    });
    m_back = back;
    addAction(back);
    m_continue = new PrimaryButton(l.text(l10n::key::continueAction), [this] {
        m_step = 1;
        refresh();
        // The focus is set a little later, after the rebuilt step has been shown. With this as the
        // context, the timer does nothing if the dialog is gone by then.
        QTimer::singleShot(100, this, [this] {
            if (m_code) {
                m_code->setFocus();
            }
        });
    });
    m_continue->setObjectName(QStringLiteral("twoFaSetupContinue"));
    m_continue->setDefault(true);
    addAction(m_continue);
    m_verify = new PrimaryButton(l.text(l10n::key::verify), [this] { m_tasks.start(verify(), "verify"); });
    m_verify->setObjectName(QStringLiteral("twoFaSetupVerify"));
    m_verify->setDefault(true);
    addAction(m_verify);
    m_code = makeCodeField(QStringLiteral("twoFaSetupCode"), 6, true, QStringLiteral("000000"));
    m_code->setParent(this);
    m_code->hide();
    connect(m_code, &QLineEdit::returnPressed, this, [this] { m_tasks.start(verify(), "verify"); });
    refresh();
    m_tasks.start(fetch(), "fetch");
}

TwoFaSetupDialog::~TwoFaSetupDialog()
{
    if (m_parts.secret) {
        m_parts.secret->fill(QChar(u'\0'));
    }
    if (m_uri) {
        m_uri->fill(QChar(u'\0'));
    }
}

// Throws the old content away and builds the one for the current state: spinner, failed fetch with
// Retry, QR code, or code entry. Call it after changing m_step, m_loading or m_copied; while a
// code is checked, showVerifying() updates the step in place instead.
void TwoFaSetupDialog::refresh()
{
    const auto l = AppLocalizations::of(this);
    setTitle(m_step == 0 ? l.text(l10n::key::setupTwoFa) : l.text(l10n::key::verifyYourCode));
    if (m_content) {
        // The code field lives on across rebuilds so the typed code stays.
        m_code->setParent(this);
        m_code->hide();
        m_content->hide();
        // Deleted later rather than at once, since the rebuild may run inside the click of a
        // button that belongs to the old content, such as Retry.
        m_content->deleteLater();
        body()->removeWidget(m_content);
    }
    // Both pointed into the content just given up, so they are cleared before any branch returns.
    // Only the step that builds them sets them again, and other methods test them for null.
    m_capture = nullptr;
    m_errorBox = nullptr;
    m_content = new QWidget;
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    body()->addWidget(m_content);
    m_cancel->setVisible(!m_loading && m_step == 0);
    // Without a URI there is nothing to scan, so after a failed fetch the way on is Retry, not
    // Continue.
    m_continue->setVisible(!m_loading && m_step == 0 && m_uri.has_value());
    m_back->setVisible(!m_loading && m_step == 1);
    m_verify->setVisible(!m_loading && m_step == 1);
    if (m_loading) {
        column->addWidget(new BusySpinner(32), 0, Qt::AlignHCenter);
        return;
    }
    // The missing URI is part of the test because m_error also carries errors of the code step;
    // after going Back from one, the QR code must still be shown.
    if (m_step == 0 && m_error && !m_uri) {
        auto* icon = new IconLabel(QStringLiteral("error_outline"), 40);
        icon->setColorRule([](const AppTheme& t) { return t.scheme.error; });
        column->addWidget(icon, 0, Qt::AlignHCenter);
        auto* text =
            new ThemedLabel(*m_error, TextRole::bodyMedium, [](const AppTheme& t) { return t.scheme.error; });
        text->setObjectName(QStringLiteral("twoFaSetupError"));
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        column->addWidget(text);
        auto* retry = new QPushButton(l.text(l10n::key::retry));
        retry->setObjectName(QStringLiteral("twoFaSetupRetry"));
        connect(retry, &QPushButton::clicked, this, [this] { m_tasks.start(fetch(), "fetch"); });
        column->addWidget(retry, 0, Qt::AlignHCenter);
        return;
    }
    if (m_step == 0) {
        column->addWidget(new ThemedLabel(l.text(l10n::key::scanQrInstruction)));
        m_capture = new QWidget;
        m_capture->setObjectName(QStringLiteral("qrCapture"));
        // The 200 pixel code plus a margin of 16 on each side makes 232. The margin lies inside
        // the captured box, so a saved picture keeps the light border that scanners need.
        m_capture->setFixedSize(232, 232);
        m_capture->setAutoFillBackground(true);
        // White in every theme: the modules are drawn black and would be lost on a dark
        // background.
        QPalette white = m_capture->palette();
        white.setColor(QPalette::Window, Qt::white);
        m_capture->setPalette(white);
        auto* box = new QVBoxLayout(m_capture);
        box->setContentsMargins(16, 16, 16, 16);
        box->addWidget(new QrCodeView(m_uri.value_or(QString())));
        column->addWidget(m_capture, 0, Qt::AlignHCenter);
        auto* save = new QPushButton(l.text(l10n::key::saveQrCode));
        save->setObjectName(QStringLiteral("saveQrCode"));
        save->setFlat(true);
        connect(save, &QPushButton::clicked, this, [this] { saveQrCode(); });
        column->addWidget(save, 0, Qt::AlignHCenter);
        auto* panel = new QWidget;
        panel->setObjectName(QStringLiteral("manualEntryPanel"));
        auto* rows = new QVBoxLayout(panel);
        rows->addWidget(new ThemedLabel(l.text(l10n::key::orEnterManually), TextRole::titleSmall));
        if (m_parts.issuer) {
            rows->addWidget(
                infoRow(l.text(l10n::key::service), *m_parts.issuer, QStringLiteral("totpIssuer")));
        }
        if (m_parts.accountLabel) {
            rows->addWidget(
                infoRow(l.text(l10n::key::account), *m_parts.accountLabel, QStringLiteral("totpAccount")));
        }
        auto* secretRow = new QHBoxLayout;
        auto* secretName = new ThemedLabel(l.text(l10n::key::secret), TextRole::bodySmall,
                                           [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        secretName->setPixelSize(12);
        secretName->setFixedWidth(70);
        secretRow->addWidget(secretName);
        auto* secret = new SecretTextView(m_parts.secret.value_or(QString()));
        secret->setObjectName(QStringLiteral("totpSecret"));
        secretRow->addWidget(secret, 1);
        auto* copy = new QToolButton;
        copy->setObjectName(QStringLiteral("copySecret"));
        copy->setToolTip(plainToolTip(l.text(l10n::key::copySecret)));
        // After the first copy m_copied stays set, so later rebuilds of this step keep the check
        // mark.
        copy->setIcon(materialIcon(m_copied ? QStringLiteral("check") : QStringLiteral("content_copy"),
                                   [](const AppTheme& t) { return t.iconColor; }));
        connect(copy, &QToolButton::clicked, this, [this] { m_tasks.start(copySecret(), "copy secret"); });
        secretRow->addWidget(copy);
        rows->addLayout(secretRow);
        column->addWidget(panel);
        return;
    }
    column->addWidget(new ThemedLabel(l.text(l10n::key::enterAuthenticatorCodeInstruction)));
    column->addWidget(m_code);
    // The field was hidden explicitly when it was taken out of the old content, so adding it to
    // the layout does not show it by itself.
    m_code->show();
    m_errorBox = new ErrorBox;
    m_errorBox->setObjectName(QStringLiteral("twoFaSetupCodeError"));
    m_errorBox->reserveRoomFor(l.text(l10n::key::verificationCodeInvalid));
    m_errorBox->setText(m_error);
    column->addWidget(m_errorBox);
    showVerifying(m_verifying);
}

// Besides switching the busy state, this is how verify() brings a new m_error on screen, so set
// m_error before calling it. Cancel needs no handling because refresh() hides it in the code step.
void TwoFaSetupDialog::showVerifying(bool verifying)
{
    m_verifying = verifying;
    m_verify->setLoading(verifying);
    m_verify->setEnabled(!verifying);
    // The service may take the code at any moment: the dialog stays until it has answered.
    m_back->setEnabled(!verifying);
    m_close->setEnabled(!verifying);
    m_code->setEnabled(!verifying);
    if (m_errorBox) {
        m_errorBox->setText(m_error);
    }
}

// Gets the secret for the first time and again on Retry. The old error is dropped before refresh()
// so that the spinner replaces the error view.
QCoro::Task<> TwoFaSetupDialog::fetch()
{
    const auto alive = m_tasks.guard();
    const auto l = AppLocalizations::of(this);
    m_loading = true;
    m_error.reset();
    refresh();
    const Attempt<TwoFaSetupResponse> reply = co_await attempt(m_services.session->setupTwoFa(m_stepUpToken));
    alive.check();
    if (reply.value) {
        m_uri = reply.value->totpUri;
        // The text parts come from the same URI that the QR code is drawn from, so scanning and
        // typing give the same secret.
        m_parts = parseTotpUri(reply.value->totpUri);
    } else {
        // An error from the service is shown with its own text; other failures, such as ones from
        // the connection, are wrapped in a sentence saying that the set-up failed.
        m_error = failureIs<ApiException>(reply.failure)
                      ? accountErrorText(reply.failure, l)
                      : l.format(l10n::key::twoFaSetupFailed, accountErrorText(reply.failure, l));
    }
    m_loading = false;
    refresh();
    // Has to follow refresh(), because the choice depends on which buttons that call has made
    // visible.
    focusMainControl();
}

void TwoFaSetupDialog::focusMainControl()
{
    // The keys go to what the step is for, with the ring a keyboard move draws, not to the first
    // control of the dialog, the header's close button, where Enter would end the set-up.
    QWidget* main = m_continue->isVisibleTo(this) ? static_cast<QWidget*>(m_continue) : nullptr;
    // More than one Retry can exist for a moment, as replaced content lives on until its delayed
    // deletion. Those are inside a hidden parent and fail the visibility test.
    for (QPushButton* retry : findChildren<QPushButton*>(QStringLiteral("twoFaSetupRetry"))) {
        if (!main && retry->isVisibleTo(this)) {
            main = retry;
        }
    }
    if (main) {
        main->setFocus(Qt::TabFocusReason);
    }
}

// Copies the secret through the clipboard service if there is one, otherwise straight to the
// system clipboard. The rebuild at the end is what changes the button's icon.
QCoro::Task<> TwoFaSetupDialog::copySecret()
{
    if (!m_parts.secret) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    if (m_services.clipboard) {
        co_await m_services.clipboard->copy(*m_parts.secret);
    } else {
        QGuiApplication::clipboard()->setText(*m_parts.secret);
    }
    alive.check();
    m_copied = true;
    const AppLocalizations l = AppLocalizations::of(this);
    AppSnackBar::showSuccess(this, copyNotice(l, l.text(l10n::key::secretCopied), m_services.clipboard));
    refresh();
}

// Renders the white box at three times its size, 232 * 3 = 696 pixels a side. Since the image
// carries that pixel ratio, the modules are drawn afresh at the higher resolution, not enlarged
// from the screen. Outside the QR step the result is a null image.
QImage TwoFaSetupDialog::captureImage() const
{
    if (!m_capture) {
        return {};
    }
    const double ratio = 3.0;
    QImage image(m_capture->size() * ratio, QImage::Format_ARGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter p(&image);
    // Only the children are rendered, not the box's own background; the white comes from the fill
    // above.
    m_capture->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The time in milliseconds keeps names of repeated saves apart, and the name reveals neither
// account nor service.
QString TwoFaSetupDialog::suggestedQrFileName() const
{
    return QStringLiteral("quorvan_2fa_qr_%1.png").arg(QDateTime::currentMSecsSinceEpoch());
}

void TwoFaSetupDialog::saveQrCode()
{
    const auto l = AppLocalizations::of(this);
    if (!m_capture) {
        AppSnackBar::showError(this, l.text(l10n::key::qrCaptureFailed));
        return;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The picture is encoded in memory first, so a failure here is reported before the user is
    // asked for a place to save it.
    if (!captureImage().save(&buffer, "PNG") || png.isEmpty()) {
        AppSnackBar::showError(this, l.text(l10n::key::qrImageGenerationFailed));
        return;
    }
    try {
        // The picture holds the authenticator secret: owner-only, like every other secret file.
        const QString title = l.text(l10n::key::saveQrCode);
        const auto path = m_services.saveFile ? m_services.saveFile(this, title, suggestedQrFileName(), png)
                                              : saveOwnerOnlyWithDialog(this, title, suggestedQrFileName(),
                                                                        png, QStringLiteral("PNG (*.png)"));
        // An empty path means the user cancelled and is no error; a failed write arrives as an
        // exception and is handled below.
        if (!path) {
            AppSnackBar::show(this, l.text(l10n::key::downloadCancelled));
        } else {
            AppSnackBar::showSuccess(this, l.text(l10n::key::qrSavedSuccess));
        }
    } catch (const std::exception&) {
        AppSnackBar::showError(
            this, l.format(l10n::key::qrSaveFailed, accountErrorText(std::current_exception(), l)));
    }
    png.fill('\0');
}

// Sends the typed code and, once it is accepted, reloads the account details before closing.
QCoro::Task<> TwoFaSetupDialog::verify()
{
    // Enter in the field and the Verify button both lead here, so a second start during a running
    // check ends at once.
    if (m_verifying) {
        co_return;
    }
    const auto l = AppLocalizations::of(this);
    const QString code = m_code->text().trimmed();
    // Only the length is checked here, after trimming: " 123456 " passes and "12345" is refused
    // without asking the service.
    if (code.size() != 6) {
        m_error = l.text(l10n::key::invalidVerificationCode);
        showVerifying(false);
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_error.reset();
    showVerifying(true);
    std::exception_ptr failure;
    bool ok = false;
    try {
        const StatusResponse reply = co_await m_services.session->confirmTwoFaSetup(code);
        alive.check();
        ok = reply.isOk();
        if (ok) {
            co_await m_services.session->refreshAccountDetails();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked once more because the wait for the account details may have outlived the dialog, and
    // because catch (...) would also take an exception thrown by the check inside the try block.
    alive.check();
    if (ok && !failure) {
        AppSnackBar::showSuccess(this, l.text(l10n::key::twoFaEnabledSuccess));
        closeRoute(this, true);
        co_return;
    }
    // No exception but no success either: the service answered and turned the code down.
    if (!failure) {
        m_error = l.text(l10n::key::verificationCodeInvalid);
    } else if (const auto api = failureAs<ApiException>(failure)) {
        m_error = isWrongCodeError(*api) ? l.text(l10n::key::verificationCodeInvalid)
                                         : accountErrorText(failure, l);
    } else {
        m_error = l.format(l10n::key::verificationFailed, accountErrorText(failure, l));
    }
    showVerifying(false);
    // With the whole code selected, the next digit typed replaces it. This comes after
    // showVerifying(false), which has enabled the field again.
    m_code->selectAll();
}

// Answers false without opening anything when there is no context, navigator or session; fetch()
// uses the session unchecked.
QCoro::Task<bool> TwoFaSetupDialog::show(QWidget* context, SignInServices services,
                                         std::optional<QString> stepUpToken)
{
    if (!context || !Navigator::of(context) || !services.session) {
        co_return false;
    }
    auto* dialog = new TwoFaSetupDialog(std::move(services), std::move(stepUpToken), context);
    // The context served as parent so that the constructor could look up its texts; the dialog is
    // detached before showDialog() takes it over.
    dialog->setParent(nullptr);
    const RouteResult result = co_await showDialog(context, dialog, false);
    // Closing without a result counts as false.
    co_return result && result->toBool();
}

} // namespace quorvan
