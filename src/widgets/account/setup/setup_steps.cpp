/*
 * Supplies screens of a guided set-up that hand over to one another through a next callback: where
 * backups go, whether biometrics unlock the vault, and a closing screen. They share one look, a
 * column of icon, title, text and the controls handed in. The backup step throws its body away and
 * builds a new one from its flags and the chosen folder, while the biometric step keeps its
 * widgets and updates them in refresh(). Slow work runs as coroutines in m_tasks, which test a
 * guard before using the step after a wait, because the step may be destroyed meanwhile.
 */
#include "widgets/account/setup/setup_steps.h"

#include "foundation/crypto/secret_text.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/auto_lock_service.h"
#include "services/app/biometric_service.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/error_messages.h"
#include "widgets/account/password_form_parts.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvan {

Q_LOGGING_CATEGORY(lcSetupSteps, "quorvan.setup")

namespace {

// The button has no parent yet; the widget whose layout takes it becomes its parent and deletes
// it.
QPushButton* textButton(const QString& label, const QString& name)
{
    auto* button = new QPushButton(label);
    button->setObjectName(name);
    button->setProperty("variant", QStringLiteral("text"));
    return button;
}

} // namespace

// Takes ownership of the given views: adding them to the installed layout makes them children of
// this widget, and they are deleted with it. They appear under the text in list order.
SetupStepLayout::SetupStepLayout(const QString& icon, const QString& title, const QString& label,
                                 const QString& body, const QList<QWidget*>& views, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    auto* iconView = new IconLabel(icon, 64);
    iconView->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    column->addWidget(iconView, 0, Qt::AlignHCenter);
    auto* titleView = new ThemedLabel(title, TextRole::headlineSmall, {}, 700);
    titleView->setAlignment(Qt::AlignCenter);
    titleView->setWordWrap(true);
    column->addWidget(titleView);
    // An empty label gets no widget at all, since even a blank one would take a row and its
    // spacing.
    if (!label.isEmpty()) {
        auto* small = new ThemedLabel(label, TextRole::labelSmall,
                                      [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        small->setAlignment(Qt::AlignCenter);
        column->addWidget(small);
    }
    auto* bodyView = new ThemedLabel(body, TextRole::bodyLarge,
                                     [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    bodyView->setAlignment(Qt::AlignCenter);
    bodyView->setWordWrap(true);
    column->addWidget(bodyView);
    column->addSpacing(8);
    for (QWidget* view : views) {
        column->addWidget(view);
    }
    // A short step stays together under the header instead of spreading over a tall window.
    column->addStretch(1);
}

// ---- BackupLocationStep ----

BackupLocationStep::BackupLocationStep(SignInServices services, std::function<void()> next, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_next(std::move(next))
{
    setObjectName(QStringLiteral("backupLocationStep"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    // The first body is built before the wait starts. The wait comes last because, once over, it
    // calls rebuild() itself, which needs m_column.
    rebuild();
    m_tasks.start(waitForStartup(), "waiting for the backups to start");
}

QCoro::Task<> BackupLocationStep::waitForStartup()
{
    const auto alive = m_tasks.guard();
    if (m_services.backupLocation) {
        try {
            co_await m_services.backupLocation->waitForStartup();
        } catch (const std::exception& error) {
            // A failed start is logged and no more: the step still becomes ready, so the user can
            // choose a folder or go on instead of facing the spinner.
            qCWarning(lcSetupSteps).noquote()
                << "BackupLocationStep: backup startup failed: " + QString::fromUtf8(error.what());
        }
    }
    if (alive) {
        m_ready = true;
        rebuild();
    }
}

QCoro::Task<> BackupLocationStep::chooseFolder()
{
    const auto alive = m_tasks.guard();
    // Rebuilding with m_busy set replaces the buttons by ones that do nothing, so a second choice
    // cannot start from them while the first is open.
    m_busy = true;
    rebuild();
    // Without a backup service the choice counts as made and the set-up moves on. The guard goes
    // along so that the service can tell whether the step still exists.
    const bool chosen = m_services.backupLocation
                            ? co_await m_services.backupLocation->chooseFolder(this, m_tasks.guard())
                            : true;
    // The step is put in order before next runs, since next may destroy it, and nothing of the
    // step is touched after that. A cancelled choice stays here with working buttons.
    if (alive) {
        m_busy = false;
        rebuild();
        if (chosen && m_next) {
            m_next();
        }
    }
}

QCoro::Task<> BackupLocationStep::keepOnDevice()
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    const auto answer =
        co_await ConfirmationDialog::show(this, l.text(l10n::key::quickSetupBackupKeepTitle),
                                          l.text(l10n::key::backupOnDeviceWarning) + QStringLiteral("\n\n") +
                                              l.text(l10n::key::quickSetupBackupKeepLater),
                                          l.text(l10n::key::backupKeepOnDevice));
    // Anything but a clear yes leaves the step as it was; m_busy has not been set yet, so there is
    // nothing to undo.
    if (!alive || answer != true) {
        co_return;
    }
    m_busy = true;
    rebuild();
    try {
        if (m_services.backupLocation) {
            co_await m_services.backupLocation->keepOnDevice();
        }
        // Reached with or without a backup service, but not when keepOnDevice() threw: then the
        // error is logged and the user stays here with the buttons back.
        if (alive && m_next) {
            m_next();
        }
    } catch (const std::exception& error) {
        qCWarning(lcSetupSteps).noquote()
            << "BackupLocationStep: keep on device failed: " + QString::fromUtf8(error.what());
    }
    if (alive) {
        m_busy = false;
        rebuild();
    }
}

void BackupLocationStep::rebuild()
{
    const AppLocalizations l = AppLocalizations::of(this);
    // The old body may hold the button whose press is rebuilding it: it goes once that is over.
    const bool hadKeys = m_body && m_body->isAncestorOf(QApplication::focusWidget());
    // hadKeys had to be read before this, as hiding the body takes the focus out of it. The hide
    // also keeps the old body from showing beside the new one until it is deleted.
    if (m_body) {
        m_column->removeWidget(m_body);
        m_body->hide();
        m_body->deleteLater();
    }
    PrimaryButton* main = nullptr;
    QList<QWidget*> views;
    // There are three bodies: the spinner until startup is over, a chosen folder with Continue and
    // a change button, or no folder with the two ways to decide.
    if (!m_ready) {
        views << new BusySpinner(32);
    } else if (const auto label = m_services.backupLocation ? m_services.backupLocation->folderLocationLabel()
                                                            : std::nullopt) {
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        auto* check = new IconLabel(QStringLiteral("check_circle"), 20);
        check->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
        rowLayout->addWidget(check);
        rowLayout->addWidget(new ThemedLabel(l.format(l10n::key::quickSetupBackupFolderChosen, *label)), 1);
        auto* cont =
            new PrimaryButton(l.text(l10n::key::continueAction), m_busy ? std::function<void()>() : m_next);
        cont->setObjectName(QStringLiteral("backupContinue"));
        main = cont;
        auto* change =
            textButton(l.text(l10n::key::quickSetupBackupChangeFolder), QStringLiteral("backupChangeFolder"));
        change->setEnabled(!m_busy);
        connect(change, &QPushButton::clicked, this,
                [this] { m_tasks.start(chooseFolder(), "choosing the backup folder"); });
        views << row << cont << change;
    } else {
        auto* choose = new PrimaryButton(
            l.text(l10n::key::autoBackupChooseFolderButton),
            m_busy ? std::function<void()>()
                   : [this] { m_tasks.start(chooseFolder(), "choosing the backup folder"); },
            QStringLiteral("create_new_folder"));
        choose->setObjectName(QStringLiteral("backupChooseFolder"));
        choose->setLoading(m_busy);
        main = choose;
        auto* keep = textButton(l.text(l10n::key::backupKeepOnDevice), QStringLiteral("backupKeepOnDevice"));
        keep->setEnabled(!m_busy);
        connect(keep, &QPushButton::clicked, this,
                [this] { m_tasks.start(keepOnDevice(), "keeping backups on this device"); });
        views << choose << keep;
    }
    m_body = new SetupStepLayout(QStringLiteral("backup"), l.text(l10n::key::quickSetupBackupTitle),
                                 QString(), l.text(l10n::key::quickSetupBackupBody), views);
    m_column->addWidget(m_body);
    // The filled button is what the step is for: it holds the keys, so Enter presses it.
    setFocusProxy(main);
    // Takes the focus if the old body had it, or if nothing or the step itself has it now. A
    // rebuild that ends a wait must not pull the keys from another control in the window.
    if (main && isVisible() && (hadKeys || !window()->focusWidget() || window()->focusWidget() == this)) {
        main->setFocus(Qt::TabFocusReason);
    }
}

// ---- BiometricStep ----

BiometricStep::BiometricStep(SignInServices services, std::function<void()> next,
                             std::optional<QString> masterPassword, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_next(std::move(next)),
      m_password(std::move(masterPassword))
{
    setObjectName(QStringLiteral("biometricStep"));
    const AppLocalizations l = AppLocalizations::of(this);
    BiometricService* biometrics = m_services.biometrics;
    const BiometricKind kind = biometrics ? biometrics->kind() : BiometricKind::generic;
    const QString label = biometricLabel(kind, l);
    QList<QWidget*> views;
    // With biometrics already on there is just Continue. The field, the notice and the enable
    // button are not made in this case, which is why refresh() tests each for null.
    if (biometrics && biometrics->isEnabled()) {
        views << new ThemedLabel(l.format(l10n::key::quickSetupBiometricOn, label));
        views << new PrimaryButton(l.text(l10n::key::continueAction), m_next);
    } else {
        if (!m_password) {
            views << new ThemedLabel(l.format(l10n::key::quickSetupBiometricPasswordHint, label));
            m_field = makeAuthField(QStringLiteral("biometricPassword"), l.text(l10n::key::masterPassword),
                                    QStringLiteral("lock_outline"), false);
            m_field->setEchoMode(QLineEdit::Password);
            connect(m_field, &QLineEdit::returnPressed, this,
                    [this] { m_tasks.start(enable(), "turning biometrics on"); });
            m_notice = new SignInNotice;
            views << m_field << m_notice;
        }
        m_enable = new PrimaryButton(l.format(l10n::key::quickSetupBiometricEnable, label), {},
                                     kind == BiometricKind::faceId || kind == BiometricKind::faceUnlock
                                         ? QStringLiteral("face")
                                         : QStringLiteral("fingerprint"));
        auto* notNowButton = textButton(l.text(l10n::key::notNow), QStringLiteral("biometricNotNow"));
        connect(notNowButton, &QPushButton::clicked, this,
                [this] { m_tasks.start(notNow(), "declining biometrics"); });
        views << m_enable << notNowButton;
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new SetupStepLayout(
        kind == BiometricKind::faceId || kind == BiometricKind::faceUnlock ? QStringLiteral("face")
                                                                           : QStringLiteral("fingerprint"),
        l.format(l10n::key::unlockWith, label), l.text(l10n::key::quickSetupOptional),
        l.format(l10n::key::quickSetupBiometricBody, l.text(l10n::key::appTitle), label), views));
    refresh();
}

BiometricStep::~BiometricStep()
{
    // The field is a child widget and is deleted after this body has run, so it can still be
    // emptied here. The password passed in is wiped separately.
    if (m_field) {
        m_field->clear();
    }
    secureWipe(m_password);
}

QCoro::Task<> BiometricStep::enable()
{
    // The Return key in the field comes here without asking the button, so a running attempt and a
    // back-off have to be tested here as well.
    if (m_backoffEnd || m_busy || !m_services.biometrics) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const AppLocalizations l = AppLocalizations::of(this);
    m_busy = true;
    m_error.reset();
    refresh();
    try {
        // Gets a value in one of two ways: the password was passed to the step and is used as it
        // stands, or the typed one was verified. An empty field or a wrong password leaves it
        // empty and sets m_error, which the refresh() at the end shows.
        std::optional<QString> password = m_password;
        if (!password) {
            const QString typed = m_field ? m_field->text() : QString();
            if (typed.isEmpty()) {
                m_error = l.text(l10n::key::passwordRequired);
            } else if (!co_await m_services.auth->verifyPassword(typed)) {
                if (alive) {
                    m_error = wrongPasswordMessage(l);
                }
            } else {
                password = typed;
            }
        }
        if (alive && password) {
            BiometricService* biometrics = m_services.biometrics;
            const QString reason = l.text(l10n::key::biometricReasonEnable);
            // The lambda below gets copies and the plain service pointer, not the step, so it does
            // not depend on the step still being there.
            const QString pw = *password;
            const bool on = m_services.autoLock
                                ? co_await m_services.autoLock->withPrivacyScreenSuppressed<bool>(
                                      [biometrics, pw, reason]() { return biometrics->enable(pw, reason); })
                                : co_await biometrics->enable(pw, reason);
            if (!alive) {
                co_return;
            }
            // The prompt is recorded before the step moves on. When turning biometrics on fails,
            // nothing is recorded; the user stays here and can try again or decline.
            if (on) {
                co_await markPrompted();
                if (alive && m_next) {
                    m_next();
                }
            } else {
                AppSnackBar::showError(this, l.format(l10n::key::quickSetupBiometricFailed,
                                                      biometricLabel(biometrics->kind(), l)));
            }
        }
    } catch (const std::exception&) {
        if (alive) {
            // current_exception() has to be called inside the handler. An end time it yields is
            // kept in m_backoffEnd, which blocks further tries until the notice's callback clears
            // it.
            m_backoffEnd = unlockThrottleRetryAt(std::current_exception());
            m_error.reset();
        }
    }
    if (alive) {
        m_busy = false;
        refresh();
    }
}

QCoro::Task<> BiometricStep::notNow()
{
    const auto alive = m_tasks.guard();
    // markPrompted() catches its own errors, so a failed write does not keep the user from going
    // on.
    co_await markPrompted();
    if (alive && m_next) {
        m_next();
    }
}

QCoro::Task<> BiometricStep::markPrompted()
{
    // Nothing of the step is used after the wait, so no guard is taken here; the callers test
    // their own before they go on.
    try {
        if (m_services.settings) {
            co_await m_services.settings->save(setting::biometricPrompted, true);
        }
    } catch (const std::exception& error) {
        qCWarning(lcSetupSteps).noquote()
            << "BiometricStep: could not record prompt: " + QString::fromUtf8(error.what());
    }
}

void BiometricStep::refresh()
{
    if (m_field) {
        m_field->setEnabled(!m_busy);
    }
    if (m_notice) {
        // The notice gets the end of the back-off and the error together. Its callback clears the
        // back-off and refreshes, which gives the enable button its handler back.
        m_notice->show(m_backoffEnd, std::nullopt, m_error,
                       [this] {
                           m_backoffEnd.reset();
                           refresh();
                       },
                       {});
    }
    if (m_enable) {
        m_enable->setLoading(m_busy);
        m_enable->setOnPressed(m_busy || m_backoffEnd ? std::function<void()>() : [this] {
            m_tasks.start(enable(), "turning biometrics on");
        });
    }
}

// ---- SetupDoneStep ----

SetupDoneStep::SetupDoneStep(std::function<void()> next, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("setupDoneStep"));
    const AppLocalizations l = AppLocalizations::of(this);
    auto* box = new QFrame;
    box->setProperty("houseRole", QStringLiteral("card"));
    auto* boxColumn = new QVBoxLayout(box);
    // Each row holds an icon name, then the text keys of its title and its description. The rows
    // just inform and have no controls; a further entry would add a row without other changes.
    const std::pair<const char*, std::pair<std::string_view, std::string_view>> rows[] = {
        {"palette", {l10n::key::quickSetupDoneTheme, l10n::key::quickSetupDoneThemeDesc}},
        {"language", {l10n::key::language, l10n::key::quickSetupDoneLanguageDesc}},
        {"border_style", {l10n::key::quickSetupDoneLookAndFeel, l10n::key::quickSetupDoneLookAndFeelDesc}},
    };
    for (const auto& [icon, texts] : rows) {
        auto* row = new QHBoxLayout;
        auto* iconView = new IconLabel(QString::fromLatin1(icon), 24);
        iconView->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
        row->addWidget(iconView, 0, Qt::AlignTop);
        auto* textColumn = new QVBoxLayout;
        textColumn->addWidget(new ThemedLabel(l.text(texts.first), TextRole::titleSmall, {}, 600));
        auto* desc = new ThemedLabel(l.text(texts.second), TextRole::bodySmall);
        desc->setWordWrap(true);
        textColumn->addWidget(desc);
        row->addLayout(textColumn, 1);
        boxColumn->addLayout(row);
    }
    // next is moved into the button, which owns it from here on; the step keeps no copy.
    auto* go = new PrimaryButton(l.text(l10n::key::quickSetupDoneButton), std::move(next),
                                 QStringLiteral("arrow_forward"), false);
    go->setObjectName(QStringLiteral("setupDoneButton"));
    // The step's one control: it takes the keys when the step shows, so Enter goes on to the vault.
    setFocusProxy(go);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new SetupStepLayout(QStringLiteral("check_circle"),
                                          l.text(l10n::key::quickSetupDoneTitle), QString(),
                                          l.text(l10n::key::quickSetupDoneBody), {box, go}));
}

} // namespace quorvan
