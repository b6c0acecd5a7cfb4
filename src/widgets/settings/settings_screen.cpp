#include "widgets/settings/settings_screen.h"

#include "database/models/setting_keys.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/l10n/localization_notifier.h"
#include "services/app/auth_service.h"
#include "services/app/auto_lock_service.h"
#include "services/app/biometric_service.h"
#include "services/app/clipboard_guard.h"
#include "services/app/session_manager.h"
#include "viewmodels/appearance.h"
#include "viewmodels/font_choices.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/kit/app_switch.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/themed_label.h"
#include "widgets/reminders/event_alert_options.h"
#include "widgets/settings/color_picker_dialog.h"
#include "widgets/settings/settings_account_flows.h"
#include "widgets/settings/settings_form_parts.h"
#include "widgets/settings/settings_labels.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QEnterEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace quorvan {

// ---------------------------------------------------------------- request holder and rules

void SettingsRequestHolder::publish(SettingsRequest request)
{
    m_request = std::move(request);
    Q_EMIT published();
}

std::optional<SettingsRequest> SettingsRequestHolder::take()
{
    auto request = std::move(m_request);
    m_request.reset();
    return request;
}

int settingsColumnCount(int areaWidth, QSize window)
{
    if (areaWidth > 1200) {
        return 3;
    }
    if (areaWidth > 800) {
        return 2;
    }
    return DeviceUtils::isWideButShort(window) ? 2 : 1;
}

std::vector<std::vector<int>> distributeSettingsSections(const std::vector<int>& tileCounts, int columns)
{
    columns = std::max(1, columns);
    std::vector<std::vector<int>> out(static_cast<size_t>(columns));
    std::vector<int> weights(static_cast<size_t>(columns), 0);
    for (int i = 0; i < int(tileCounts.size()); ++i) {
        const auto lightest = std::min_element(weights.begin(), weights.end());
        const auto column = size_t(lightest - weights.begin());
        out[column].push_back(i);
        weights[column] += tileCounts[size_t(i)] + 2;
    }
    return out;
}

bool settingsSearchMatches(const QString& query, const QString& word)
{
    return query.isEmpty() || word.toLower().contains(query.toLower());
}

// ---------------------------------------------------------------- tiles

struct SettingsScreen::Tile {
    enum class Trailing { none, chevron, pencil, swatch, toggle, openInNew };
    QString id;
    QString name;
    QString icon;
    std::optional<QColor> iconColor;
    QString title;
    QString subtitle;
    bool destructive = false;
    Trailing trailing = Trailing::chevron;
    bool toggleOn = false;
    bool toggleEnabled = true;
    QColor swatch;
    bool spinner = false;
    QStringList words;
    std::function<void()> onTap;
    bool storesAction = true;
    bool condition = true;
    struct Button {
        QString name;
        QString label;
        QString icon;
        bool bold = false;
        bool error = false;
        std::function<void()> onPressed;
    };
    std::vector<Button> buttons;
};

struct SettingsScreen::Section {
    QString key;
    QString title;
    std::vector<Tile> tiles;
};

namespace {

// One settings entry: icon, title and subtitle, an optional trailing part; hover highlight and
// a pointing hand while it has an action.
class SettingsTileView : public QWidget {
  public:
    SettingsTileView(std::function<void()> onTap, QWidget* parent = nullptr)
        : QWidget(parent), m_onTap(std::move(onTap))
    {
        setAttribute(Qt::WA_Hover);
        setCursor(m_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setFocusPolicy(m_onTap ? Qt::StrongFocus : Qt::NoFocus);
        // A Tab stop the eye can find: the ring shows on it as on a button.
        FocusRing::ringOnKeyboardFocus(this);
    }
    void tap()
    {
        if (m_onTap) {
            m_onTap();
        }
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!m_hover || !m_onTap) {
            return;
        }
        QColor hover = currentTheme().scheme.primary;
        hover.setAlphaF(0.08);
        QPainter p(this);
        p.fillRect(rect(), hover);
    }
    void enterEvent(QEnterEvent* e) override
    {
        m_hover = true;
        update();
        QWidget::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override
    {
        m_hover = false;
        update();
        QWidget::leaveEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
            tap();
        }
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
            tap();
            return;
        }
        QWidget::keyPressEvent(e);
    }

  private:
    std::function<void()> m_onTap;
    bool m_hover = false;
};

// A small square of the primary colour with a thin grey border.
class ColourSquare : public QWidget {
  public:
    explicit ColourSquare(QColor colour, QWidget* parent = nullptr) : QWidget(parent), m_colour(colour)
    {
        setObjectName(QStringLiteral("settingsColourSwatch"));
        setFixedSize(24, 24);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(QPen(QColor(0x9E, 0x9E, 0x9E), 1));
        p.setBrush(m_colour);
        p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

  private:
    QColor m_colour;
};

// A section drawn as a card in the multi-column layout.
class SectionCard : public QFrame {
  public:
    using QFrame::QFrame;

  protected:
    void paintEvent(QPaintEvent*) override
    {
        const double r = currentAppearance().cornerRadius();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(currentTheme().cardColor);
        p.drawRoundedRect(QRectF(rect()), r, r);
    }
};

// The corner radius slider: 4 to 16 in steps of 4, applied while it moves.
class BorderRadiusDialog : public QWidget {
  public:
    BorderRadiusDialog(double radius, std::function<void(double)> onChanged, QWidget* parent = nullptr)
        : QWidget(parent), m_current(radius), m_onChanged(std::move(onChanged))
    {
        setObjectName(QStringLiteral("borderRadiusDialog"));
        const AppLocalizations l = AppLocalizations::of(this);
        auto* title = new QWidget;
        auto* row = new QHBoxLayout(title);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(new ThemedLabel(
                           l.text(l10n::key::borderRadius), TextRole::bodyLarge,
                           [](const AppTheme& t) { return t.scheme.onPrimary; }, 700),
                       1);
        auto* close = new QToolButton;
        close->setObjectName(QStringLiteral("borderRadiusClose"));
        close->setAutoRaise(true);
        close->setIcon(materialIcon(QStringLiteral("close"), currentTheme().scheme.onPrimary));
        close->setToolTip(plainToolTip(l.text(l10n::key::close)));
        connect(close, &QToolButton::clicked, this, [this] { closeRoute(this, true); });
        row->addWidget(close);
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        m_value = new ThemedLabel(QString(), TextRole::headlineLarge);
        m_value->setObjectName(QStringLiteral("borderRadiusValue"));
        m_value->setAlignment(Qt::AlignCenter);
        column->addWidget(m_value);
        m_slider = new QSlider(Qt::Horizontal);
        m_slider->setObjectName(QStringLiteral("borderRadiusSlider"));
        m_slider->setRange(1, 4); // 4, 8, 12, 16
        m_slider->setPageStep(1);
        m_slider->setTickPosition(QSlider::TicksBelow);
        m_slider->setValue(std::clamp(int(std::lround(radius / 4.0)), 1, 4));
        connect(m_slider, &QSlider::valueChanged, this, [this](int step) {
            m_current = step * 4.0;
            refresh();
            if (m_onChanged) {
                m_onChanged(m_current);
            }
        });
        column->addWidget(m_slider);
        auto* done = dialogButton(l.text(l10n::key::done), true);
        done->setObjectName(QStringLiteral("borderRadiusDone"));
        auto* dialog = new HeaderDialog(title, std::nullopt, content, QMargins(24, 20, 24, 8), {done});
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->addWidget(dialog);
        setMinimumWidth(320);
        refresh();
    }
    QSlider* slider() const { return m_slider; }

  private:
    void refresh()
    {
        const QString whole = FormatUtils::localizeInt(static_cast<long long>(std::trunc(m_current)));
        m_value->setText(whole);
        m_slider->setToolTip(whole);
    }

    double m_current;
    std::function<void(double)> m_onChanged;
    ThemedLabel* m_value = nullptr;
    QSlider* m_slider = nullptr;
};

} // namespace

// ---------------------------------------------------------------- SettingsScreen

SettingsScreen::SettingsScreen(SettingsScreenServices services, SettingsRequestHolder& requests,
                               bool embedded, std::function<void()> onShowEmailVerification, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_requests(requests), m_embedded(embedded),
      m_onShowEmailVerification(std::move(onShowEmailVerification))
{
    setObjectName(QStringLiteral("settingsScreen"));
    m_flows = new SettingsAccountFlows(m_s.account, m_onShowEmailVerification, this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Shown as a whole page (phone width), the main interface's top bar carries the title and
    // the drawer button: the page adds no second title of its own.
    auto* progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("settingsFontProgress"));
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedHeight(3);
    m_progress = progress;
    column->addWidget(m_progress);
    m_search = new SearchField(QString(), AppLocalizations::of(this).text(l10n::key::searchSettings));
    m_search->setObjectName(QStringLiteral("settingsSearch"));
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(16, 8, 16, 8);
    searchRow->addWidget(m_search);
    column->addLayout(searchRow);
    connect(m_search, &SearchField::changed, this, [this](const QString& text) {
        m_query = text;
        m_tileId.reset();
        rebuild();
    });
    m_scroll = transparentScrollArea(new QWidget);
    m_scroll->setObjectName(QStringLiteral("settingsSections"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(m_scroll, 1);

    const auto later = [this] { scheduleRebuild(); };
    if (m_s.settings) {
        connect(m_s.settings, &SettingsViewModel::changed, this, later);
    }
    if (m_s.account.auth) {
        connect(m_s.account.auth, &AuthService::changed, this, [this] {
            start(loadAccountInfo(), "reading the account");
            scheduleRebuild();
        });
    }
    if (m_s.account.session) {
        connect(m_s.account.session, &SessionManager::changed, this, later);
    }
    if (m_s.account.biometrics) {
        connect(m_s.account.biometrics, &BiometricService::changed, this, later);
    }
    if (m_s.account.clipboard) {
        connect(m_s.account.clipboard, &ClipboardGuard::changed, this, later);
    }
    if (m_s.backupNotifier) {
        connect(m_s.backupNotifier, SIGNAL(changed()), this, SLOT(scheduleRebuild()));
    }
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, later);
    connect(AppLocalizations::notifier(), &LocalizationNotifier::changed, this, [this] {
        m_search->setPlaceholderText(AppLocalizations::of(this).text(l10n::key::searchSettings));
        scheduleRebuild();
    });

    // A request made before this screen existed is taken now; later ones as they come.
    if (auto pending = m_requests.take()) {
        apply(*pending);
    } else {
        rebuild();
    }
    connect(&m_requests, &SettingsRequestHolder::published, this, &SettingsScreen::onRequest);
    start(loadAccountInfo(), "reading the account");
}

SettingsScreen::~SettingsScreen() = default;

void SettingsScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_searchFocused) {
        return;
    }
    m_searchFocused = true;
    // Settings are found by typing: once shown, the screen gives its search field the keys, unless
    // a tile it was opened for, or the dialog that tile opened, took them first.
    QTimer::singleShot(0, this, [this] {
        const Navigator* nav = Navigator::of(this);
        if (isVisible() && (!nav || nav->isTopmost(this)) && !isAncestorOf(window()->focusWidget())) {
            m_search->setFocus(Qt::OtherFocusReason);
        }
    });
}

void SettingsScreen::start(QCoro::Task<void> task, const char* what)
{
    m_tasks.start(std::move(task), what);
}

void SettingsScreen::onRequest()
{
    if (auto request = m_requests.take()) {
        apply(*request);
    }
}

void SettingsScreen::apply(const SettingsRequest& request)
{
    m_query = request.label.value_or(QString());
    m_tileId = request.tileId;
    m_search->setOwnerText(m_query);
    if (m_search->text() != m_query) {
        const QSignalBlocker block(m_search);
        m_search->setText(m_query);
    }
    rebuild();
    if (request.tileId && request.run) {
        const QString id = *request.tileId;
        // After the narrowed list is drawn, so the tile exists and has stored its action. The
        // timer's context is this screen: a screen gone before it fires runs nothing.
        QTimer::singleShot(0, this, [this, id] { runTile(id); });
    }
}

bool SettingsScreen::runTile(const QString& id)
{
    // Only a tile shown now runs: an action stored by an earlier build may no longer apply.
    if (!m_shownTileIds.contains(id)) {
        return false;
    }
    const auto action = m_tileActions.value(id);
    if (!action) {
        return false;
    }
    action();
    return true;
}

void SettingsScreen::setQuery(const QString& query)
{
    m_search->setText(query);
    m_query = query;
    m_tileId.reset();
    rebuild();
}

QStringList SettingsScreen::shownTiles() const
{
    QStringList names;
    if (!m_body) {
        return names;
    }
    for (const QWidget* w : m_body->findChildren<QWidget*>()) {
        if (w->property("settingsTile").toBool()) {
            names << w->objectName();
        }
    }
    return names;
}

QCoro::Task<void> SettingsScreen::loadAccountInfo()
{
    AuthService* auth = m_s.account.auth;
    if (!auth) {
        co_return;
    }
    const auto alive = m_tasks.renew("account");
    AccountInfo info;
    try {
        if (auth->isAuthenticated()) {
            info.email = co_await auth->getUserEmail();
            alive.check();
        }
        info.hasRecoveryKey = co_await auth->hasSavedRecoveryKit();
        alive.check();
        info.recoveryCreatedAt = co_await auth->getRecoveryKeyCreatedAt();
        alive.check();
        info.passwordChangedAt = co_await auth->getPasswordChangedAt();
        alive.check();
    } catch (const std::exception&) {
        // The tiles keep their defaults.
    }
    m_info = info;
    scheduleRebuild();
}

void SettingsScreen::scheduleRebuild()
{
    if (m_rebuildPending) {
        return;
    }
    m_rebuildPending = true;
    QTimer::singleShot(0, this, [this] {
        m_rebuildPending = false;
        rebuild();
    });
}

int SettingsScreen::columnArea() const
{
    // The whole width of the scroll area, whether or not its scroll bar shows: the bar comes and
    // goes with the number of columns, which must not in turn depend on it.
    return m_scroll->width() > 0 ? m_scroll->width() : width();
}

void SettingsScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int columns = settingsColumnCount(columnArea(), window()->size());
    const bool narrow = window()->width() <= 600;
    if (columns != m_columns || narrow != property("narrowWindow").toBool()) {
        scheduleRebuild();
    }
}

void SettingsScreen::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        scheduleRebuild();
    }
}

// ---------------------------------------------------------------- the table of sections

// What the rows read as the list is built.
struct SettingsScreen::Facts {
    SettingsScreen& screen;
    const AppLocalizations& l;
    SettingsViewModel* vm;
    SessionManager* session;
    BiometricService* bio;
    bool signedIn;
    bool remote;
};

// One row: what stays the same (names, icon, title, the search words, the trailing part) and how
// it is bound to the running application (its action, the parts that follow the state).
struct SettingsScreen::Row {
    using Action = std::function<std::function<void()>(SettingsScreen&)>;
    using Bind = void (*)(const Facts&, Tile&);
    const char* name;
    const char* id = "";
    const char* icon = "";
    std::string_view title;
    std::string_view subtitle = {};
    Tile::Trailing trailing = Tile::Trailing::chevron;
    bool destructive = false;
    std::vector<const char*> words = {};
    // Whether the title is a search word; texts of the catalogue the row answers to besides.
    bool titleIsWord = true;
    std::vector<std::string_view> wordTexts = {};
    Action action = {};
    Bind bind = nullptr;
};

struct SettingsScreen::SectionRows {
    const char* key;
    std::string_view title;
    std::vector<Row> rows;
    // Words every row of the section answers to, with the section's title.
    std::vector<const char*> sharedWords = {};
};

namespace {

const QColor kGreen(0x43A047);
const QColor kOrange(0xFB8C00);
const QColor kRed(0xE53935);
const QColor kGrey(0x9E9E9E);

QString when(const QDateTime& time)
{
    return FormatUtils::formatDateTime(FormatContext::current(), time.toLocalTime());
}

// What the view model holds for a setting; the setting's own default while there is none.
template <typename Value, typename Key>
Value held(const SettingsViewModel* vm, Value (SettingsViewModel::*get)() const, const Key& key)
{
    return vm ? (vm->*get)() : static_cast<Value>(key.defaultValue());
}

} // namespace

std::function<void()> SettingsScreen::starter(std::function<QCoro::Task<void>()> make, const char* what)
{
    return [this, alive = m_tasks.guard(), make = std::move(make), what] {
        if (alive) {
            start(make(), what);
        }
    };
}

// The sections of the table, one function each in the order the screen shows them, and the
// actions their rows take from the screen.
struct SettingsScreen::Table {
    using Hook = std::function<QCoro::Task<void>(QWidget*)> SettingsScreenServices::*;

    // Lists the options of a setting.
    static Row::Action choose(Choice setting, const char* what)
    {
        return [setting, what](SettingsScreen& s) {
            return s.starter([&s, setting] { return s.chooseSetting(setting); }, what);
        };
    }
    // Opens one of the screen's own dialogs.
    static Row::Action opens(QCoro::Task<void> (SettingsScreen::*open)(), const char* what)
    {
        return
            [open, what](SettingsScreen& s) { return s.starter([&s, open] { return (s.*open)(); }, what); };
    }
    // Runs a hook of the services; none while the hook is unset.
    static Row::Action hooked(Hook hook, const char* what)
    {
        return [hook, what](SettingsScreen& s) -> std::function<void()> {
            if (!(s.m_s.*hook)) {
                return {};
            }
            return s.starter([&s, hook] { return (s.m_s.*hook)(&s); }, what);
        };
    }
    // Runs an account action by key.
    static Row::Action byAccount(const char* key)
    {
        return [key](SettingsScreen& s) -> std::function<void()> {
            if (!s.m_s.accountAction) {
                return {};
            }
            return s.starter([&s, key] { return s.m_s.accountAction(&s, QString::fromLatin1(key)); }, key);
        };
    }
    // Opens one of the account service's pages.
    static Row::Action link(QString SignInServices::*url)
    {
        return [url](SettingsScreen& s) -> std::function<void()> {
            if (!s.m_s.openUrl) {
                return {};
            }
            return [open = s.m_s.openUrl, target = s.m_s.account.*url] { open(target); };
        };
    }
    // Runs a step of the account flows.
    static Row::Action flow(QCoro::Task<void> (SettingsAccountFlows::*step)(QWidget*), const char* what)
    {
        return [step, what](SettingsScreen& s) {
            return s.starter([&s, step] { return (s.m_flows->*step)(&s); }, what);
        };
    }

    static SectionRows accountSection();
    // The account tile: who is signed in and how the account stands, then its buttons.
    static void bindAccount(const Facts& f, Tile& a);
    static void accountButtons(const Facts& f, Tile& a);
    static SectionRows securitySection();
    static SectionRows appearanceSection();
    static SectionRows localizationSection();
    static SectionRows backupsSection();
    static SectionRows dataSection();
    static SectionRows privacySection();
    static SectionRows aboutSection();
};
const std::vector<SettingsScreen::SectionRows>& SettingsScreen::table()
{
    static const std::vector<SectionRows> sections{Table::accountSection(),    Table::securitySection(),
                                                   Table::appearanceSection(), Table::localizationSection(),
                                                   Table::backupsSection(),    Table::dataSection(),
                                                   Table::privacySection(),    Table::aboutSection()};
    return sections;
}

SettingsScreen::SectionRows SettingsScreen::Table::accountSection()
{
    using Trailing = Tile::Trailing;
    using namespace l10n::key;
    return {"account",
            account,
            {
                {.name = "account",
                 .id = "account",
                 .title = account,
                 .trailing = Trailing::none,
                 .words = {"account", "authentication", "login", "user", "logout", "sync", "cloud"},
                 .action = flow(&SettingsAccountFlows::accountTileTapped, "account"),
                 .bind = &Table::bindAccount},
                {.name = "changePassword",
                 .id = "password",
                 .icon = "password",
                 .title = changePassword,
                 .words = {"change", "password", "security"},
                 .action = byAccount("password"),
                 .bind =
                     [](const Facts& f, Tile& pw) {
                         pw.condition = f.signedIn;
                         const std::optional<QString> changed = f.session && f.session->passwordChangedAt()
                                                                    ? f.session->passwordChangedAt()
                                                                    : f.screen.m_info.passwordChangedAt;
                         const QDateTime parsed =
                             changed ? QDateTime::fromString(*changed, Qt::ISODateWithMs) : QDateTime();
                         pw.subtitle = parsed.isValid() ? f.l.format(lastChanged, when(parsed))
                                                        : f.l.text(updateMasterPassword);
                     }},
                {.name = "recoveryKey",
                 .id = "recovery",
                 .icon = "key",
                 .title = recoveryKey,
                 .words = {"recovery", "key", "backup"},
                 .bind =
                     [](const Facts& f, Tile& rk) {
                         const auto& info = f.screen.m_info;
                         if (info.hasRecoveryKey) {
                             rk.iconColor = kGreen;
                         }
                         rk.subtitle = !info.hasRecoveryKey ? f.l.text(notConfigured)
                                       : info.recoveryCreatedAt
                                           ? f.l.text(configured) + QStringLiteral(" • ") +
                                                 when(*info.recoveryCreatedAt)
                                           : f.l.text(configured);
                         SettingsScreen& s = f.screen;
                         const bool hasKey = info.hasRecoveryKey;
                         rk.onTap = s.starter([&s, hasKey] { return s.m_flows->recoveryKey(&s, hasKey); },
                                              "recovery key");
                     }},
                {.name = "clearDataOnDevice",
                 .id = "clear",
                 .icon = "delete_forever",
                 .title = clearDataOnDevice,
                 .subtitle = clearAllLocalData,
                 .destructive = true,
                 .words = {"clear", "data", "device"},
                 .action = byAccount("clear"),
                 .bind = [](const Facts& f, Tile& clear) { clear.condition = f.signedIn; }},
                {.name = "deleteAccount",
                 .icon = "delete",
                 .title = deleteAccount,
                 .subtitle = deleteAccountSubtitle,
                 .destructive = true,
                 .words = {"delete", "account"},
                 .action = byAccount("delete"),
                 .bind = [](const Facts& f, Tile& del) { del.condition = f.signedIn && f.remote; }},
            }};
}

void SettingsScreen::Table::bindAccount(const Facts& f, Tile& a)
{
    using namespace l10n::key;
    const auto& info = f.screen.m_info;
    if (f.signedIn && info.email && !info.email->isEmpty()) {
        a.title = *info.email;
    }
    if (f.vm && f.vm->passwordUpdateNeeded()) {
        a.subtitle = f.l.text(outOfSync);
        a.icon = QStringLiteral("sync_problem");
        a.iconColor = kRed;
    } else if (!f.signedIn) {
        a.subtitle = f.l.text(accountNotLoggedIn);
        a.icon = QStringLiteral("account_circle");
    } else if (!f.remote) {
        a.subtitle = f.l.text(accountLocalOnly);
        a.icon = QStringLiteral("cloud_off");
        a.iconColor = kOrange;
    } else {
        const bool verified = f.session->emailVerified();
        const QString state = f.l.text(verified ? verifiedStatus : unverifiedStatus);
        if (f.session->isServerReachable()) {
            a.subtitle = f.l.text(accountConnected) + QStringLiteral(" • ") + state;
            a.icon = verified ? QStringLiteral("cloud_done") : QStringLiteral("cloud_queue");
            a.iconColor = verified ? kGreen : kOrange;
        } else {
            a.subtitle = f.l.text(offline) + QStringLiteral(" • ") + state;
            a.icon = QStringLiteral("cloud_off");
            a.iconColor = kGrey;
        }
    }
    if (f.signedIn) {
        accountButtons(f, a);
    }
}

void SettingsScreen::Table::accountButtons(const Facts& f, Tile& a)
{
    using namespace l10n::key;
    SettingsScreen& s = f.screen;
    if (f.remote && !f.session->emailVerified()) {
        a.buttons.push_back({QStringLiteral("settingsVerifyNow"), f.l.text(verifyNow), QStringLiteral("mail"),
                             true, false, [&s, alive = s.m_tasks.guard()] {
                                 if (alive) {
                                     s.m_flows->openEmailVerification(&s);
                                 }
                             }});
    }
    if (f.remote) {
        a.buttons.push_back({QStringLiteral("settingsRefresh"), f.l.text(refresh), QStringLiteral("refresh"),
                             false, false,
                             s.starter([&s] { return s.m_flows->refresh(&s); }, "refreshing the account")});
    }
    a.buttons.push_back({QStringLiteral("settingsLogout"), f.l.text(logout), QStringLiteral("logout"), false,
                         true, s.starter([&s] { return s.m_flows->logout(&s); }, "signing out")});
}

SettingsScreen::SectionRows SettingsScreen::Table::securitySection()
{
    using Trailing = Tile::Trailing;
    using namespace l10n::key;
    return {"security",
            security,
            {
                {.name = "biometricUnlock",
                 .id = "biometric",
                 .title = biometricUnlock,
                 .trailing = Trailing::toggle,
                 .words = {"biometric", "face id", "touch id", "fingerprint"},
                 .bind =
                     [](const Facts& f, Tile& b) {
                         const bool available = f.bio && f.bio->isAvailable();
                         const bool enabled = f.bio && f.bio->isEnabled();
                         b.icon = f.bio && f.bio->hasFaceId() ? QStringLiteral("face")
                                                              : QStringLiteral("fingerprint");
                         if (enabled) {
                             b.iconColor = kGreen;
                         }
                         b.subtitle = !available ? f.l.text(filesMissingOnDevice)
                                      : enabled  ? f.l.text(twoFactorEnabled) + QStringLiteral(" (") +
                                                      f.bio->biometricTypeDescription() + QStringLiteral(")")
                                                : f.l.text(biometricAvailable);
                         b.toggleOn = enabled;
                         b.toggleEnabled = available && f.signedIn;
                         if (available && f.signedIn) {
                             SettingsScreen& s = f.screen;
                             b.onTap =
                                 s.starter([&s, enabled] { return s.m_flows->toggleBiometric(&s, !enabled); },
                                           "biometrics");
                         }
                     }},
                {.name = "twoFactorAuth",
                 .id = "2fa",
                 .icon = "shield",
                 .title = twoFactorAuth,
                 .words = {"2fa", "two-factor", "authentication", "totp", "security"},
                 .action = flow(&SettingsAccountFlows::twoFactor, "second factor"),
                 .bind =
                     [](const Facts& f, Tile& two) {
                         if (!f.signedIn) {
                             two.subtitle = f.l.text(loginRequired);
                         } else if (!f.remote) {
                             two.subtitle = f.l.text(twoFactorRequiresRemote);
                         } else if (f.session->twoFaEnabled()) {
                             two.subtitle = f.l.text(twoFactorEnabled);
                             two.icon = QStringLiteral("verified_user");
                             two.iconColor = kGreen;
                         } else if (f.session->emailVerified()) {
                             two.subtitle = f.l.text(twoFactorNotConfigured);
                             two.iconColor = kOrange;
                         } else {
                             two.subtitle = f.l.text(twoFactorRequiresVerifiedEmail);
                         }
                     }},
                {.name = "autoLock",
                 .icon = "timer",
                 .title = autoLock,
                 .words = {"auto", "lock", "timeout", "idle"},
                 .action = choose(Choice::autoLock, "auto-lock"),
                 .bind =
                     [](const Facts& f, Tile& lock) {
                         lock.subtitle = SettingsLabels::autoLockDescription(
                             f.l, held(f.vm, &SettingsViewModel::autoLockTimeout, setting::autoLockTimeout));
                     }},
                {.name = "clipboardClear",
                 .icon = "content_paste_off",
                 .title = clipboardClear,
                 .words = {"clipboard", "copy", "clear"},
                 .action = choose(Choice::clipboardClear, "clipboard"),
                 .bind =
                     [](const Facts& f, Tile& clip) {
                         const ClipboardGuard* clipboard = f.screen.m_s.account.clipboard;
                         clip.subtitle = SettingsLabels::clipboardClearLabel(
                             f.l, clipboard ? clipboard->clearAfterSeconds()
                                            : int(setting::clipboardClearSeconds.defaultValue()));
                     }},
            }};
}

SettingsScreen::SectionRows SettingsScreen::Table::appearanceSection()
{
    using Trailing = Tile::Trailing;
    using namespace l10n::key;
    return {
        "appearance",
        appearance,
        {
            {.name = "appTitle_setting",
             .id = "title",
             .icon = "title",
             .title = appTitle_setting,
             .trailing = Trailing::pencil,
             .words = {"app", "title", "name"},
             .titleIsWord = false,
             .wordTexts = {appTitle},
             .action = opens(&SettingsScreen::showEditTitleDialog, "device name"),
             .bind =
                 [](const Facts& f, Tile& title) {
                     const QString vaultTitle =
                         held(f.vm, &SettingsViewModel::vaultTitle, setting::vaultTitle);
                     title.subtitle =
                         vaultTitle == setting::vaultTitle.defaultValue() ? f.l.text(myVault) : vaultTitle;
                 }},
            {.name = "theme",
             .icon = "brightness_6",
             .title = theme,
             .words = {"theme", "dark", "light", "mode"},
             .action = choose(Choice::theme, "theme"),
             .bind =
                 [](const Facts& f, Tile& theme) {
                     theme.subtitle = SettingsLabels::themeLabel(
                         f.l,
                         f.vm ? f.vm->themeMode() : themeModeFromString(setting::themeMode.defaultValue()));
                 }},
            {.name = "primaryColor",
             .icon = "palette",
             .title = primaryColor,
             .subtitle = customizeColorScheme,
             .trailing = Trailing::swatch,
             .words = {"color", "accent", "primary"},
             .action = opens(&SettingsScreen::showColorPickerDialog, "colour"),
             .bind =
                 [](const Facts& f, Tile& colour) {
                     colour.iconColor = f.vm ? f.vm->primaryColor()
                                             : QColor::fromRgba(QRgb(setting::primaryColor.defaultValue()));
                     colour.swatch = *colour.iconColor;
                 }},
            {.name = "font",
             .icon = "font_download",
             .title = l10n::key::font,
             .words = {"font", "text", "typography"},
             .action = choose(Choice::font, "font"),
             .bind =
                 [](const Facts& f, Tile& font) {
                     if (!f.vm || f.vm->usesDefaultFont()) {
                         font.subtitle = f.l.format(
                             fontDefault, SettingsLabels::formattedFontName(
                                              f.l, f.vm ? f.vm->defaultFont()
                                                        : defaultFontForLanguage(
                                                              SettingsViewModel::systemLanguageCode())));
                     } else {
                         font.subtitle = SettingsLabels::formattedFontName(f.l, *f.vm->chosenFontFamily());
                     }
                 }},
            {.name = "appScale",
             .icon = "aspect_ratio",
             .title = appScale,
             .words = {"scale", "size", "zoom"},
             .action = choose(Choice::scale, "scale"),
             .bind =
                 [](const Facts& f, Tile& scale) {
                     scale.subtitle = SettingsLabels::scaleLabel(
                         held(f.vm, &SettingsViewModel::appScale, setting::appScale));
                 }},
            {.name = "gridCardFields",
             .icon = "grid_view",
             .title = gridCardFields,
             .words = {"grid", "card", "fields"},
             .action = choose(Choice::gridFields, "card fields"),
             .bind =
                 [](const Facts& f, Tile& grid) {
                     grid.subtitle = f.l.format(
                         fieldsCount, FormatUtils::localizeInt(held(f.vm, &SettingsViewModel::gridFieldCount,
                                                                    setting::gridFieldCount)));
                 }},
            {.name = "borderStyle",
             .icon = "border_style",
             .title = borderStyle,
             .words = {"border", "style", "shape"},
             .action = choose(Choice::borderStyle, "border style"),
             .bind =
                 [](const Facts& f, Tile& border) {
                     const bool flat = held(f.vm, &SettingsViewModel::borderStyle, setting::borderStyle) ==
                                       QLatin1String("flat");
                     border.subtitle = f.l.text(flat ? borderStyleFlat : borderStyleRounded);
                 }},
            {.name = "borderRadius",
             .id = "radius",
             .icon = "rounded_corner",
             .title = borderRadius,
             .words = {"border", "radius", "round"},
             .action = opens(&SettingsScreen::showBorderRadiusDialog, "corner radius"),
             .bind =
                 [](const Facts& f, Tile& radius) {
                     radius.subtitle = FormatUtils::localizeInt(static_cast<long long>(
                         std::trunc(held(f.vm, &SettingsViewModel::borderRadius, setting::borderRadius))));
                     radius.condition = held(f.vm, &SettingsViewModel::borderStyle, setting::borderStyle) !=
                                        QLatin1String("flat");
                 }},
            {.name = "defaultTaskView",
             .title = defaultTaskView,
             .words = {"task", "view", "default"},
             .action = choose(Choice::taskView, "task view"),
             .bind =
                 [](const Facts& f, Tile& task) {
                     const int mode =
                         held(f.vm, &SettingsViewModel::defaultTaskViewMode, setting::defaultTaskViewMode);
                     task.icon = mode == 1   ? QStringLiteral("view_kanban")
                                 : mode == 2 ? QStringLiteral("timeline")
                                             : QStringLiteral("view_list");
                     task.subtitle = SettingsLabels::taskViewModeName(f.l, mode);
                 }},
            {.name = "eventAlertSetting",
             .icon = "notifications_active",
             .title = eventAlertSetting,
             .words = {"reminder", "event", "alert", "days", "notification"},
             .action = choose(Choice::eventAlert, "event alerts"),
             .bind =
                 [](const Facts& f, Tile& alert) {
                     alert.subtitle = eventAlertLabel(f.l, held(f.vm, &SettingsViewModel::eventAlertDays,
                                                                setting::upcomingEventsAlertDays));
                 }},
        }};
}

SettingsScreen::SectionRows SettingsScreen::Table::localizationSection()
{
    using namespace l10n::key;
    return {"localization",
            localization,
            {
                {.name = "language",
                 .id = "language",
                 .icon = "language",
                 .title = language,
                 .words = {"language", "locale", "english"},
                 .action = choose(Choice::language, "language"),
                 .bind =
                     [](const Facts& f, Tile& lang) {
                         lang.subtitle = SettingsLabels::languageName(
                             f.l, held(f.vm, &SettingsViewModel::appLanguage, setting::appLanguage));
                     }},
                {.name = "dateFormat",
                 .id = "date",
                 .icon = "calendar_today",
                 .title = dateFormat,
                 .words = {"date", "format", "time"},
                 .action = choose(Choice::dateFormat, "date format"),
                 .bind =
                     [](const Facts& f, Tile& date) {
                         const QString format =
                             held(f.vm, &SettingsViewModel::dateFormat, setting::dateFormat);
                         if (format == QLatin1String("system")) {
                             date.subtitle = f.l.text(systemDefault);
                             return;
                         }
                         FormatContext context = FormatContext::current();
                         context.dateFormat = format;
                         date.subtitle = FormatUtils::formatDate(context, QDateTime::currentDateTime());
                         if (date.subtitle.isEmpty()) {
                             date.subtitle = format;
                         }
                     }},
                {.name = "timeZone",
                 .id = "zone",
                 .icon = "schedule",
                 .title = timeZone,
                 .words = {"time", "zone", "timezone"},
                 .action = choose(Choice::timeZone, "time zone"),
                 .bind =
                     [](const Facts& f, Tile& zone) {
                         const QString z = held(f.vm, &SettingsViewModel::timeZone, setting::timeZone);
                         zone.subtitle = z == QLatin1String("system")
                                             ? f.l.text(systemDefault)
                                             : SettingsLabels::localizedTimeZone(f.l, z);
                     }},
                {.name = "currency",
                 .id = "currency",
                 .icon = "attach_money",
                 .title = currency,
                 .words = {"currency", "money", "format"},
                 .action = choose(Choice::currency, "currency"),
                 .bind =
                     [](const Facts& f, Tile& money) {
                         const QString c = held(f.vm, &SettingsViewModel::currency, setting::currency);
                         money.subtitle = c == QLatin1String("system") ? f.l.text(systemDefault) : c;
                     }},
            },
            {"region", "localization"}};
}

SettingsScreen::SectionRows SettingsScreen::Table::backupsSection()
{
    using namespace l10n::key;
    return {"backups",
            backups,
            {
                {.name = "backups",
                 .icon = "settings_backup_restore",
                 .title = backups,
                 .words = {"backup", "restore", "recover", "local", "manage", "automatic", "usb", "drive",
                           "create", "encrypt"},
                 .wordTexts = {createBackup, restoreBackup, autoBackup},
                 .action = hooked(&SettingsScreenServices::showBackups, "backups"),
                 .bind =
                     [](const Facts& f, Tile& b) {
                         const auto& status = f.screen.m_s.backupStatus;
                         switch (status ? status() : AutoBackupStatus::off) {
                         case AutoBackupStatus::off:
                             b.subtitle = f.l.text(backupsDescription);
                             break;
                         case AutoBackupStatus::upToDate:
                             b.subtitle = f.l.text(autoBackupStatusUpToDate);
                             break;
                         case AutoBackupStatus::changesPending:
                             b.subtitle = f.l.text(autoBackupStatusPending);
                             break;
                         case AutoBackupStatus::running:
                             b.subtitle = f.l.text(autoBackupStatusRunning);
                             break;
                         case AutoBackupStatus::waitingForLocation:
                             b.subtitle = f.l.text(autoBackupStatusWaiting);
                             break;
                         case AutoBackupStatus::failed:
                             b.subtitle = f.l.text(autoBackupStatusFailed);
                             break;
                         }
                     }},
            }};
}

SettingsScreen::SectionRows SettingsScreen::Table::dataSection()
{
    using Trailing = Tile::Trailing;
    using namespace l10n::key;
    return {"data",
            l10n::key::data,
            {
                {.name = "csvExport",
                 .icon = "file_download",
                 .title = csvExport,
                 .subtitle = csvExportDescription,
                 .words = {"export", "csv", "backup", "download"},
                 .action = hooked(&SettingsScreenServices::exportVault, "export")},
                // What an import wrote reaches every list through the vault's change feed.
                {.name = "csvImport",
                 .icon = "file_upload",
                 .title = csvImport,
                 .subtitle = csvImportDescription,
                 .words = {"import", "csv", "restore", "migrate", "bitwarden", "lastpass", "1password",
                           "keepass", "chrome"},
                 .action = hooked(&SettingsScreenServices::importData, "import")},
                {.name = "refreshSearchData",
                 .icon = "refresh",
                 .title = refreshSearchData,
                 .subtitle = rebuildSearchIndex,
                 .trailing = Trailing::none,
                 .words = {"refresh", "search", "index"},
                 .action = hooked(&SettingsScreenServices::reindexSearch, "search index"),
                 .bind =
                     [](const Facts& f, Tile& re) {
                         re.spinner = f.vm && f.vm->isReindexing();
                         if (re.spinner) {
                             re.onTap = {};
                         }
                     }},
                {.name = "purgeDeletedData",
                 .icon = "delete_forever",
                 .title = purgeDeletedData,
                 .subtitle = permanentlyRemoveDeleted,
                 .trailing = Trailing::none,
                 .words = {"purge", "delete", "trash"},
                 .action = hooked(&SettingsScreenServices::purgeDeletedData, "purge")},
                {.name = "database",
                 .icon = "storage",
                 .title = database,
                 .subtitle = databaseAnalytics,
                 .words = {"database", "storage", "data"},
                 .action = hooked(&SettingsScreenServices::databaseAnalytics, "analytics")},
            }};
}

SettingsScreen::SectionRows SettingsScreen::Table::privacySection()
{
    using Trailing = Tile::Trailing;
    using namespace l10n::key;
    return {"privacy",
            privacy,
            {
                {.name = "rememberSearchSort",
                 .icon = "save",
                 .title = rememberSearchSort,
                 .subtitle = persistSearchSortPreferences,
                 .trailing = Trailing::toggle,
                 .words = {"remember", "persist", "search", "sort", "privacy"},
                 .bind =
                     [](const Facts& f, Tile& p) {
                         p.toggleOn =
                             held(f.vm, &SettingsViewModel::persistSettings, setting::persistSettings);
                         if (f.vm) {
                             QPointer<SettingsViewModel> model(f.vm);
                             p.onTap = f.screen.starter(
                                 [model]() -> QCoro::Task<void> {
                                     if (model) {
                                         co_await model->setPersistSettings(!model->persistSettings());
                                     }
                                 },
                                 "keeping the settings");
                         }
                     }},
            }};
}

SettingsScreen::SectionRows SettingsScreen::Table::aboutSection()
{
    using Trailing = Tile::Trailing;
    using namespace l10n::key;
    return {"about",
            about,
            {
                {.name = "termsOfService",
                 .icon = "gavel",
                 .title = termsOfService,
                 .trailing = Trailing::openInNew,
                 .words = {"terms", "service", "agreement"},
                 .titleIsWord = false,
                 .action = link(&SignInServices::termsUrl)},
                {.name = "privacyPolicy",
                 .icon = "privacy_tip",
                 .title = privacyPolicy,
                 .trailing = Trailing::openInNew,
                 .words = {"privacy", "policy", "data"},
                 .titleIsWord = false,
                 .action = link(&SignInServices::privacyUrl)},
                {.name = "version",
                 .id = "version",
                 .icon = "info_outline",
                 .title = version,
                 .trailing = Trailing::none,
                 .words = {"version", "about", "info"},
                 .titleIsWord = false,
                 .bind =
                     [](const Facts& f, Tile& version) {
                         const auto& text = f.screen.m_s.versionText;
                         const QString v = text ? text() : QString();
                         version.subtitle = v;
                         // Nothing to run: a request names it only to show it.
                         version.storesAction = false;
                     }},
                {.name = "checkForUpdates",
                 .id = "update",
                 .icon = "system_update",
                 .title = checkForUpdates,
                 .subtitle = checkForUpdatesDescription,
                 .words = {"update", "upgrade", "latest", "check"},
                 .titleIsWord = false,
                 .action = [](SettingsScreen& s) -> std::function<void()> {
                     if (!s.m_s.checkForUpdates) {
                         return {};
                     }
                     return [&s] { s.m_s.checkForUpdates(&s); };
                 }},
                {.name = "schemaVersion",
                 .icon = "code",
                 .title = schemaVersion,
                 .trailing = Trailing::none,
                 .words = {"schema", "version", "database"},
                 .titleIsWord = false,
                 .bind = [](const Facts&, Tile& schema) { schema.subtitle = QStringLiteral("27"); }},
            }};
}

std::vector<SettingsScreen::Section> SettingsScreen::buildSections()
{
    const AppLocalizations l = AppLocalizations::of(this);
    AuthService* auth = m_s.account.auth;
    SessionManager* session = m_s.account.session;
    const Facts facts{*this,
                      l,
                      m_s.settings,
                      session,
                      m_s.account.biometrics,
                      auth && auth->isAuthenticated(),
                      session && session->hasRemoteSession()};
    std::vector<Section> sections;
    for (const SectionRows& spec : table()) {
        Section section{QString::fromLatin1(spec.key), l.text(spec.title), {}};
        for (const Row& row : spec.rows) {
            Tile tile;
            tile.id = QString::fromLatin1(row.id);
            tile.name = QString::fromLatin1(row.name);
            tile.icon = QString::fromLatin1(row.icon);
            tile.title = l.text(row.title);
            tile.subtitle = row.subtitle.empty() ? QString() : l.text(row.subtitle);
            tile.trailing = row.trailing;
            tile.destructive = row.destructive;
            for (const char* word : row.words) {
                tile.words << QString::fromUtf8(word);
            }
            if (row.titleIsWord) {
                tile.words << tile.title;
            }
            for (const std::string_view key : row.wordTexts) {
                tile.words << l.text(key);
            }
            if (!spec.sharedWords.empty()) {
                for (const char* word : spec.sharedWords) {
                    tile.words << QString::fromUtf8(word);
                }
                tile.words << section.title;
            }
            if (row.action) {
                tile.onTap = row.action(*this);
            }
            if (row.bind) {
                row.bind(facts, tile);
            }
            section.tiles.push_back(std::move(tile));
        }
        sections.push_back(std::move(section));
    }
    return sections;
}

QWidget* SettingsScreen::tileView(const Tile& tile)
{
    using Trailing = Tile::Trailing;
    auto* view = new SettingsTileView(tile.onTap);
    view->setObjectName(QStringLiteral("settingsTile_") + tile.name);
    view->setProperty("settingsTile", true);
    view->setProperty("tileId", tile.id);
    view->setAccessibleName(tile.title);
    auto* row = new QHBoxLayout(view);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(16);
    const QColor error = currentTheme().scheme.error;
    if (tile.spinner) {
        auto* spinner = new BusySpinner(20, 2);
        spinner->setObjectName(QStringLiteral("settingsTileSpinner"));
        row->addWidget(spinner, 0, Qt::AlignVCenter);
    } else {
        auto* icon = new IconLabel(tile.icon, 24);
        icon->setColor(tile.destructive ? error : tile.iconColor.value_or(currentTheme().iconColor));
        row->addWidget(icon, 0, Qt::AlignVCenter);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new ThemedLabel(
        tile.title, TextRole::bodyLarge,
        tile.destructive ? ThemeColor([](const AppTheme& th) { return th.scheme.error; }) : ThemeColor{});
    title->setObjectName(QStringLiteral("settingsTileTitle"));
    title->setWordWrap(true);
    // A label is aligned by its text's own direction: a value with no letters of the interface's
    // script ("100%", a font's name) would stand at the far end of a right-to-left row.
    const Qt::Alignment start =
        Qt::AlignAbsolute | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    title->setAlignment(start | Qt::AlignVCenter);
    texts->addWidget(title);
    if (!tile.subtitle.isEmpty()) {
        auto* subtitle = new ThemedLabel(tile.subtitle, TextRole::bodyMedium,
                                         [](const AppTheme& th) { return th.scheme.onSurfaceVariant; });
        subtitle->setObjectName(QStringLiteral("settingsTileSubtitle"));
        subtitle->setWordWrap(true);
        subtitle->setAlignment(start | Qt::AlignVCenter);
        texts->addWidget(subtitle);
    }
    if (!tile.buttons.empty()) {
        auto* buttons = new QHBoxLayout;
        for (const auto& b : tile.buttons) {
            auto* button = new QPushButton(b.label);
            button->setObjectName(b.name);
            button->setProperty("variant", "text");
            button->setCursor(Qt::PointingHandCursor);
            button->setIcon(materialIcon(
                b.icon, b.error ? ThemeColor([](const AppTheme& th) { return th.scheme.error; })
                                : ThemeColor([](const AppTheme& th) { return th.scheme.primary; })));
            QFont f = button->font();
            f.setBold(b.bold);
            button->setFont(f);
            if (b.error) {
                button->setStyleSheet(QStringLiteral("color: %1;").arg(error.name()));
            }
            connect(button, &QPushButton::clicked, this, b.onPressed);
            buttons->addWidget(button, 1);
        }
        texts->addLayout(buttons);
    }
    row->addLayout(texts, 1);
    const bool narrowWindow = window()->width() <= 600;
    switch (tile.trailing) {
    case Trailing::none:
        break;
    case Trailing::chevron:
        if (narrowWindow) {
            auto* chevron = new IconLabel(onwardChevron(layoutDirection()), 24);
            chevron->setObjectName(QStringLiteral("settingsTileChevron"));
            chevron->setColorRule([](const AppTheme& t) { return t.iconColor; });
            row->addWidget(chevron, 0, Qt::AlignVCenter);
        }
        break;
    case Trailing::pencil:
    case Trailing::openInNew: {
        auto* glyph = new IconLabel(
            tile.trailing == Trailing::pencil ? QStringLiteral("edit") : QStringLiteral("open_in_new"), 20);
        glyph->setObjectName(QStringLiteral("settingsTileTrailing"));
        glyph->setColorRule([](const AppTheme& t) { return t.iconColor; });
        row->addWidget(glyph, 0, Qt::AlignVCenter);
        break;
    }
    case Trailing::swatch:
        row->addWidget(new ColourSquare(tile.swatch), 0, Qt::AlignVCenter);
        break;
    case Trailing::toggle: {
        const auto onTap = tile.onTap;
        auto* toggle = new AppSwitch(tile.toggleOn, [onTap](bool) {
            if (onTap) {
                onTap();
            }
        });
        toggle->setObjectName(QStringLiteral("settingsTileSwitch"));
        toggle->setEnabled(tile.toggleEnabled && static_cast<bool>(tile.onTap));
        row->addWidget(toggle, 0, Qt::AlignVCenter);
        break;
    }
    }
    return view;
}

QWidget* SettingsScreen::sectionView(const Section& section, bool card)
{
    QWidget* box = card ? new SectionCard : new QWidget;
    box->setObjectName(QStringLiteral("settingsSection_") + section.key);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, card ? 12 : 8, 0, card ? 8 : 0);
    column->setSpacing(0);
    auto* header = new ThemedLabel(
        section.title, TextRole::titleSmall, [](const AppTheme& th) { return th.primaryText; }, 700);
    header->setObjectName(QStringLiteral("settingsSectionTitle"));
    header->setContentsMargins(16, 4, 16, 4);
    column->addWidget(header);
    for (const Tile& tile : section.tiles) {
        column->addWidget(tileView(tile));
    }
    return box;
}

void SettingsScreen::rebuild()
{
    if (m_s.settings) {
        m_progress->setVisible(m_s.settings->isLoadingFont());
    } else {
        m_progress->hide();
    }
    std::vector<Section> all = buildSections();
    std::vector<Section> shown;
    m_shownTileIds.clear();
    for (Section& section : all) {
        Section kept{section.key, section.title, {}};
        for (Tile& tile : section.tiles) {
            bool visible = tile.condition;
            if (visible) {
                if (m_tileId) {
                    visible = tile.id == *m_tileId;
                } else {
                    visible = std::any_of(tile.words.begin(), tile.words.end(), [this](const QString& w) {
                        return settingsSearchMatches(m_query, w);
                    });
                }
            }
            if (!visible) {
                continue;
            }
            if (!tile.id.isEmpty()) {
                m_shownTileIds << tile.id;
                if (tile.storesAction) {
                    m_tileActions.insert(tile.id, tile.onTap);
                }
            }
            kept.tiles.push_back(std::move(tile));
        }
        if (!kept.tiles.empty()) {
            shown.push_back(std::move(kept));
        }
    }

    m_columns = settingsColumnCount(columnArea(), window()->size());
    setProperty("narrowWindow", window()->width() <= 600);
    m_shownSections.assign(size_t(m_columns), {});

    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("settingsSectionsBody"));
    if (m_columns == 1) {
        auto* list = new QVBoxLayout(body);
        list->setContentsMargins(0, 0, 0, 16);
        list->setSpacing(0);
        for (const Section& section : shown) {
            auto* divider = new QFrame;
            divider->setFrameShape(QFrame::HLine);
            divider->setObjectName(QStringLiteral("settingsDivider"));
            list->addWidget(divider);
            list->addWidget(sectionView(section, false));
            m_shownSections[0] << section.key;
        }
        list->addStretch(1);
    } else {
        std::vector<int> counts;
        for (const Section& section : shown) {
            counts.push_back(int(section.tiles.size()));
        }
        const auto columns = distributeSettingsSections(counts, m_columns);
        auto* row = new QHBoxLayout(body);
        row->setContentsMargins(16, 8, 16, 16);
        row->setSpacing(16);
        for (size_t c = 0; c < columns.size(); ++c) {
            auto* column = new QVBoxLayout;
            column->setSpacing(16);
            for (const int index : columns[c]) {
                column->addWidget(sectionView(shown[size_t(index)], true));
                m_shownSections[c] << shown[size_t(index)].key;
            }
            column->addStretch(1);
            row->addLayout(column, 1);
        }
    }
    // The row that has the keys (the one whose dialog just applied a choice) keeps them in the
    // new body: hiding the old one would hand them along the chain, to the navigation rail.
    QString focusedTile;
    for (QWidget* w = window()->focusWidget(); m_body && w && m_body->isAncestorOf(w);
         w = w->parentWidget()) {
        if (w->property("settingsTile").toBool()) {
            focusedTile = w->objectName();
            break;
        }
    }
    const int scrollPosition = m_scroll->verticalScrollBar() ? m_scroll->verticalScrollBar()->value() : 0;
    QWidget* old = m_scroll->takeWidget();
    m_scroll->setWidget(body);
    m_body = body;
    if (QWidget* again = focusedTile.isEmpty() ? nullptr : body->findChild<QWidget*>(focusedTile)) {
        again->setFocus(Qt::OtherFocusReason);
    }
    if (old) {
        old->hide();
        old->deleteLater();
    }
    if (m_scroll->verticalScrollBar()) {
        m_scroll->verticalScrollBar()->setValue(scrollPosition);
    }
}

// ---------------------------------------------------------------- option dialogs

// A single-choice setting as its dialog shows it: the title, each option's label with the
// current one marked, and how the option at an index is applied.
struct SettingsScreen::Options {
    QString title;
    QList<SettingsDialog::Choice> choices;
    std::function<QCoro::Task<void>(int)> apply;
};

namespace {
template <typename T> using Labelled = QList<std::pair<T, QString>>;
} // namespace

// `apply` is kept by value: the dialog outlives the caller's frame.
template <typename T, typename Apply>
SettingsScreen::Options SettingsScreen::optionList(QString title, Labelled<T> options, const T& current,
                                                   Apply apply)
{
    Options out{std::move(title), {}, {}};
    QList<T> values;
    for (const auto& [value, label] : options) {
        out.choices << SettingsDialog::Choice{label, value == current};
        values << value;
    }
    out.apply = [values, apply](int index) -> QCoro::Task<void> { return apply(values.at(index)); };
    return out;
}

std::optional<SettingsScreen::Options> SettingsScreen::optionsOf(Choice setting) const
{
    SettingsViewModel* vm = m_s.settings;
    ClipboardGuard* clipboard = m_s.account.clipboard;
    if (setting == Choice::clipboardClear ? !clipboard : !vm) {
        return std::nullopt;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    // One moment for every label of a list, taken as its dialog opens.
    const QDateTime now = QDateTime::currentDateTime();
    switch (setting) {
    case Choice::autoLock: {
        Labelled<int> options;
        for (const auto& [minutes, key] : SettingsLabels::autoLockOptions()) {
            options.append({minutes, l.text(key)});
        }
        QPointer<AutoLockService> lock(m_s.account.autoLock);
        return optionList(l.text(l10n::key::autoLock), options, vm->autoLockTimeout(),
                          [vm, lock](int minutes) {
                              // The inactivity timer follows at once, with the same number.
                              if (lock) {
                                  lock->updateTimeout(minutes);
                              }
                              return vm->setAutoLockTimeout(minutes);
                          });
    }
    case Choice::clipboardClear: {
        Labelled<int> options;
        for (const int seconds : SettingsLabels::clipboardClearOptions()) {
            options.append({seconds, SettingsLabels::clipboardClearLabel(l, seconds)});
        }
        return optionList(l.text(l10n::key::clipboardClear), options, clipboard->clearAfterSeconds(),
                          [clipboard](int seconds) { return clipboard->setClearAfterSeconds(seconds); });
    }
    case Choice::theme: {
        Labelled<ThemeMode> options;
        for (const ThemeMode mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark}) {
            options.append({mode, SettingsLabels::themeLabel(l, mode)});
        }
        return optionList(l.text(l10n::key::selectTheme), options, vm->themeMode(),
                          [vm](ThemeMode mode) { return vm->setThemeMode(mode); });
    }
    case Choice::font: {
        const QString defaultFamily = defaultFontForLanguage(vm->effectiveLanguageCode());
        Labelled<std::optional<QString>> options{
            {std::nullopt,
             l.format(l10n::key::fontDefault, SettingsLabels::formattedFontName(l, defaultFamily))}};
        for (const QString& family : fontChoices()) {
            options.append({family, SettingsLabels::formattedFontName(l, family)});
        }
        return optionList(l.text(l10n::key::selectFont), options, vm->chosenFontFamily(),
                          [vm](std::optional<QString> family) { return vm->setFontFamily(family); });
    }
    case Choice::scale: {
        Labelled<double> options;
        for (const double scale : SettingsLabels::scaleOptions()) {
            options.append({scale, SettingsLabels::scaleLabel(scale)});
        }
        return optionList(l.text(l10n::key::selectAppScale), options, vm->appScale(),
                          [vm](double scale) { return vm->setAppScale(scale); });
    }
    case Choice::gridFields: {
        Labelled<int> options;
        for (const int count : SettingsLabels::gridFieldCountOptions()) {
            options.append({count, count == 0
                                       ? l.text(l10n::key::noneIconNameOnly)
                                       : l.format(l10n::key::fieldsCount, FormatUtils::localizeInt(count))});
        }
        return optionList(l.text(l10n::key::gridCardFields), options, vm->gridFieldCount(),
                          [vm](int count) { return vm->setGridFieldCount(count); });
    }
    case Choice::borderStyle: {
        const Labelled<QString> options{{QStringLiteral("flat"), l.text(l10n::key::borderStyleFlat)},
                                        {QStringLiteral("rounded"), l.text(l10n::key::borderStyleRounded)}};
        return optionList(l.text(l10n::key::selectBorderStyle), options, vm->borderStyle(),
                          [vm](QString style) { return vm->setBorderStyle(style); });
    }
    case Choice::taskView: {
        Labelled<int> options;
        for (const int mode : SettingsLabels::taskViewModeOptions()) {
            options.append({mode, SettingsLabels::taskViewModeName(l, mode)});
        }
        return optionList(l.text(l10n::key::selectDefaultTaskView), options, vm->defaultTaskViewMode(),
                          [vm](int mode) { return vm->setDefaultTaskViewMode(mode); });
    }
    case Choice::eventAlert: {
        Labelled<int> options;
        for (const int days : {0, 1, 3, 7, 14, 31}) {
            options.append({days, eventAlertLabel(l, days)});
        }
        return optionList(l.text(l10n::key::eventAlertSetting), options, vm->eventAlertDays(),
                          [vm](int days) { return vm->setEventAlertDays(days); });
    }
    case Choice::language: {
        Labelled<QString> options;
        for (const QString& code : SettingsLabels::languageOptions()) {
            options.append({code, SettingsLabels::languageName(l, code)});
        }
        return optionList(l.text(l10n::key::selectLanguage), options, vm->appLanguage(),
                          [vm](QString code) { return vm->setAppLanguage(code); });
    }
    case Choice::dateFormat: {
        Labelled<QString> options;
        for (const QString& format : SettingsLabels::dateFormatOptions()) {
            options.append({format, format == QLatin1String("system")
                                        ? l.text(l10n::key::systemDefault)
                                        : SettingsLabels::datePatternLabel(format, now, l.localeName())});
        }
        return optionList(l.text(l10n::key::selectDateFormat), options, vm->dateFormat(),
                          [vm](QString format) { return vm->setDateFormat(format); });
    }
    case Choice::timeZone: {
        Labelled<QString> options;
        for (const QString& zone : SettingsLabels::timeZoneOptions()) {
            options.append({zone, zone == QLatin1String("system")
                                      ? l.text(l10n::key::systemDefault)
                                      : SettingsLabels::localizedTimeZone(l, zone)});
        }
        return optionList(l.text(l10n::key::selectTimeZone), options, vm->timeZone(),
                          [vm](QString zone) { return vm->setTimeZone(zone); });
    }
    case Choice::currency: {
        Labelled<QString> options{{QStringLiteral("system"), l.text(l10n::key::systemDefault)}};
        for (const auto& [code, symbol] : SettingsLabels::currencyOptions()) {
            options.append({code, code + QStringLiteral(" - ") + symbol});
        }
        return optionList(l.text(l10n::key::selectCurrency), options, vm->currency(),
                          [vm](QString code) { return vm->setCurrency(code); });
    }
    }
    return std::nullopt;
}

QCoro::Task<void> SettingsScreen::chooseSetting(Choice setting)
{
    const std::optional<Options> options = optionsOf(setting);
    if (!options) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const auto picked = co_await SettingsDialog::show(this, options->title, options->choices);
    alive.check();
    if (picked) {
        co_await options->apply(*picked);
    }
}

QCoro::Task<void> SettingsScreen::showColorPickerDialog()
{
    co_await pickAppColour(this, m_s.settings);
}

QCoro::Task<void> SettingsScreen::showBorderRadiusDialog()
{
    SettingsViewModel* vm = m_s.settings;
    if (!vm) {
        co_return;
    }
    QPointer<SettingsViewModel> model(vm);
    auto* dialog =
        new BorderRadiusDialog(vm->borderRadius(), [this, alive = m_tasks.guard(), model](double radius) {
            if (alive && model) {
                start(model->setBorderRadius(radius), "the corner radius");
            }
        });
    co_await showDialog(this, dialog);
}

QCoro::Task<void> SettingsScreen::showEditTitleDialog()
{
    SettingsViewModel* vm = m_s.settings;
    if (!vm) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const auto title = co_await EditAppTitleDialog::show(this, vm->vaultTitle());
    alive.check();
    if (!title) {
        co_return;
    }
    co_await vm->setVaultTitle(*title);
    alive.check();
    if (m_s.refreshAdvertisedLabel) {
        co_await m_s.refreshAdvertisedLabel();
    }
}

} // namespace quorvan
