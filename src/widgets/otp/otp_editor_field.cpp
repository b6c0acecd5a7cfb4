/*
 * Edits an item's otp value through a set-up dialog rather than by typing. A click in the
 * read-only line, the set-up button or the first showing of an empty field runs openSetup(), which
 * awaits the opener with the current data. A chosen result replaces the parsed data and the stored
 * text together and is reported through the callbacks; no result leaves both as they were. The
 * line's text comes from shownText(), which masks the secret until it is revealed.
 */
#include "widgets/otp/otp_editor_field.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/totp_service.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/themed_label.h"
#include "widgets/otp/otp_setup_dialog.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>

namespace quorvan {

namespace {

QToolButton* fieldButton(const QString& icon)
{
    return iconToolButton(icon, QString(), 20, false);
}

} // namespace

OtpEditorField::OtpEditorField(const QString& value, const QString& label, Callbacks callbacks,
                               SetupOpener opener, QWidget* parent)
    : QWidget(parent), m_value(value), m_label(label), m_callbacks(std::move(callbacks)),
      m_opener(std::move(opener)), m_data(TotpService::parseFieldValue(value))
{
    setObjectName(QStringLiteral("otpEditorField"));
    // An empty opener is replaced here, so openSetup() can call m_opener without a check.
    if (!m_opener) {
        m_opener = [](QWidget* context, std::optional<OtpData> initial) {
            return OtpSetupDialog::show(context, std::move(initial));
        };
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_edit = new QLineEdit;
    m_edit->setReadOnly(true);
    m_edit->setFrame(false);
    setFieldHint(m_edit, l10n.format(l10n::key::tapToAdd, label));
    // The line is read-only but still receives mouse events; eventFilter() turns a click on it
    // into set-up.
    m_edit->installEventFilter(this);
    row->addWidget(m_edit, 1);
    m_reveal = fieldButton(QStringLiteral("visibility"));
    m_reveal->setObjectName(QStringLiteral("otpReveal"));
    connect(m_reveal, &QToolButton::clicked, this, [this] { setObscured(!m_obscured); });
    row->addWidget(m_reveal);
    m_scan = fieldButton(QStringLiteral("qr_code_scanner"));
    m_scan->setObjectName(QStringLiteral("otpSetup"));
    m_scan->setToolTip(plainToolTip(l10n.text(l10n::key::add)));
    connect(m_scan, &QToolButton::clicked, this, [this] { m_tasks.start(openSetup(), "OTP set-up"); });
    row->addWidget(m_scan);
    refresh();
}

QString OtpEditorField::shownText() const
{
    if (!m_data) {
        return QString();
    }
    // The mask is twelve bullets whatever the secret's length, so it does not give that length
    // away.
    return m_obscured ? QString(12, QChar(0x2022)) : m_data->secret;
}

void OtpEditorField::setObscured(bool obscured)
{
    m_obscured = obscured;
    refresh();
}

void OtpEditorField::refresh()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_edit->setText(shownText());
    m_reveal->setVisible(m_data.has_value());
    setRevealState(m_reveal, m_obscured);
}

void OtpEditorField::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The flag is set before the timer is started, so hiding and showing the field again does not
    // queue a second dialog.
    if (!m_autoOpened && m_value.isEmpty()) {
        m_autoOpened = true;
        // The zero timer lets the show event finish before the dialog opens. With this as its
        // context it is dropped if the field is destroyed, and the visibility test covers a field
        // hidden in the meantime.
        QTimer::singleShot(0, this, [this] {
            if (isVisible()) {
                m_tasks.start(openSetup(), "OTP set-up");
            }
        });
    }
}

bool OtpEditorField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_edit && event->type() == QEvent::MouseButtonRelease) {
        m_tasks.start(openSetup(), "OTP set-up");
        // The release is consumed here and does not reach the line edit.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

QCoro::Task<void> OtpEditorField::openSetup()
{
    // The guard is taken before the await, since the field may go away while the dialog is open,
    // and it is checked before any member is used again.
    const TaskGuard alive = m_tasks.guard();
    const std::optional<OtpData> chosen = co_await m_opener(this, m_data);
    alive.check();
    if (!chosen) {
        co_return;
    }
    // The field's own state is brought up to date before the callbacks run, so a handler that asks
    // for value() or data() gets the new one.
    m_data = chosen;
    m_value = chosen->toFieldValue();
    refresh();
    if (m_callbacks.onChanged) {
        m_callbacks.onChanged(m_value);
    }
    // The issuer, like the account name below, is passed on only when present and not empty, so
    // these handlers need not deal with an empty string.
    if (chosen->issuer && !chosen->issuer->isEmpty() && m_callbacks.onIssuerFound) {
        m_callbacks.onIssuerFound(*chosen->issuer);
    }
    if (chosen->accountName && !chosen->accountName->isEmpty() && m_callbacks.onAccountNameFound) {
        m_callbacks.onAccountNameFound(*chosen->accountName);
    }
}

} // namespace quorvan
