/*
 * Shows the sign-up form and creates the account, first as a local vault and then at the service.
 * Input goes through the validators and the consent test in registerAccount(), which passes the
 * e-mail, password and data key to the orchestrator for the remote registration. State lives in
 * m_consent, m_error, m_accountExists and m_loading; code changes these and calls refresh(), which
 * redraws the consent text, the error box and the button from them. Success ends in m_onComplete,
 * while the links to sign in go through m_onSignIn. The screen or the orchestrator may vanish
 * during a wait, so both are tested again afterwards.
 */
#include "widgets/account/registration_screen.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/registration_orchestrator.h"
#include "services/app/session_manager.h"
#include "viewmodels/error_messages.h"
#include "viewmodels/sign_in_view_models.h"
#include "widgets/account/account_deleted_dialog.h"
#include "widgets/account/password_form_parts.h"
#include "widgets/editor/password_generator_widgets.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/app_title.h"
#include "widgets/kit/auth_page_layout.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace quorvan {

std::optional<QString> validateEmail(const QString& text, const AppLocalizations& l)
{
    if (text.isEmpty()) {
        return l.text(l10n::key::emailRequired);
    }
    // Anchored to the very end: "$" alone also matches before a final line break.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral(R"([A-Za-z0-9_\-.]+@([A-Za-z0-9_-]+\.)+[A-Za-z0-9_-]{2,4})")));
    if (!pattern.match(text).hasMatch()) {
        return l.text(l10n::key::emailInvalid);
    }
    return std::nullopt;
}

// Checks length alone: seven characters are refused, eight pass. size() counts UTF-16 units, so a
// character outside the basic plane, such as most emoji, counts as two.
std::optional<QString> validateNewPassword(const QString& text, const AppLocalizations& l)
{
    if (text.isEmpty()) {
        return l.text(l10n::key::passwordRequired);
    }
    if (text.size() < 8) {
        return l.text(l10n::key::passwordLength);
    }
    return std::nullopt;
}

namespace {

// A link in the colour given: a label's own link colour does not reach it under the style sheets
// of the boxes around it, where it fell back to the style's blue, unreadable on the dark page.
QString link(const QString& href, const QString& text, const QColor& colour)
{
    // The text is escaped but href is inserted as given, so callers pass fixed words such as
    // "terms". Passing the three values in one arg() call keeps a percent sign in the text from
    // being taken for a placeholder.
    return QStringLiteral("<a href=\"%1\" style=\"color:%2;\">%3</a>")
        .arg(href, colour.name(), text.toHtmlEscaped());
}

// The consent box: a tap anywhere ticks it; its check box is the one Tab stop, where Space
// ticks it and Enter, which the check box leaves to its box, submits. The frame itself takes no
// focus: it shows no ring, and was a second, invisible stop before the check box.
class ConsentFrame : public QFrame {
  public:
    ConsentFrame(std::function<void()> onToggle, std::function<void()> onSubmit)
        : m_onToggle(std::move(onToggle)), m_onSubmit(std::move(onSubmit))
    {
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("consentBox"));
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Only reports the tap; the consent value is kept by the screen, which then sets the check
        // box from it.
        m_onToggle();
        event->accept();
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Space) {
            // Return is the main key and Enter the one on the keypad, so both are tested below.
            // Other keys go to the base class, which leaves them for the parent.
            m_onToggle();
        } else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            m_onSubmit();
        } else {
            QFrame::keyPressEvent(event);
        }
    }

  private:
    std::function<void()> m_onToggle, m_onSubmit;
};

} // namespace

RegistrationScreen::RegistrationScreen(SignInServices services, RegistrationOrchestrator* orchestrator,
                                       std::function<void()> onComplete,
                                       std::function<void(std::optional<QString>)> onSignIn, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_orchestrator(orchestrator),
      m_onComplete(std::move(onComplete)), m_onSignIn(std::move(onSignIn))
{
    setObjectName(QStringLiteral("registrationScreen"));
    const AppLocalizations l = AppLocalizations::of(this);
    auto* title = new ThemedLabel(l.text(l10n::key::createYourAccount), TextRole::headlineSmall, {}, 700);
    title->setAlignment(Qt::AlignCenter);

    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    m_email = makeAuthField(QStringLiteral("registerEmail"), l.text(l10n::key::email),
                            QStringLiteral("email"), false);
    m_emailError = new FieldError;
    m_password = makeAuthField(QStringLiteral("registerPassword"), l.text(l10n::key::password),
                               QStringLiteral("lock_outline"), true);
    m_passwordError = new FieldError;
    auto* strength = new PasswordStrengthIndicator;
    // The indicator follows the typing but has no say in whether the password is accepted;
    // validateNewPassword() decides that.
    connect(m_password, &QLineEdit::textChanged, strength, &PasswordStrengthIndicator::setPassword);
    m_confirm = makeAuthField(QStringLiteral("registerConfirm"), l.text(l10n::key::confirmPassword),
                              QStringLiteral("lock_outline"), true);
    m_confirmError = new FieldError;
    // The casts give the braced list a single element type, without which the loop would not
    // compile. The order here is the order on screen.
    for (QWidget* w : {static_cast<QWidget*>(m_email), static_cast<QWidget*>(m_emailError),
                       static_cast<QWidget*>(m_password), static_cast<QWidget*>(strength),
                       static_cast<QWidget*>(m_passwordError), static_cast<QWidget*>(m_confirm),
                       static_cast<QWidget*>(m_confirmError)}) {
        column->addWidget(w);
    }
    auto* consent = new ConsentFrame([this] { toggleConsent(); },
                                     [this] { m_tasks.start(registerAccount(), "registering the account"); });
    m_consentFrame = consent;
    auto* consentRow = new QHBoxLayout(consent);
    consentRow->setContentsMargins(4, 4, 4, 4);
    m_consentBox = new AppCheckbox(
        false, [this](bool) { toggleConsent(); }, 18);
    m_consentBox->setObjectName(QStringLiteral("consentCheckbox"));
    consentRow->addWidget(m_consentBox, 0, Qt::AlignTop);
    consentRow->addSpacing(12);
    auto* consentLabel = new QLabel;
    m_consentText = consentLabel;
    consentLabel->setObjectName(QStringLiteral("consentText"));
    consentLabel->setTextFormat(Qt::RichText);
    consentLabel->setWordWrap(true);
    connect(consentLabel, &QLabel::linkActivated, this, [this](const QString& which) {
        // The link targets are words, not addresses: "terms" opens the terms and anything else the
        // privacy page. An openUrl function in the services takes precedence over the desktop's
        // browser.
        const QString url = which == QLatin1String("terms") ? m_services.termsUrl : m_services.privacyUrl;
        if (m_services.openUrl) {
            m_services.openUrl(url);
        } else {
            QDesktopServices::openUrl(QUrl(url));
        }
    });
    consentRow->addWidget(consentLabel, 1);
    column->addWidget(consent);

    m_errorBox = new QFrame;
    m_errorBox->setObjectName(QStringLiteral("registrationError"));
    auto* errorRow = new QHBoxLayout(m_errorBox);
    auto* errorIcon = new IconLabel(QStringLiteral("error_outline"), 20);
    errorIcon->setColorRule([](const AppTheme& t) { return t.scheme.error; });
    errorRow->addWidget(errorIcon, 0, Qt::AlignTop);
    m_errorText = new QLabel;
    m_errorText->setObjectName(QStringLiteral("registrationErrorText"));
    m_errorText->setWordWrap(true);
    connect(m_errorText, &QLabel::linkActivated, this, [this](const QString&) {
        if (m_onSignIn) {
            // The link in the error box appears when the account exists already, so the typed
            // address is carried over to sign-in. The link below the form passes none.
            m_onSignIn(m_email->text().trimmed());
        }
    });
    errorRow->addWidget(m_errorText, 1);
    column->addWidget(m_errorBox);

    // Made without a handler, because refresh() sets it according to m_loading.
    m_create = new PrimaryButton(l.text(l10n::key::createAccountAction), {});
    m_create->setObjectName(QStringLiteral("createAccountButton"));
    column->addWidget(m_create);

    auto* switchLink =
        new AuthSwitchLink(l.text(l10n::key::alreadyHaveAccount), l.text(l10n::key::login), [this] {
            if (m_onSignIn) {
                m_onSignIn(std::nullopt);
            }
        });
    // Enter walks from e-mail to password, confirmation and consent box, and there it submits.
    // setFocus is overloaded, so qOverload picks the variant without arguments.
    connect(m_email, &QLineEdit::returnPressed, m_password, qOverload<>(&QWidget::setFocus));
    connect(m_password, &QLineEdit::returnPressed, m_confirm, qOverload<>(&QWidget::setFocus));
    connect(m_confirm, &QLineEdit::returnPressed, m_consentBox,
            [this] { m_consentBox->setFocus(Qt::TabFocusReason); });

    auto* page = new AuthPageLayout({title, form, switchLink, std::nullopt, std::nullopt});
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    outer->addWidget(new EnvironmentInfoWidget);
    // Colours and the corner radius are written into the rich text and style sheets as plain
    // values, so they have to be built again when the theme changes.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &RegistrationScreen::refresh);
    refresh();
    // Waits for the event loop, because the size of the screen is not settled inside the
    // constructor. With this as context the call is dropped if the screen is destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (DeviceUtils::isDesktopSized(this)) {
            m_email->setFocus();
        }
    });
}

void RegistrationScreen::toggleConsent()
{
    m_consent = !m_consent;
    // Ticking clears whichever error is shown along with the red frame; unticking leaves a message
    // in place.
    if (m_consent) {
        m_error.reset();
        m_consentError = false;
    }
    refresh();
}

QCoro::Task<> RegistrationScreen::registerAccount()
{
    // Needed besides the disabled button handler, since Enter in the consent box starts this
    // coroutine directly.
    if (m_loading) {
        co_return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    const auto emailError = validateEmail(m_email->text(), l);
    const auto passwordError = validateNewPassword(m_password->text(), l);
    std::optional<QString> confirmError;
    if (m_confirm->text().isEmpty()) {
        confirmError = l.text(l10n::key::confirmPasswordRequired);
    } else if (m_confirm->text() != m_password->text()) {
        confirmError = l.text(l10n::key::passwordsDoNotMatch);
    }
    // Set for all three fields before returning, so the user sees every problem at once and
    // messages from an earlier attempt are replaced.
    m_emailError->setError(emailError);
    m_passwordError->setError(passwordError);
    m_confirmError->setError(confirmError);
    if (emailError || passwordError || confirmError) {
        co_return;
    }
    if (!m_consent) {
        m_error = l.text(l10n::key::acceptAgeAndTerms);
        m_consentError = true;
        // Otherwise, after an attempt that found an existing account, refresh() would show that
        // text in place of the consent message.
        m_accountExists = false;
        refresh();
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_loading = true;
    m_error.reset();
    refresh();
    AuthService& auth = *m_services.auth;
    try {
        const QString email = m_email->text().trimmed();
        const QString password = m_password->text();
        bool kdfV2 = false;
        try {
            kdfV2 = co_await m_services.session->isKdfV2Enabled();
        } catch (const std::exception&) {
        }
        if (!alive) {
            co_return;
        }
        // The local vault comes first because the data key and its wrapped form, read from auth
        // below, are what the orchestrator registers.
        if (!co_await auth.registerVault(email, password, kdfV2)) {
            if (alive) {
                m_error = l.text(l10n::key::createAccountFailed);
            }
        } else if (alive && m_orchestrator) {
            m_orchestrator->setCredentials(email, password);
            const SecretKeyPtr key = auth.dataKey();
            const auto wrapped = co_await auth.getEncryptedDataKeyBase64();
            if (!alive) {
                co_return;
            }
            if (!key || !wrapped) {
                m_error = l.text(l10n::key::encryptionKeysFailed);
            } else {
                co_await m_orchestrator->setDataKeyFromAuth(key, *wrapped);
                // Both the screen and the orchestrator are tested again after the wait, since the
                // next line uses them.
                if (!alive || !m_orchestrator) {
                    co_return;
                }
                const bool registered = co_await m_orchestrator->registerWithApi(orchestratorCatalogue(this));
                if (!alive || !m_orchestrator) {
                    co_return;
                }
                if (registered) {
                    // Copied before the waits below, so the stored value is the one that held when
                    // registration succeeded. The two saves go through the local auth reference
                    // and finish even if the screen is gone by then.
                    const bool consent = m_consent;
                    if (const auto userId = m_orchestrator->userId()) {
                        co_await auth.saveRemoteUserId(*userId);
                    }
                    co_await auth.saveConsent(consent);
                    if (alive) {
                        // The state is reset before m_onComplete, which may remove the screen;
                        // nothing of the screen is touched after that call.
                        m_loading = false;
                        refresh();
                        if (m_onComplete) {
                            m_onComplete();
                        }
                    }
                    co_return;
                }
                if (m_orchestrator->accountDeleted()) {
                    co_await showAccountDeletedAndRestart(this, m_services);
                    co_return;
                }
                // Both values are read before the next wait, so the orchestrator is not needed for
                // them afterwards. m_accountExists makes refresh() show the variant with a sign-in
                // link.
                m_error = m_orchestrator->error().value_or(l.text(l10n::key::registrationFailed));
                m_accountExists = m_orchestrator->accountExists();
                co_await auth.clearCredentials();
            }
        }
    } catch (const ApiException& error) {
        if (alive) {
            m_error = ApiExceptionLocalization::getLocalizedMessage(error, [l](const QString& key) {
                // The view points into k, which therefore has to live until the lookup is done. An
                // unknown key gives an empty string instead of a text.
                const QByteArray k = key.toUtf8();
                const std::string_view v(k.constData(), size_t(k.size()));
                return l.hasKey(v) ? l.text(v) : QString();
            });
        }
    } catch (const std::exception& error) {
        if (alive) {
            m_error = l.text(l10n::key::registrationFailed) + QStringLiteral(": ") + userMessage(error, l);
        }
    }
    if (alive) {
        // Not registered: the next attempt takes the password from the form again.
        if (m_orchestrator) {
            m_orchestrator->forgetPassword();
        }
        m_loading = false;
        refresh();
    }
}

void RegistrationScreen::refresh()
{
    const AppLocalizations l = AppLocalizations::of(this);
    const AppTheme& theme = currentTheme();
    const auto& scheme = theme.scheme;
    const double radius = currentAppearance().cornerRadius();
    m_consentBox->setChecked(m_consent);
    const QString consentText = l.format(l10n::key::createAccountConsent, QStringLiteral("___TERMS___"),
                                         QStringLiteral("___PRIVACY___"));
    QString consentHtml;
    for (const QString& piece :
         consentText.split(QRegularExpression(QStringLiteral("(?=___TERMS___|___PRIVACY___)")))) {
        QString rest = piece;
        if (rest.startsWith(QStringLiteral("___TERMS___"))) {
            consentHtml +=
                link(QStringLiteral("terms"), l.text(l10n::key::termsOfService), theme.primaryText);
            // Cuts off the marker: ___TERMS___ has 3 + 5 + 3 = 11 characters, and ___PRIVACY___
            // below has 3 + 7 + 3 = 13. Changing a marker means changing its number too.
            rest = rest.mid(11);
        } else if (rest.startsWith(QStringLiteral("___PRIVACY___"))) {
            consentHtml +=
                link(QStringLiteral("privacy"), l.text(l10n::key::privacyPolicy), theme.primaryText);
            rest = rest.mid(13);
        }
        // The translated words are escaped, so the only markup in the result comes from link().
        consentHtml += rest.toHtmlEscaped();
    }
    m_consentText->setText(consentHtml);
    m_consentFrame->setStyleSheet(
        QStringLiteral("#consentBox { border: 1.5px solid %1; border-radius: %2px; }")
            .arg(m_consentError ? scheme.error.name() : QStringLiteral("transparent"))
            .arg(radius));
    m_errorBox->setVisible(m_error.has_value());
    m_errorBox->setStyleSheet(QStringLiteral("#registrationError { background: %1; border-radius: %2px; }")
                                  .arg(scheme.errorContainer.name())
                                  .arg(radius));
    // m_error only decides here that the box is shown; its own text gives way to the translated
    // sentence. "Known already, ___LOGIN___ instead" gives the part before, the link and the part
    // after, and without a marker the link follows the whole text.
    if (m_error && m_accountExists) {
        const QStringList parts = l.format(l10n::key::accountAlreadyExists, QStringLiteral("___LOGIN___"))
                                      .split(QStringLiteral("___LOGIN___"));
        QString html =
            parts.value(0).toHtmlEscaped() +
            link(QStringLiteral("login"), l.text(l10n::key::login),
                 QColor::fromRgba(readableOn(theme.primaryText.rgba(), {scheme.errorContainer.rgba()}, 4.5)));
        if (parts.size() > 1) {
            html += parts.value(1).toHtmlEscaped();
        }
        m_errorText->setTextFormat(Qt::RichText);
        m_errorText->setText(html);
    } else {
        // Server messages are shown exactly as sent.
        m_errorText->setTextFormat(Qt::PlainText);
        m_errorText->setText(m_error.value_or(QString()));
    }
    m_create->setLoading(m_loading);
    // An empty function while loading makes a press do nothing; the next refresh() after loading
    // puts the real handler back.
    m_create->setOnPressed(m_loading ? std::function<void()>() : [this] {
        m_tasks.start(registerAccount(), "registering the account");
    });
    // Sent on every refresh, including a mere theme change, so a listener cannot take it as proof
    // that the form's state differs.
    Q_EMIT stateChanged();
}

} // namespace quorvan
