/*
 * Assembles the main screen and keeps its parts in step with the home view model. The constructor
 * creates the bars, rail, item list, detail pane and section host once; after that rebuild()
 * shows, hides and refills them for the current width, section and selection. User actions mostly
 * change the view model, whose changed signal leads back to rebuild(). The detail pane, section
 * view and bottom bar are replaced only when a stored key differs, so frequent signals do not
 * discard live views. Coroutines run through m_tasks and test a guard after suspending, as the
 * screen may be gone by then.
 */
#include "widgets/home/home_screen.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "services/app/auth_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/home_sources.h"
#include "viewmodels/home_view_model.h"
#include "widgets/account/lock_logout_button.h"
#include "widgets/home/desktop_status_bar.h"
#include "widgets/home/home_navigation.h"
#include "widgets/home/status_panels.h"
#include "widgets/kit/action_bottom_bar.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/loading_overlay.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/retire_view.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/tab_chain.h"
#include "widgets/kit/themed_label.h"
#include "widgets/menus/app_action_shortcuts.h"
#include "widgets/menus/app_actions.h"
#include "widgets/menus/app_menus.h"
#include "widgets/menus/command_palette.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace {

Q_LOGGING_CATEGORY(lcHomeScreen, "quorvan.homescreen")

inline constexpr const char* kDefaultVaultTitle = "My Vault";

// A one pixel divider in the primary colour at 20 percent. The name is written with alpha, as the
// style sheet would otherwise get the solid colour.
QWidget* verticalRule()
{
    auto* rule = new QWidget;
    rule->setFixedWidth(1);
    styleWithTheme(rule, [](const AppTheme& t) {
        QColor c = t.scheme.primary;
        c.setAlphaF(0.2f);
        return QStringLiteral("background:%1;").arg(c.name(QColor::HexArgb));
    });
    return rule;
}

QToolButton* iconButton(const QString& icon, const QString& tooltip)
{
    auto* b = new QToolButton;
    b->setAutoRaise(true);
    b->setIcon(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    setScaledIconSize(b, 24);
    b->setToolTip(plainToolTip(tooltip));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Locks with its main part; its menu signs out through the window's sign-out target.
QWidget* lockLogoutButton(AuthService* service, const AppActionTargets& targets, std::function<void()> before)
{
    // The weak pointer turns a click into a no-op if the service has been destroyed. The targets
    // are captured by reference, so they have to outlive the button.
    QPointer<AuthService> auth(service);
    return new LockLogoutButton(
        [auth] {
            if (auth) {
                auth->lock();
            }
        },
        [&targets](QWidget* context) {
            if (targets.logOut) {
                // The sign-out outlives this screen, so it runs on its own rather than in the screen's scope.
                static_cast<void>(targets.logOut(context));
            }
        },
        std::move(before));
}

QWidget* barWidget(const QString& name)
{
    auto* bar = new QWidget;
    // The object name doubles as the style selector below. It limits the background to the bar
    // itself and keeps it off the buttons and labels inside.
    bar->setObjectName(name);
    // 56 high, or as high as its title needs where the script's letters reach further (Nastaliq).
    setScaledMinimumHeight(bar, 56);
    bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    bar->setAttribute(Qt::WA_StyledBackground);
    styleWithTheme(bar, [name](const AppTheme& t) {
        return QStringLiteral("#%1{background:%2;}").arg(name, t.scheme.surface.name());
    });
    return bar;
}

// Returns an empty string for section 0, because the items page is titled with the vault's name
// instead; rebuild() makes that choice.
QString sectionTitle(int section, const AppLocalizations& l10n)
{
    using namespace l10n::key;
    switch (section) {
    case 1:
        return l10n.text(notes);
    case 2:
        return l10n.text(tasks);
    case 3:
        return l10n.text(otpCodes);
    case 4:
        return l10n.text(support);
    case 5:
        return l10n.text(settings);
    case 6:
        return l10n.text(localSync);
    default:
        return {};
    }
}

// The table is indexed by section number, so its order must follow those numbers. Values outside 0
// to 6 are clamped to the nearest end.
QString sectionIcon(int section)
{
    static const char* icons[] = {"home",     "note", "check_circle_outline", "security", "support_agent",
                                  "settings", "sync"};
    return QString::fromLatin1(icons[std::clamp(section, 0, 6)]);
}

// Shown for a section or detail whose view is not plugged in.
QWidget* placeholder(const QString& icon, const QString& text)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->addStretch(1);
    auto* glyph = new IconLabel(icon, 64);
    glyph->setColor(QColor(Qt::gray));
    column->addWidget(glyph, 0, Qt::AlignHCenter);
    auto* label = new ThemedLabel(text, TextRole::bodyLarge,
                                  [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    column->addWidget(label);
    column->addStretch(1);
    return box;
}

// A plain summary of an item for the detail pane until the item screens plug in.
QWidget* itemSummary(const VaultItem& item, bool expanded, std::function<void()> toggle)
{
    const AppLocalizations l10n = AppLocalizations::current();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("itemSummary"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(24, 16, 24, 16);
    auto* top = new QHBoxLayout;
    top->addStretch(1);
    auto* toggleButton =
        iconButton(expanded ? QStringLiteral("close_fullscreen") : QStringLiteral("open_in_full"), {});
    toggleButton->setObjectName(QStringLiteral("detailToggle"));
    // The box is the context of the connection, so the callback cannot run after the summary is
    // destroyed.
    QObject::connect(toggleButton, &QToolButton::clicked, box, [toggle] { toggle(); });
    top->addWidget(toggleButton);
    column->addLayout(top);
    column->addStretch(1);
    auto* glyph = new IconLabel(getIconForItemType(item.itemType), 56);
    glyph->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    column->addWidget(glyph, 0, Qt::AlignHCenter);
    auto* name = new ThemedLabel(item.displayName(), TextRole::headlineSmall);
    name->setAlignment(Qt::AlignCenter);
    column->addWidget(name);
    auto* type = new ThemedLabel(getItemTypeDisplayName(item.itemType, l10n), TextRole::bodyMedium,
                                 [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    type->setAlignment(Qt::AlignCenter);
    column->addWidget(type);
    auto* modified =
        new ThemedLabel(FormatUtils::formatDateTime(FormatContext::current(),
                                                    QDateTime::fromMSecsSinceEpoch(item.lastModified)),
                        TextRole::bodySmall, [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    modified->setAlignment(Qt::AlignCenter);
    column->addWidget(modified);
    column->addSpacing(24);
    auto* fields = new QWidget;
    // fillSummary() finds this widget by its name and expects a form layout on it. The form starts
    // without rows, so the summary can be shown before anything is decrypted.
    fields->setObjectName(QStringLiteral("summaryFields"));
    fields->setMaximumWidth(520);
    new QFormLayout(fields);
    column->addWidget(fields, 0, Qt::AlignHCenter);
    column->addStretch(2);
    return box;
}

// Fills the summary's field rows once the payload is open; a locked vault leaves them empty.
QCoro::Task<void> fillSummary(QPointer<QWidget> summary, VaultItem item, ItemsRepository* items,
                              AuthService* auth)
{
    // The item and the weak pointer are taken by value, since the coroutine can outlive the call
    // that started it. Both services are raw pointers and have to stay alive until the decryption
    // has been started.
    const SecretKeyPtr key = auth->dataKey();
    if (!key) {
        co_return;
    }
    QList<FieldLine> lines;
    // A payload that cannot be decrypted or read leaves the summary with its name, type and date
    // and no field rows.
    try {
        const QByteArray payload = co_await items->decryptPayload(item, key);
        lines = itemFieldLines(payload, item.itemType, 50, AppLocalizations::current());
    } catch (const std::exception&) {
        co_return;
    }
    // The selection may have changed during decryption and the pane been replaced. The weak
    // pointer is then null and the result is dropped.
    if (!summary) {
        co_return;
    }
    auto* fields = summary->findChild<QWidget*>(QStringLiteral("summaryFields"));
    auto* form = fields ? qobject_cast<QFormLayout*>(fields->layout()) : nullptr;
    if (!form) {
        co_return;
    }
    form->setHorizontalSpacing(24);
    form->setVerticalSpacing(10);
    for (const FieldLine& line : lines) {
        auto* label = new ThemedLabel(line.label, TextRole::bodyMedium,
                                      [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        auto* value = new ThemedLabel(line.value, TextRole::bodyLarge);
        // Wrapping is switched on for values that already contain line breaks; other values stay
        // on one line.
        value->setWordWrap(line.value.contains(u'\n'));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(label, value);
    }
}

} // namespace

// Both limits belong to the narrower layout: 600 is mobile, 601 and 900 are tablet, 901 is
// desktop.
HomeLayout homeLayoutForWidth(int width)
{
    if (width > 900) {
        return HomeLayout::desktop;
    }
    return width > 600 ? HomeLayout::tablet : HomeLayout::mobile;
}

// The view model, item repository, lock service and settings are used directly here and have to
// exist. The session source and most hooks are optional and tested before use.
HomeScreen::HomeScreen(HomeScreenServices services, const AppActionTargets& actions, HomeScreenHooks hooks,
                       QWidget* parent)
    : QWidget(parent), m_s(services), m_actions(actions), m_hooks(std::move(hooks))
{
    setObjectName(QStringLiteral("homeScreen"));
    const AppLocalizations l10n = AppLocalizations::of(parent);
    HomeViewModel& vm = *m_s.home;
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    // Without this the layout would impose the children's combined minimum size on the screen,
    // including parts that a narrower layout is about to hide.
    root->setSizeConstraint(QLayout::SetNoConstraint);

    // Gets a function instead of a finished list, so the actions are built from the state at the
    // time they are needed.
    m_shortcuts = new AppActionShortcuts(
        this, [this] { return appActions(); }, m_actions, this);
    if (m_hooks.embedMenuBar) {
        m_menuBar = new DesktopMenuBar(
            this, [this] { return appActions(); }, m_actions, [] { return AppMenuSettings{}; });
        root->addWidget(m_menuBar);
    }

    // Tablet and mobile top bar.
    m_topBar = barWidget(QStringLiteral("homeTopBar"));
    auto* top = new QHBoxLayout(m_topBar);
    top->setContentsMargins(4, 0, 8, 0);
    // A section shown as a whole page (phone width) leads with a way back to the items.
    m_backButton = iconButton(QStringLiteral("arrow_back"), l10n.text(l10n::key::back));
    m_backButton->setObjectName(QStringLiteral("sectionBackButton"));
    connect(m_backButton, &QToolButton::clicked, this, [this] { m_s.home->setNavigationIndex(0); });
    top->addWidget(m_backButton);
    m_drawerButton = iconButton(QStringLiteral("menu"), QString());
    connect(m_drawerButton, &QToolButton::clicked, this, [this] { m_tasks.start(openDrawer()); });
    top->addWidget(m_drawerButton);
    m_topTitle = new ThemedLabel(QString(), TextRole::titleMedium);
    m_topTitle->setAlignment(Qt::AlignCenter);
    top->addWidget(m_topTitle, 1);
    // This hook and the sync indicator hook are called again for the items page's bar. A widget
    // can sit in just one layout, so each call has to return a new one.
    if (m_hooks.headerButton) {
        top->addWidget(m_hooks.headerButton());
    }
    top->addWidget(m_hooks.syncIndicator ? m_hooks.syncIndicator() : new StatusButton);
    m_toolsButton = iconButton(QStringLiteral("build"), l10n.text(l10n::key::tools));
    m_toolsButton->setObjectName(QStringLiteral("toolsButton"));
    connect(m_toolsButton, &QToolButton::clicked, this, [this] { showToolsMenu(m_toolsButton); });
    top->addWidget(m_toolsButton);
    root->addWidget(m_topBar);

    auto* middle = new QHBoxLayout;
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(0);
    m_rail = new NavigationRail(this);
    connect(m_rail, &NavigationRail::navigate, this, [this](int s) { m_s.home->setNavigationIndex(s); });
    connect(m_rail, &NavigationRail::toolsRequested, this, &HomeScreen::showToolsMenu);
    // The empty callback means there is nothing to close before locking; the drawer passes one
    // that closes itself first.
    m_rail->setLockButton(lockLogoutButton(m_s.auth, m_actions, {}));
    middle->addWidget(m_rail);
    m_railRule = verticalRule();
    middle->addWidget(m_railRule);

    // The items page.
    m_itemsPage = new QWidget;
    m_itemsPage->setObjectName(QStringLiteral("itemsPage"));
    auto* page = new QVBoxLayout(m_itemsPage);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    m_itemsAppBar = barWidget(QStringLiteral("itemsAppBar"));
    auto* appBar = new QHBoxLayout(m_itemsAppBar);
    m_itemsAppTitle = new ThemedLabel(QString(), TextRole::titleMedium);
    m_itemsAppTitle->setAlignment(Qt::AlignCenter);
    appBar->addWidget(m_itemsAppTitle, 1);
    if (m_hooks.headerButton) {
        appBar->addWidget(m_hooks.headerButton());
    }
    appBar->addWidget(m_hooks.syncIndicator ? m_hooks.syncIndicator() : new StatusButton);
    page->addWidget(m_itemsAppBar);
    m_selectionBar = buildSelectionBar();
    page->addWidget(m_selectionBar);
    m_banner = buildBanner();
    page->addWidget(m_banner);
    if (m_hooks.backupBanner) {
        page->addWidget(m_hooks.backupBanner());
    }
    m_listHost = new QWidget;
    auto* listLayout = new QVBoxLayout(m_listHost);
    listLayout->setContentsMargins(0, 0, 0, 0);
    m_pane = new ItemsPane(vm, *m_s.items, *m_s.auth, *m_s.settings, m_hooks.pane, m_listHost);
    // With a page hook the item opens outside this screen and the selection is left alone.
    // Otherwise selecting it in the view model brings it into the detail pane through rebuild().
    connect(m_pane, &ItemsPane::openItemRequested, this, [this](const QString& id) {
        if (m_hooks.openItemPage) {
            m_hooks.openItemPage(id);
        } else {
            m_tasks.start(m_s.home->selectItem(id));
        }
    });
    listLayout->addWidget(m_pane);
    m_overlay = new LoadingOverlay(m_listHost);
    page->addWidget(m_listHost, 1);
    m_bottomBarHost = new QWidget;
    // A layout constructed with a parent installs itself there, so later code reaches it through
    // layout() and no member is kept.
    new QVBoxLayout(m_bottomBarHost);
    m_bottomBarHost->layout()->setContentsMargins(0, 0, 0, 0);
    page->addWidget(m_bottomBarHost);
    // The stretch factors share the width among the visible parts: list and detail split 1000 free
    // pixels into 400 and 600. Hidden widgets take no part, so a section shown alone gets all of
    // it.
    middle->addWidget(m_itemsPage, 2);

    m_detailRule = verticalRule();
    middle->addWidget(m_detailRule);
    m_detailHost = new QWidget;
    m_detailHost->setObjectName(QStringLiteral("detailPane"));
    new QVBoxLayout(m_detailHost);
    m_detailHost->layout()->setContentsMargins(0, 0, 0, 0);
    middle->addWidget(m_detailHost, 3);
    m_sectionHost = new QWidget;
    new QVBoxLayout(m_sectionHost);
    m_sectionHost->layout()->setContentsMargins(0, 0, 0, 0);
    middle->addWidget(m_sectionHost, 5);
    root->addLayout(middle, 1);

    m_statusBar = new DesktopStatusBar(
        {.onOpenCommandPalette = [this] { m_tasks.start(CommandPalette::show(this, appActions())); },
         .onSyncNow = [this] { m_tasks.start(refreshAndSync()); },
         .onOpenLocalSync = [this] { m_s.home->setNavigationIndex(6); },
         .onAppearance =
             [targets = &m_actions](QWidget* anchor) {
                 if (targets->showAppearancePanel) {
                     static_cast<void>(targets->showAppearancePanel(anchor));
                 }
             },
         .onLock = [this] { m_s.auth->lock(); },
         .backupSegment = m_hooks.statusBarBackup,
         .syncSegment = m_hooks.statusBarSync},
        this);
    root->addWidget(m_statusBar);

    // Qt calls slots in the order they were connected. The rebuild therefore comes first, and the
    // scroll to a new selection works on the page as rebuild() has left it.
    connect(&vm, &HomeViewModel::changed, this, &HomeScreen::rebuild);
    connect(&vm, &HomeViewModel::changed, this, &HomeScreen::onSelectionChanged);
    if (m_s.session) {
        connect(m_s.session, &AccountSessionSource::changed, this, &HomeScreen::rebuild);
    }
    // The keys do not record the theme. Clearing them makes rebuild() create the bottom bar and
    // detail pane again with the new colours instead of keeping the old ones.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] {
        m_bottomBarKey.clear();
        m_detailKey.clear();
        rebuild();
    });
    m_vaultTitle = QString::fromLatin1(kDefaultVaultTitle);
    // A QCoro task runs at once up to its first suspension, and this one ends in rebuild() and the
    // list pane. It must not be started before those widgets exist.
    m_tasks.start(loadVaultTitle(), "loading the vault title");
    if (m_s.settings) {
        // A title changed on the settings screen shows here at once.
        connect(m_s.settings, &SettingsStore::changed, this, [this](const QString& key) {
            // Before the settings are loaded a change is ignored here, as loadVaultTitle() reads
            // the title itself once they are ready.
            if (SettingsStore::names(key, setting::vaultTitle) && m_s.settings->isLoaded()) {
                m_vaultTitle = m_s.settings->get(setting::vaultTitle);
                rebuild();
            }
        });
    }
    refreshViewSettings();
    // Records the selection the screen starts with, so the first changed signal does not scroll to
    // it and disturb the scroll position restored by loadVaultTitle().
    m_lastSelectedItemId = vm.selectedItemId();
    rebuild();
    if (m_hooks.pairingListener) {
        m_hooks.pairingListener(this);
    }
}

HomeScreen::~HomeScreen()
{
    if (m_s.menuHost) {
        m_s.menuHost->detach(this);
    }
}

void HomeScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The flag is set before the call is queued, so a second show event in the meantime does not
    // queue the hook again.
    if (!m_shownOnce && m_hooks.onFirstShown) {
        m_shownOnce = true;
        // Deferred to the event loop so the hook runs after the show event has been handled. With
        // the screen as context, the call is dropped if the screen is destroyed first.
        QTimer::singleShot(0, this, [this] { m_hooks.onFirstShown(); });
    }
    // Unlike the hook above, this runs on each show, so a screen that was hidden and comes back
    // attaches again. The destructor makes the matching detach.
    if (m_s.menuHost) {
        QTimer::singleShot(0, this, [this] {
            if (m_s.menuHost) {
                m_s.menuHost->attach(this);
            }
        });
    }
}

// The default title is stored as fixed English text and translated only here, so it follows the
// interface language. A user who types exactly that title gets the translation as well.
QString HomeScreen::vaultTitle() const
{
    return m_vaultTitle == QLatin1String(kDefaultVaultTitle)
               ? AppLocalizations::of(this).text(l10n::key::myVault)
               : m_vaultTitle;
}

// Builds a fresh action list on each call. The callbacks carry a guard because menus, shortcuts or
// the palette may hold them for longer than the screen exists.
std::vector<AppAction> HomeScreen::appActions()
{
    const auto alive = m_tasks.guard();
    AppActionHost host;
    host.onSyncNow = [this, alive]() -> QCoro::Task<void> {
        if (alive) {
            co_await refreshAndSync();
        }
    };
    host.onNavigate = [this, alive](int section) {
        if (alive) {
            m_s.home->setNavigationIndex(section);
        }
    };
    host.onNewItem = [this, alive] {
        if (alive && m_hooks.pane.addItem) {
            m_hooks.pane.addItem();
        }
    };
    // The palette entry asks for a new action list, but only when it is run. Building the list
    // therefore does not call itself without end.
    host.onOpenPalette = [this, alive]() -> QCoro::Task<void> {
        if (alive) {
            co_await CommandPalette::show(this, appActions());
        }
    };
    host.onResetSettings = m_hooks.resetSettingsRequest;
    return buildAppActions(host, m_actions);
}

QCoro::Task<void> HomeScreen::loadVaultTitle()
{
    const auto alive = m_tasks.guard();
    co_await m_s.settings->ready();
    // The wait can outlast the screen, so the guard is checked before any member is used again.
    alive.check();
    m_vaultTitle = m_s.settings->get(setting::vaultTitle);
    rebuild();
    // Comes after the rebuild, so the position is restored on a list page that is already laid out
    // for the current state.
    co_await m_pane->restoreScrollPosition();
}

// Syncs first when a hook is given, then reloads the list. A failed sync is logged and the reload
// still happens, so local changes show up without a connection.
QCoro::Task<void> HomeScreen::refreshAndSync()
{
    const auto alive = m_tasks.guard();
    // Taken as a local so that the steps after the later waits go through the view model without
    // touching the screen.
    HomeViewModel* home = m_s.home;
    if (m_hooks.syncNow) {
        try {
            co_await m_hooks.syncNow();
        } catch (const std::exception& e) {
            qCWarning(lcHomeScreen).noquote() << "HomeScreen: sync failed: " + QString::fromUtf8(e.what());
        }
    }
    alive.check();
    co_await home->refresh(true);
    // A failure here is dropped on purpose: the items were already refreshed above, and only the
    // information about shared ones keeps its earlier state.
    try {
        co_await home->refreshSharedItemIds();
    } catch (const std::exception&) {
    }
}

void HomeScreen::showToolsMenu(QWidget* anchor)
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("toolsMenu"));
    // The menu is built for one use and destroys itself on closing, so nothing keeps a pointer to
    // it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto alive = m_tasks.guard();
    // The rail's mark is driven from two places: the open menu sets it while it is shown, and a
    // chosen tool sets it for as long as it runs. The second also applies when the menu was opened
    // from the top bar.
    fillToolsMenu(menu, this, appActions(), [this, alive](const AppAction& action) {
        if (!alive) {
            return;
        }
        m_rail->setToolsActive(true);
        // A tool outlives the screen if it must (a confirmed purge still runs); only the rail's
        // mark waits for the screen.
        m_tasks.start(
            [](HomeScreen* s, TaskGuard alive,
               std::function<QCoro::Task<void>(QWidget*)> r) -> QCoro::Task<> {
                // The lambda captures nothing and gets all it needs as parameters. Parameters are
                // copied into the coroutine's frame, whereas captures would live in the lambda
                // object, which is destroyed as soon as the task has been started.
                try {
                    co_await r(s);
                } catch (const std::exception& e) {
                    qCWarning(lcHomeScreen).noquote()
                        << "HomeScreen: tool failed: " + QString::fromUtf8(e.what());
                }
                // Reached after a failure too, so an exception does not leave the mark on. The
                // screen pointer is used only after the guard has confirmed it.
                if (alive) {
                    s->m_rail->setToolsActive(false);
                }
            }(this, alive, action.run),
            "run a tool");
    });
    const bool inRail = anchor == m_rail->toolsButton();
    if (inRail) {
        m_rail->setToolsActive(true);
        connect(menu, &QMenu::aboutToHide, this, [this] { m_rail->setToolsActive(false); });
        // The shift is measured from the button's top left corner. In the compact rail at scale 1
        // that corner is at (72 - 56) / 2 = 8, so the menu starts at 8 + 64 = 72, right at the
        // rail's edge.
        const QPoint shift = m_rail->isCompact() ? QPoint(64, -48) : QPoint(112, -72);
        popupInsideWindow(menu, anchor->mapToGlobal(QPoint(0, 0)) + shift, this);
    } else {
        popupInsideWindow(menu, anchor->mapToGlobal(QPoint(0, anchor->height())), this);
    }
}

// Runs once from the constructor. Parts that depend on the selection are kept in members and
// refreshed by rebuildSelectionBar(); the share and export buttons exist only where their hooks
// do.
QWidget* HomeScreen::buildSelectionBar()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    using namespace l10n::key;
    QWidget* bar = barWidget(QStringLiteral("selectionBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 0, 8, 0);
    auto* close = iconButton(QStringLiteral("close"), l10n.text(l10n::key::close));
    connect(close, &QToolButton::clicked, this, [this] { m_s.home->clearSelection(); });
    row->addWidget(close);
    m_selectionTitle = new QLabel;
    m_selectionTitle->setObjectName(QStringLiteral("selectionTitle"));
    m_selectionTitle->setTextFormat(Qt::PlainText);
    QFont bold = currentTheme().font(TextRole::titleMedium);
    bold.setBold(true);
    m_selectionTitle->setFont(bold);
    m_selectionTitle->setMinimumWidth(0);
    row->addWidget(m_selectionTitle, 1);
    m_selectAllButton = iconButton(QStringLiteral("select_all"), l10n.text(selectAll));
    m_selectAllButton->setObjectName(QStringLiteral("selectAllButton"));
    // The state is asked for at the time of the click, so the one button both selects everything
    // and clears the selection. Its icon and tooltip follow in rebuildSelectionBar().
    connect(m_selectAllButton, &QToolButton::clicked, this, [this] {
        if (m_s.home->areAllItemsSelected()) {
            m_s.home->clearSelection();
        } else {
            m_s.home->selectAll();
        }
    });
    row->addWidget(m_selectAllButton);
    if (m_hooks.shareItems) {
        auto* share = iconButton(QStringLiteral("share"), l10n.text(l10n::key::share));
        connect(share, &QToolButton::clicked, this,
                [this] { m_hooks.shareItems(m_s.home->selectedItemIds()); });
        row->addWidget(share);
    }
    m_duplicateButton = iconButton(QStringLiteral("content_copy"), l10n.text(duplicate));
    m_duplicateButton->setObjectName(QStringLiteral("duplicateButton"));
    connect(m_duplicateButton, &QToolButton::clicked, this, [this] { m_tasks.start(duplicateSelection()); });
    row->addWidget(m_duplicateButton);
    auto* remove = iconButton(QStringLiteral("delete"), l10n.text(l10n::key::delete_));
    remove->setObjectName(QStringLiteral("deleteButton"));
    connect(remove, &QToolButton::clicked, this, [this] { m_tasks.start(deleteSelection()); });
    row->addWidget(remove);
    if (m_hooks.exportItems) {
        auto* exportButton = iconButton(QStringLiteral("file_download"), l10n.text(exportToCsv));
        connect(exportButton, &QToolButton::clicked, this,
                [this] { m_hooks.exportItems(m_s.home->selectedItemIds()); });
        row->addWidget(exportButton);
    }
    return bar;
}

void HomeScreen::rebuildSelectionBar()
{
    HomeViewModel& vm = *m_s.home;
    const AppLocalizations l10n = AppLocalizations::of(this);
    const int n = int(vm.selectedItemIds().size());
    // A visible title squeezed to 80 pixels or less shows the bare number. While the title is
    // hidden its width says nothing about the room it will get, so the full text is used.
    const QString title = m_selectionTitle->width() > 80 || !m_selectionTitle->isVisible()
                              ? l10n.format(l10n::key::selectedCount, n)
                              : QString::number(n);
    m_selectionTitle->setText(FormatUtils::localizeDigits(title));
    const bool all = vm.areAllItemsSelected();
    m_selectAllButton->setIcon(materialIcon(all ? QStringLiteral("deselect") : QStringLiteral("select_all"),
                                            [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    m_selectAllButton->setToolTip(
        plainToolTip(l10n.text(all ? l10n::key::deselectAll : l10n::key::selectAll)));
    // One received item in the selection is enough to hide duplication for the whole selection.
    m_duplicateButton->setVisible(!vm.selectionContainsReceivedItem());
}

QCoro::Task<void> HomeScreen::deleteSelection()
{
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    // This count is for the question alone. The success message uses the number the deletion
    // returns, which may differ if the selection changed while the dialog was open.
    const int n = int(m_s.home->selectedItemIds().size());
    const auto ok = co_await ConfirmationDialog::show(this, l10n.text(l10n::key::deleteItems),
                                                      l10n.format(l10n::key::confirmDeleteItems, n),
                                                      l10n.text(l10n::key::delete_), true);
    alive.check();
    // Anything but an explicit yes ends here, so a dismissed dialog deletes nothing.
    if (ok != true) {
        co_return;
    }
    const int deleted = co_await m_s.home->deleteSelectedItems();
    alive.check();
    AppSnackBar::showSuccess(this, l10n.format(l10n::key::itemsDeleted, deleted));
}

QCoro::Task<void> HomeScreen::duplicateSelection()
{
    // Follows the same course as deleteSelection(): ask, check the guard, act, check the guard,
    // report. Each wait gets its own check because the screen is the parent of what comes next.
    const auto alive = m_tasks.guard();
    const AppLocalizations l10n = AppLocalizations::of(this);
    const int n = int(m_s.home->selectedItemIds().size());
    const auto ok = co_await ConfirmationDialog::show(this, l10n.text(l10n::key::duplicateItems),
                                                      l10n.format(l10n::key::confirmDuplicateItems, n),
                                                      l10n.text(l10n::key::duplicate));
    alive.check();
    if (ok != true) {
        co_return;
    }
    const int copies = co_await m_s.home->duplicateSelectedItems(false, l10n);
    alive.check();
    AppSnackBar::showSuccess(this, l10n.format(l10n::key::itemsDuplicated, copies));
}

// The whole band is a button with a second button inside it, and both lead to the same hook. A
// click on the inner one is handled there and does not reach the band, so the hook runs once.
QWidget* HomeScreen::buildBanner()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    const AppTheme& t = currentTheme();
    auto* band = new QPushButton;
    band->setObjectName(QStringLiteral("emailBanner"));
    band->setFlat(true);
    band->setCursor(Qt::PointingHandCursor);
    band->setStyleSheet(QStringLiteral("#emailBanner{background:%1;border:none;border-radius:0;}")
                            .arg(t.scheme.errorContainer.name()));
    auto* row = new QHBoxLayout(band);
    row->setContentsMargins(12, 6, 8, 6);
    auto* glyph = new IconLabel(QStringLiteral("mark_email_unread"), 20);
    glyph->setColor(t.scheme.error);
    row->addWidget(glyph);
    row->addWidget(new ThemedLabel(
                       l10n.text(l10n::key::checkYourEmail), TextRole::bodyMedium,
                       [](const AppTheme& th) { return th.scheme.onErrorContainer; }, 700),
                   1);
    auto* verify = new QPushButton(l10n.text(l10n::key::verifyNow));
    verify->setProperty("variant", "text");
    verify->setStyleSheet(QStringLiteral("color:%1;font-weight:bold;").arg(t.scheme.error.name()));
    row->addWidget(verify);
    auto go = [this] {
        if (m_hooks.onShowEmailVerification) {
            m_hooks.onShowEmailVerification();
        }
    };
    connect(verify, &QPushButton::clicked, this, go);
    connect(band, &QPushButton::clicked, this, go);
    setScaledMinimumHeight(band, 44);
    return band;
}

void HomeScreen::rebuildBottomBar()
{
    HomeViewModel& vm = *m_s.home;
    // The bar gives way to the selection bar during multi-selection. It is also left out for an
    // empty vault and where neither adding nor attaching is provided.
    const bool show = !vm.isMultiSelectionMode() && !vm.isVaultEmpty() &&
                      (m_hooks.pane.addItem || m_hooks.pane.attachFiles);
    const QString key = show ? QStringLiteral("bar") : QString();
    m_bottomBarHost->setVisible(show);
    // The key has two values, so the buttons are recreated when the bar appears or disappears, or
    // after a theme change has cleared the key. Other rebuilds stop here.
    if (key == m_bottomBarKey) {
        return;
    }
    m_bottomBarKey = key;
    QLayout* layout = m_bottomBarHost->layout();
    // takeAt() hands over the layout item but not its widget's lifetime, so both are deleted.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (!show) {
        return;
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    QList<ActionBarButton> buttons;
    if (m_hooks.pane.addItem) {
        ActionBarButton add;
        add.icon = QStringLiteral("add");
        add.label = l10n.text(l10n::key::addItem);
        add.onPressed = m_hooks.pane.addItem;
        buttons.append(add);
    }
    if (m_hooks.pane.attachFiles) {
        ActionBarButton attach;
        attach.icon = QStringLiteral("attach_file");
        attach.label = l10n.text(l10n::key::filesAttachForItemTooltip);
        attach.onPressed = m_hooks.pane.attachFiles;
        attach.iconOnly = true;
        buttons.append(attach);
    }
    layout->addWidget(new ActionBottomBar(buttons, nullptr, false, 0, 12, 100000));
}

void HomeScreen::rebuildDetail()
{
    HomeViewModel& vm = *m_s.home;
    const auto selected = vm.selectedItemId();
    std::optional<VaultItem> item;
    if (selected) {
        // The filtered list is searched first and the complete one after it, so an item stays in
        // the pane when a search or filter hides it from the list.
        for (const VaultItem& i : vm.filteredItems()) {
            if (i.id == *selected) {
                item = i;
                break;
            }
        }
        if (!item) {
            for (const VaultItem& i : vm.items()) {
                if (i.id == *selected) {
                    item = i;
                    break;
                }
            }
        }
    }
    const bool taskList = item && item->itemType == QLatin1String(kTaskListType);
    // The key holds everything that calls for a new pane: id, expanded flag, task list flag and
    // version. A collapsed ordinary item "a1" at version 3 gives "a1--3", and saving it as version
    // 4 changes the key. An id found in neither list uses version -1.
    const QString key = selected ? *selected + (m_detailExpanded ? u'E' : u'-') + (taskList ? u'T' : u'-') +
                                       QString::number(item ? item->version : -1)
                                 : QStringLiteral("none");
    if (key == m_detailKey) {
        return;
    }
    // Stored before the old view is retired and the new one built, so a nested call for the same
    // state returns early.
    m_detailKey = key;
    // The pane may be the one asking: a delete, a related item or the expand button of its own
    // clears or changes the selection from inside its click or coroutine.
    retireView(m_detail);
    const auto alive = m_tasks.guard();
    // The view may still hold this callback when the screen is gone, hence the guard. The flag is
    // read at the time of the click and not when the view is built.
    auto toggle = [this, alive] {
        if (alive) {
            setDetailExpanded(!m_detailExpanded);
        }
    };
    if (!selected) {
        m_detail = placeholder(QStringLiteral("touch_app"),
                               AppLocalizations::of(this).text(l10n::key::selectItemToViewDetails));
    } else if (m_hooks.detailView) {
        m_detail = m_hooks.detailView(*selected, taskList, m_detailExpanded, toggle);
    } else if (item) {
        m_detail = itemSummary(*item, m_detailExpanded, toggle);
        // The summary is complete enough to show at once. Decryption runs beside it, and if the
        // pane has been replaced by then the rows are discarded.
        m_tasks.start(fillSummary(m_detail, *item, m_s.items, m_s.auth), "filling the item summary");
    } else {
        m_detail = placeholder(QStringLiteral("touch_app"), QString());
    }
    m_detailHost->layout()->addWidget(m_detail);
}

void HomeScreen::rebuildSection()
{
    const int index = m_s.home->navigationIndex();
    const int section = (index >= 1 && index <= 6) ? index : 0;
    const bool embedded = m_layout != HomeLayout::mobile;
    // Combines section and embedding in one number: section 6 gives 13 when embedded and 12 on a
    // phone. Crossing the phone width therefore builds a new view, while changing between tablet
    // and desktop keeps it.
    const int key = section * 2 + (embedded ? 1 : 0);
    // Going back to the items leaves the section's view and key untouched. Returning to the same
    // section shows the view again with whatever state it had.
    if (section == 0 || key == m_shownSection) {
        return;
    }
    m_shownSection = key;
    // A section may be the one asking, as when it opens the sync section or an item.
    retireView(m_section);
    // A missing hook and a hook that returns null both lead to the placeholder.
    m_section = m_hooks.sectionView ? m_hooks.sectionView(section, embedded) : nullptr;
    if (!m_section) {
        m_section = placeholder(sectionIcon(section), sectionTitle(section, AppLocalizations::of(this)));
    }
    m_sectionHost->layout()->addWidget(m_section);
}

void HomeScreen::setDetailExpanded(bool expanded)
{
    m_detailExpanded = expanded;
    // The expanded flag is part of the detail key, so this also replaces the detail view with one
    // built for the new mode.
    rebuild();
}

// The border style and radius come from the current appearance and override what the hook returns
// in those two fields.
void HomeScreen::refreshViewSettings()
{
    ItemViewSettings settings = m_hooks.viewSettings ? m_hooks.viewSettings() : ItemViewSettings{};
    settings.borderStyle = currentAppearance().borderStyle;
    settings.borderRadius = currentAppearance().borderRadius;
    // Equal settings are not passed on, which spares the pane needless work.
    if (settings != m_pane->model()->settings()) {
        m_pane->setViewSettings(settings);
    }
}

// The changed signal covers far more than the selection, so the last id is compared first.
// Otherwise a sync or count update would pull the list back to the selected item while the user
// scrolls.
void HomeScreen::onSelectionChanged()
{
    const auto selected = m_s.home->selectedItemId();
    if (selected == m_lastSelectedItemId) {
        return;
    }
    m_lastSelectedItemId = selected;
    if (selected) {
        m_pane->scrollToItem(*selected);
    }
}

QCoro::Task<void> HomeScreen::openDrawer()
{
    auto* drawer = new AppDrawer(m_s.home->navigationIndex(), railCounts(), this);
    // The screen serves as parent only during construction, where the drawer looks up its
    // localisation through it. It is then released so that showDrawer() can place it.
    drawer->setParent(nullptr);
    const auto alive = m_tasks.guard();
    connect(drawer, &AppDrawer::navigate, drawer, [this, alive, drawer](int section) {
        // The drawer closes whether or not the screen still exists; only the change of section
        // depends on the guard.
        closeRoute(drawer);
        if (alive) {
            m_s.home->setNavigationIndex(section);
        }
    });
    // The drawer closes first, then locks or signs out.
    drawer->setLockButton(lockLogoutButton(m_s.auth, m_actions, [drawer] { closeRoute(drawer); }));
    co_await showDrawer(this, drawer);
}

// Moves the focus along the screen's own tab chain, and falls back to Qt's order when that chain
// cannot move it.
bool HomeScreen::focusNextPrevChild(bool next)
{
    return moveAlongTabChain(tabChain(this), next) || QWidget::focusNextPrevChild(next);
}

void HomeScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Most resize steps stay within one layout and are left to the Qt layouts. A full rebuild
    // happens only when a width limit is crossed.
    if (homeLayoutForWidth(width()) != m_layout) {
        rebuild();
    }
}

bool HomeScreen::detailPaneShown() const
{
    // isHidden() reports the widget's own flag and not whether it is on screen, so the answer is
    // right even before the window is shown.
    return !m_detailHost->isHidden();
}
bool HomeScreen::railShown() const
{
    return !m_rail->isHidden();
}
bool HomeScreen::statusBarShown() const
{
    return !m_statusBar->isHidden();
}
bool HomeScreen::selectionBarShown() const
{
    // The bar sits inside the items page, and hiding the page does not change the bar's own flag.
    // Both have to be tested.
    return !m_selectionBar->isHidden() && !m_itemsPage->isHidden();
}
bool HomeScreen::topBarShown() const
{
    return !m_topBar->isHidden() || (!m_itemsAppBar->isHidden() && !m_itemsPage->isHidden());
}
bool HomeScreen::toolsButtonShown() const
{
    return !m_topBar->isHidden() && !m_toolsButton->isHidden();
}
QString HomeScreen::topBarTitle() const
{
    return !m_topBar->isHidden() ? m_topTitle->text() : m_itemsAppTitle->text();
}

RailCounts HomeScreen::railCounts() const
{
    RailCounts counts;
    // Counts the whole vault and not the filtered list, so searching does not change the badge.
    counts.items = int(m_s.home->items().size());
    if (m_hooks.sectionCounts) {
        const SectionCounts c = m_hooks.sectionCounts();
        counts.notes = c.notes;
        counts.tasks = c.tasks;
        counts.otpCodes = c.otpCodes;
    }
    // Without a sync source the flag keeps its default and the sync icon stays at rest.
    if (LocalSyncSource* sync = m_s.home->syncSource()) {
        counts.syncing = sync->isSyncing();
    }
    return counts;
}

// Updates the rail's badges, spinner and selection without the cost of a full rebuild.
void HomeScreen::refreshSectionCounts()
{
    m_rail->setState(m_s.home->navigationIndex(), railCounts(), currentAppearance().roundedOnlyRadius());
}

// The one place that decides what is visible. It derives everything from the current width and
// view model and keeps hidden parts alive, so it can run any number of times and in any state.
void HomeScreen::rebuild()
{
    HomeViewModel& vm = *m_s.home;
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_layout = homeLayoutForWidth(width());
    const int index = vm.navigationIndex();
    const int section = (index >= 1 && index <= 6) ? index : 0;
    const bool multi = vm.isMultiSelectionMode();
    const bool mobile = m_layout == HomeLayout::mobile;
    const bool desktop = m_layout == HomeLayout::desktop;
    // The stored flag alone is not enough: a phone width or a missing selection suspends the
    // expanded view. The flag itself is kept, so widening the window brings the view back.
    const bool expanded = !mobile && m_detailExpanded && vm.selectedItemId().has_value();
    const bool itemsSection = section == 0 && !expanded;

    // On a phone a section other than the items is a whole page: it keeps the bar, with a way
    // back and the drawer.
    m_topBar->setVisible(!expanded && !multi && (m_layout == HomeLayout::tablet || mobile));
    m_topTitle->setText(section == 0 ? vaultTitle() : sectionTitle(section, l10n));
    m_backButton->setVisible(mobile && section != 0);
    // On a phone the tools button belongs to the items page alone. On a tablet it shows in every
    // section and is left out only on the items page of an empty vault.
    m_toolsButton->setVisible(mobile ? section == 0 : !(section == 0 && vm.isVaultEmpty()));
    m_drawerButton->setVisible(true);
    m_rail->setVisible(desktop && !expanded);
    m_railRule->setVisible(desktop && !expanded);
    // A hidden rail is not updated. It catches up because each change that reveals it passes
    // through here.
    if (desktop && !expanded) {
        refreshSectionCounts();
    }

    m_itemsPage->setVisible(itemsSection);
    m_itemsAppBar->setVisible(desktop && !multi);
    m_itemsAppTitle->setText(vaultTitle());
    m_selectionBar->setVisible(multi);
    if (multi) {
        rebuildSelectionBar();
    }
    // The banner needs a remote session and an address that is not reported as verified. Without a
    // session source it stays hidden.
    const bool banner =
        m_s.session && m_s.session->hasRemoteSession() && m_s.session->emailVerified() != true;
    m_banner->setVisible(banner);
    m_pane->setHideSelectionHighlight(mobile);
    m_pane->setSinglePane(mobile);
    rebuildBottomBar();

    // Narrow windows cover the whole page; wider ones only the list.
    m_overlay->setHost(mobile ? static_cast<QWidget*>(this) : m_listHost);
    const int processed = vm.bulkProcessed();
    const int total = vm.bulkTotal();
    // The progress text appears once a total is known, for example "3 / 10". A total of 0 passes
    // no text, so the overlay never reads "0 / 0".
    m_overlay->setState(vm.isBulkProcessing(), l10n.text(l10n::key::processing),
                        total >= 1 ? std::optional<QString>(QString::number(processed) +
                                                            QStringLiteral(" / ") + QString::number(total))
                                   : std::nullopt);

    // An expanded detail takes the page in any section. Beside the list it needs a wider layout
    // and at least one item, so an empty vault gets the full width for its list.
    const bool detail = expanded || (itemsSection && !mobile && !vm.items().isEmpty());
    m_detailRule->setVisible(detail && !expanded);
    m_detailHost->setVisible(detail);
    if (detail) {
        rebuildDetail();
    }
    // An expanded item also covers an open section, which comes back when the item is collapsed.
    m_sectionHost->setVisible(section != 0 && !expanded);
    // Can be called without a condition, as it returns at once for the items page and for a
    // section that is already built.
    rebuildSection();
    m_statusBar->setVisible(!mobile);
    m_statusBar->setItemCount(int(vm.items().size()));
}

} // namespace quorvan
