/*
 * Builds two full-window screens that paint the theme's window background: one that demands an
 * update and one that covers the content for privacy. The upgrade screen keeps its versions and
 * the progress of opening the update in members, and refresh() turns them into what the widgets
 * show. Setters, theme changes and the update task change state first and then call refresh(), so
 * new state should follow the same path.
 */
#include "widgets/window/upgrade_required_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/app_update_service.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/theme_manager.h"
#include "widgets/window/brand_splash.h"

#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quorvan {

namespace {

QString t(std::string_view key)
{
    return AppLocalizations::current().text(key);
}

// An empty `color` or `weight` is passed on as given; word wrap lets long translations fit the
// column.
ThemedLabel* centred(const QString& text, TextRole role, ThemeColor color = {},
                     std::optional<int> weight = {})
{
    auto* label = new ThemedLabel(text, role, std::move(color), weight);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

} // namespace

UpgradeRequiredScreen::UpgradeRequiredScreen(std::optional<QString> minVersion, AppUpdateService* updates,
                                             QWidget* parent)
    : QWidget(parent), m_updates(updates), m_minVersion(std::move(minVersion))
{
    setObjectName(QStringLiteral("upgradeRequiredScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    // The body grows to the viewport's height, so the stretches above and below centre the column;
    // when the window is too low for the content, it scrolls instead.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(32, 32, 32, 32);
    bodyLayout->addStretch(1);
    auto* column = new QWidget;
    column->setMaximumWidth(420);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_logo = new QLabel;
    m_logo->setFixedSize(100, 100);
    layout->addWidget(m_logo, 0, Qt::AlignHCenter);
    layout->addSpacing(24);
    layout->addWidget(centred(t(l10n::key::upgradeRequiredTitle), TextRole::headlineSmall, {}, 700));
    layout->addSpacing(12);
    layout->addWidget(centred(t(l10n::key::upgradeRequiredMessage), TextRole::bodyMedium));
    m_versionLine = centred(QString(), TextRole::bodySmall);
    m_versionLine->setObjectName(QStringLiteral("minVersionLine"));
    layout->addSpacing(8);
    layout->addWidget(m_versionLine);
    layout->addSpacing(24);
    m_button = new PrimaryButton(
        t(l10n::key::upgradeRequiredUpdate), [this] { openUpdate(); }, QStringLiteral("system_update"), true);
    m_button->setMaxLines(1);
    m_button->setObjectName(QStringLiteral("upgradeButton"));
    layout->addWidget(m_button);
    m_failureLine = centred(t(l10n::key::upgradeRequiredOpenFailed), TextRole::bodySmall,
                            [](const AppTheme& th) { return th.scheme.error; });
    m_failureLine->setObjectName(QStringLiteral("openFailedLine"));
    layout->addSpacing(12);
    layout->addWidget(m_failureLine);
    bodyLayout->addWidget(column, 0, Qt::AlignHCenter);
    bodyLayout->addStretch(1);
    scroll->setWidget(body);
    outer->addWidget(scroll);
    // The logo's corner radius comes from the current appearance, so a theme change needs the
    // pixmap rendered again.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &UpgradeRequiredScreen::refresh);
    // Has to stay after the widgets are created, because setInstalledVersion() calls refresh(),
    // which uses the logo, both lines and the button. Without a service no installed version is
    // set here, and the version line stays hidden until setInstalledVersion() supplies one.
    if (m_updates) {
        setInstalledVersion(m_updates->installedVersion());
    }
    refresh();
}

void UpgradeRequiredScreen::setMinVersion(std::optional<QString> minVersion)
{
    m_minVersion = std::move(minVersion);
    refresh();
}

void UpgradeRequiredScreen::setInstalledVersion(std::optional<QString> version)
{
    m_installedVersion = std::move(version);
    refresh();
}

QString UpgradeRequiredScreen::minVersionText() const
{
    // isVisibleTo(this) asks whether the line would show if this screen did, so the answer is
    // right even before the screen itself is on display. A hidden line gives an empty string,
    // since its label may still hold an older text.
    return m_versionLine->isVisibleTo(this) ? m_versionLine->text() : QString();
}

void UpgradeRequiredScreen::refresh()
{
    m_logo->setPixmap(appLogo(100, currentAppearance().cornerRadius(), devicePixelRatioF()));
    // The sentence names both versions, so it appears only when both are known; a minimum version
    // alone shows nothing.
    const bool showVersions = m_minVersion && m_installedVersion;
    m_versionLine->setVisible(showVersions);
    if (showVersions) {
        m_versionLine->setText(AppLocalizations::current().format(l10n::key::upgradeRequiredMinVersion,
                                                                  *m_minVersion, *m_installedVersion));
    }
    m_failureLine->setVisible(m_openFailed);
    m_button->setLoading(m_opening);
    update();
}

void UpgradeRequiredScreen::openUpdate()
{
    // One attempt at a time: a click while the update is being opened is ignored. A new attempt
    // also clears the failure line left by the previous one.
    if (m_opening) {
        return;
    }
    m_opening = true;
    m_openFailed = false;
    refresh();
    m_tasks.start(
        [](UpgradeRequiredScreen* s, TaskGuard alive) -> QCoro::Task<> {
            // Without a service the attempt counts as failed, so the user sees the failure line
            // instead of a button that does nothing.
            const bool opened = s->m_updates ? co_await s->m_updates->openUpdate() : false;
            // The screen may be destroyed while the call is pending; `s` must not be touched until
            // the guard has been tested.
            if (alive) {
                s->m_opening = false;
                s->m_openFailed = !opened;
                s->refresh();
            }
        }(this, m_tasks.guard()),
        "opening the update");
}

void UpgradeRequiredScreen::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), currentTheme().windowBackground);
}

PrivacyScreen::PrivacyScreen(const QString& message, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("privacyScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* logo = new QLabel;
    logo->setPixmap(appLogo(100, currentAppearance().cornerRadius(), devicePixelRatioF()));
    layout->addWidget(logo, 0, Qt::AlignHCenter);
    layout->addWidget(centred(t(l10n::key::privacyScreenTagline), TextRole::headlineSmall, {}, 700));
    if (!message.isEmpty()) {
        layout->addWidget(centred(message, TextRole::bodyMedium));
    }
    layout->addStretch(1);
}

void PrivacyScreen::paintEvent(QPaintEvent*)
{
    // The colour is looked up at each paint, so any repaint uses the theme current at that moment.
    QPainter(this).fillRect(rect(), currentTheme().windowBackground);
}

} // namespace quorvan
