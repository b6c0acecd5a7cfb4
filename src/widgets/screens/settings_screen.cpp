/*
 * Builds the settings page as data first and widgets second: buildSections() describes the
 * sections and tiles from the current state of the services, and rebuild() filters them by search
 * text or tile id, spreads them over one to three columns and swaps the result into the scroll
 * area. Change signals go through scheduleRebuild(), which folds a burst into one rebuild. A tap
 * runs the tile's closure, often a coroutine started in m_tasks; single-choice settings share
 * optionsOf() and chooseSetting(). Requests from elsewhere arrive through SettingsRequestHolder
 * and can also run a tile by its id.
 */
#include "widgets/screens/settings_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/l10n/localization_notifier.h"
#include "services/app/auth_service.h"
#include "services/app/auto_lock_service.h"
#include "services/app/biometric_service.h"
#include "services/app/clipboard_guard.h"
#include "services/app/session_manager.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/common/app_switch.h"
#include "widgets/common/busy_spinner.h"
#include "widgets/common/color_picker_dialog.h"
#include "widgets/common/device_utils.h"
#include "widgets/common/event_alert_options.h"
#include "widgets/common/format_utils.h"
#include "widgets/common/house_dialogs.h"
#include "widgets/common/navigation.h"
#include "widgets/common/search_field.h"
#include "widgets/common/settings_form_parts.h"
#include "widgets/common/themed_label.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/screens/settings_account_flows.h"
#include "widgets/screens/settings_labels.h"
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

SettingsRequestHolder& SettingsRequestHolder::instance()
{
    // One holder for the whole process, created at the first call, so a request can be left here
    // before any settings screen exists.
    static SettingsRequestHolder holder;
    return holder;
}

void SettingsRequestHolder::publish(SettingsRequest request)
{
    // Stored before the signal goes out, because a connected screen calls take() from its slot.
    // There is room for one request: publishing twice before anyone takes it keeps only the
    // second.
    m_request = std::move(request);
    Q_EMIT published();
}

std::optional<SettingsRequest> SettingsRequestHolder::take()
{
    // Moving out of an optional leaves it engaged with a moved-from value, so the reset below is
    // what makes the next take() return nothing. That way a request is handed out once, however
    // many listeners react to published().
    auto request = std::move(m_request);
    m_request.reset();
    return request;
}

// The limits are exclusive: an area of 1201 pixels gets three columns, 1200 gets two, and 800
// falls through to the shape of the window. There a wide but short window still gets two columns,
// and any other gets one. The result is never below 1, which rebuild() relies on when it indexes
// the first column.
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

// Greedy balancing: the sections are taken in order and each goes to the column that is lightest
// so far. With tile counts 5, 4, 4, 2 and two columns, the weights run 7/0, 7/6, 7/12, 11/12,
// which gives the columns {0, 3} and {1, 2}. Within a column the section order is kept, but
// reading across the columns it is not.
std::vector<std::vector<int>> distributeSettingsSections(const std::vector<int>& tileCounts, int columns)
{
    // Zero or a negative number becomes one column; with no column at all, the search for the
    // lightest below would have nothing to point at.
    columns = std::max(1, columns);
    std::vector<std::vector<int>> out(static_cast<size_t>(columns));
    std::vector<int> weights(static_cast<size_t>(columns), 0);
    for (int i = 0; i < int(tileCounts.size()); ++i) {
        // min_element returns the first of equal weights, so ties go to the left and the first
        // section always opens the first column.
        const auto lightest = std::min_element(weights.begin(), weights.end());
        const auto column = size_t(lightest - weights.begin());
        out[column].push_back(i);
        // The extra 2 charges a section for more than its tiles: two sections of 3 tiles weigh 10
        // together, while one section of 6 weighs 8.
        weights[column] += tileCounts[size_t(i)] + 2;
    }
    return out;
}

// The query is looked for inside the word, ignoring case, and is neither trimmed nor split. "Pass"
// finds "password", but "change password" matches neither "change" nor "password" taken singly; it
// needs one entry, such as a tile title, that holds the whole phrase.
bool settingsSearchMatches(const QString& query, const QString& word)
{
    return query.isEmpty() || word.toLower().contains(query.toLower());
}

// ---------------------------------------------------------------- tiles

struct SettingsScreen::Tile {
    enum class Trailing { none, chevron, pencil, swatch, toggle, openInNew };
    // The key by which a request narrows the page to this tile and runTile() finds its action.
    // Tiles that leave it empty are not entered in m_shownTileIds and so cannot be run from
    // outside.
    QString id;
    // Becomes the end of the widget's object name, which is what shownTiles() reports; it is
    // separate from the id and may differ from it.
    QString name;
    QString icon;
    // Unset means the theme's icon colour. A destructive tile takes the error colour even when
    // this is set.
    std::optional<QColor> iconColor;
    QString title;
    QString subtitle;
    bool destructive = false;
    Trailing trailing = Trailing::chevron;
    bool toggleOn = false;
    // Not enough by itself: the switch is also disabled when the tile has no onTap.
    bool toggleEnabled = true;
    QColor swatch;
    bool spinner = false;
    // What the search compares against. The empty query matches any word, but a tile with no words
    // at all would stay hidden even then, because a match needs at least one entry.
    QStringList words;
    // May be empty; the tile then has no hover highlight, no pointing hand and no keyboard focus.
    std::function<void()> onTap;
    // When false, rebuild() lists the id as shown but stores no action for it, so a request can
    // narrow to the tile without being able to run it.
    bool storesAction = true;
    // Whether the tile applies at all in the present state. It is tested before the search and
    // before a requested id, so neither can bring up a tile that is switched off here.
    bool condition = true;
    // An extra action drawn under the tile's texts, with a closure of its own that is independent
    // of onTap.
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

// The key is never shown: it names the section's widget and is recorded per column in
// m_shownSections. The title is already translated when the section is built.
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
    // Cursor and focus policy are settled here once. A tile whose action comes or goes is not
    // updated in place; the next rebuild() replaces the view.
    SettingsTileView(std::function<void()> onTap, QWidget* parent = nullptr)
        : QWidget(parent), m_onTap(std::move(onTap))
    {
        setAttribute(Qt::WA_Hover);
        setCursor(m_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setFocusPolicy(m_onTap ? Qt::StrongFocus : Qt::NoFocus);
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
        // m_hover follows the pointer on every tile, but only one that has an action paints the
        // highlight.
        if (!m_hover || !m_onTap) {
            return;
        }
        // The colour is read from the theme at each paint and laid over the background at 8
        // percent opacity, so what lies behind stays visible.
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
        // The tap happens on release and only inside the tile, so pressing, dragging off and
        // letting go cancels it. Buttons other than the left one do nothing.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
            tap();
        }
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        // Qt reports the main Return key and the keypad's Enter as two different keys, so both are
        // listed. Other keys go to the base class, which lets them travel on to the parent.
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
        // A one-pixel pen is centred on the path, so the rectangle is pulled in by half a pixel on
        // each side; drawn on the bare rect, the right and bottom edges would fall outside the
        // widget.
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
        // Radius and colour are read at paint time, so a repaint is enough to pick up a new
        // appearance. QFrame's own painting is not called, and the rounded fill is all that is
        // drawn.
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
    // The slider works in steps and the callback in radii: step 3 is reported as 12. Each move is
    // passed on at once and no starting value is kept to go back to, so closing the dialog leaves
    // the last reported radius in force.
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
        // A radius off the grid only moves the handle to the nearest step: 10 / 4 is 2.5, which
        // rounds to 3, and 0 is clamped to 1. m_current keeps the radius it was given, so the
        // label still reads 10 until the slider is moved.
        m_slider->setValue(std::clamp(int(std::lround(radius / 4.0)), 1, 4));
        // Connected after setValue(), so placing the handle at the current radius is not reported
        // as a change; opening the dialog alone never writes the setting.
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
        // The fraction is cut off rather than rounded, as on the radius tile, so both show the
        // same number for the same value.
        const QString whole = FormatUtils::localizeInt(static_cast<long long>(std::trunc(m_current)));
        m_value->setText(whole);
        m_slider->setToolTip(whole);
    }

    double m_current;
    std::function<void(double)> m_onChanged;
    ThemedLabel* m_value = nullptr;
    QSlider* m_slider = nullptr;
};

QString t(const AppLocalizations& l, std::string_view key)
{
    return l.text(key);
}

} // namespace

// ---------------------------------------------------------------- SettingsScreen

SettingsScreen::SettingsScreen(SettingsScreenServices services, bool embedded,
                               std::function<void()> onShowEmailVerification, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_embedded(embedded),
      m_onShowEmailVerification(std::move(onShowEmailVerification))
{
    setObjectName(QStringLiteral("settingsScreen"));
    // Must exist before the first tile can be tapped, since the account and security tiles call
    // through it.
    m_flows = new SettingsAccountFlows(m_s.account, m_onShowEmailVerification, this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Shown as a whole page (phone width), the main interface's top bar carries the title and
    // the drawer button: the page adds no second title of its own.
    auto* progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("settingsFontProgress"));
    // An empty range turns a QProgressBar into a busy indicator without a percentage. rebuild()
    // shows or hides it according to whether a font is loading.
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
    // Typing drops a requested tile id, because rebuild() ignores the words while one is set and
    // the new text would have no effect.
    connect(m_search, &SearchField::changed, this, [this](const QString& text) {
        m_query = text;
        m_tileId.reset();
        rebuild();
    });
    m_scroll = transparentScrollArea(new QWidget);
    m_scroll->setObjectName(QStringLiteral("settingsSections"));
    // Lets the body follow the width of the scroll area; as the horizontal bar is off, anything
    // wider could not be reached.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(m_scroll, 1);

    // Shared by the plain change signals. They schedule instead of rebuilding directly, so one
    // action that makes several services report costs a single rebuild.
    const auto later = [this] { scheduleRebuild(); };
    if (m_s.settings) {
        connect(m_s.settings, &SettingsViewModel::changed, this, later);
    }
    if (m_s.account.auth) {
        // The email and the recovery and password dates are copies in m_info, so a change of
        // sign-in must read them again. The rebuild scheduled here shows the new signed-in state
        // without waiting for those reads, and loadAccountInfo() schedules another when it is
        // done.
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
        // A string-based connection, matched by name at run time, asks no more of the notifier
        // than a changed() signal. In return scheduleRebuild() has to stay a slot without
        // arguments; renaming it would still compile and only fail as this line runs.
        connect(m_s.backupNotifier, SIGNAL(changed()), this, SLOT(scheduleRebuild()));
    }
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, later);
    // The placeholder belongs to the search field, which a rebuild does not touch, so it is
    // translated again by hand here.
    connect(AppLocalizations::notifier(), &LocalizationNotifier::changed, this, [this] {
        m_search->setPlaceholderText(AppLocalizations::of(this).text(l10n::key::searchSettings));
        scheduleRebuild();
    });

    // A request made before this screen existed is taken now; later ones as they come.
    if (auto pending = SettingsRequestHolder::instance().take()) {
        apply(*pending);
    } else {
        rebuild();
    }
    connect(&SettingsRequestHolder::instance(), &SettingsRequestHolder::published, this,
            &SettingsScreen::onRequest);
    // The tiles built above may still show default account details; this read schedules a rebuild
    // when it ends.
    start(loadAccountInfo(), "reading the account");
}

SettingsScreen::~SettingsScreen() = default;

// Starts a coroutine nobody waits for. They all go through here so that m_tasks holds them; `what`
// labels the task.
void SettingsScreen::start(QCoro::Task<void> task, const char* what)
{
    m_tasks.start(std::move(task), what);
}

void SettingsScreen::onRequest()
{
    // The holder may already be empty if another listener took the request first; then there is
    // nothing to do.
    if (auto request = SettingsRequestHolder::instance().take()) {
        apply(*request);
    }
}

void SettingsScreen::apply(const SettingsRequest& request)
{
    // A request without a label empties the search field. When it carries a tile id, the label is
    // only what the field shows, because the id alone decides which tiles stay.
    m_query = request.label.value_or(QString());
    m_tileId = request.tileId;
    m_search->setOwnerText(m_query);
    if (m_search->text() != m_query) {
        // The field's changed handler clears m_tileId and rebuilds. If it ran now, the id set just
        // above would be lost and the page would fall back to a word search.
        const QSignalBlocker block(m_search);
        m_search->setText(m_query);
    }
    rebuild();
    if (request.tileId && request.run) {
        // Copied because `request` is a reference to the caller's object, which is gone by the
        // time the timer fires.
        const QString id = *request.tileId;
        QPointer<SettingsScreen> self(this);
        // After the narrowed list is drawn, so the tile exists and has stored its action.
        QTimer::singleShot(0, this, [self, id] {
            if (self) {
                self->runTile(id);
            }
        });
    }
}

// Returns false when the tile is not on the page or has no action, and true once the action has
// been called. True says nothing about the outcome, since many actions merely start a coroutine
// that goes on afterwards.
bool SettingsScreen::runTile(const QString& id)
{
    // Only a tile shown now runs: an action stored by an earlier build may no longer apply.
    if (!m_shownTileIds.contains(id)) {
        return false;
    }
    // A copy, so the closure stays whole even if running it leads to a rebuild() that replaces the
    // stored entry.
    const auto action = m_tileActions.value(id);
    if (!action) {
        return false;
    }
    action();
    return true;
}

// The query and the rebuild are set here explicitly and do not depend on whether the field reports
// setText() as a change. Like typing, this ends the narrowing to a requested tile.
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
    // Before the first rebuild() there is no body, and the list is empty.
    if (!m_body) {
        return names;
    }
    for (const QWidget* w : m_body->findChildren<QWidget*>()) {
        // findChildren() goes through all levels, labels and buttons included; the property set in
        // tileView() picks out the tiles themselves.
        if (w->property("settingsTile").toBool()) {
            names << w->objectName();
        }
    }
    return names;
}

// Reads the account details one after another and then schedules a rebuild. Without an auth
// service it returns at once, and m_info and the page stay as they are.
QCoro::Task<void> SettingsScreen::loadAccountInfo()
{
    AuthService* auth = m_s.account.auth;
    if (!auth) {
        co_return;
    }
    const auto alive = m_tasks.renew("account");
    // Gathered in a local value and handed to m_info in one go, so a rebuild during the waits
    // never sees a half-read account. A read that throws ends the sequence but keeps what came
    // before: if the recovery date fails, the tile still says the key is configured, just without
    // a date.
    AccountInfo info;
    try {
        // Only the email depends on being signed in. The recovery details are read either way,
        // because the recovery tile is also shown while signed out.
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
    // Further calls in the same event-loop turn find the flag set and do nothing, so five signals
    // in a row give one rebuild. The delay also means that a tile whose click caused the change is
    // not replaced in the middle of handling that click.
    if (m_rebuildPending) {
        return;
    }
    m_rebuildPending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before rebuild(), so a change reported while the page is being built gets a turn
        // of its own instead of being dropped.
        m_rebuildPending = false;
        rebuild();
    });
}

// Falls back to the width of the whole screen while the scroll area has none yet.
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
    // Compared with what the last rebuild() recorded, so dragging the window costs nothing until a
    // limit is crossed. Going from 1300 to 1250 pixels keeps three columns and the page; 1150
    // gives two and rebuilds. The 600 pixel limit matters separately, because it decides whether
    // tiles carry a chevron.
    if (columns != m_columns || narrow != property("narrowWindow").toBool()) {
        scheduleRebuild();
    }
}

void SettingsScreen::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Texts are looked up while the tiles are built, so widgets already on the page keep the old
    // language until they are replaced.
    if (event->type() == QEvent::LanguageChange) {
        scheduleRebuild();
    }
}

// Describes the page as it stands now and creates no widgets. The order here is the display order.
// A service that is null gives a default text, a hidden tile or a tile without an action, so each
// use below checks its pointer or rests on a flag that did.
std::vector<SettingsScreen::Section> SettingsScreen::buildSections()
{
    using Trailing = Tile::Trailing;
    const AppLocalizations l = AppLocalizations::of(this);
    SettingsViewModel* vm = m_s.settings;
    AuthService* auth = m_s.account.auth;
    SessionManager* session = m_s.account.session;
    BiometricService* bio = m_s.account.biometrics;
    const bool signedIn = auth && auth->isAuthenticated();
    const bool remote = session && session->hasRemoteSession();
    QPointer<SettingsScreen> self(this);
    // Wraps a way to make a coroutine, not a finished one: `make` runs at each tap, so every tap
    // gets a fresh task. The self check comes before make(), because the closures passed in
    // capture a plain `this`.
    const auto run = [self](auto make, const char* what) {
        return [self, make, what] {
            if (self) {
                self->start(make(), what);
            }
        };
    };
    const auto dialog = [this, run](QCoro::Task<void> (SettingsScreen::*open)(), const char* what) {
        return run([this, open] { return (this->*open)(); }, what);
    };
    const auto choose = [this, run](Choice setting, const char* what) {
        return run([this, setting] { return chooseSetting(setting); }, what);
    };
    // Turns an optional service hook into a tile action. An unset hook gives an empty function,
    // which leaves the tile visible but inert. The hook is copied into the closure, as `h` is only
    // a reference.
    const auto hook = [this, run](const std::function<QCoro::Task<void>(QWidget*)>& h,
                                  const char* what) -> std::function<void()> {
        if (!h) {
            return {};
        }
        return run([this, h] { return h(this); }, what);
    };
    // `key` tells the account action what to do and also names the task. Only the pointer is
    // captured, so callers must pass string literals, which live as long as the program.
    const auto account = [this, run](const char* key) -> std::function<void()> {
        if (!m_s.accountAction) {
            return {};
        }
        return run([this, key] { return m_s.accountAction(this, QString::fromLatin1(key)); }, key);
    };
    // The fixed English words stay searchable in every language; the translated title is added so
    // that what the user reads can be found too.
    const auto words = [](std::initializer_list<const char*> list, const QString& title = QString()) {
        QStringList out;
        for (const char* w : list) {
            out << QString::fromUtf8(w);
        }
        if (!title.isEmpty()) {
            out << title;
        }
        return out;
    };
    const auto when = [](const QDateTime& time) {
        return FormatUtils::formatDateTime(FormatContext::current(), time.toLocalTime());
    };
    std::vector<Section> sections;

    // Account.
    {
        Section s{QStringLiteral("account"), t(l, l10n::key::account), {}};
        Tile a;
        a.id = QStringLiteral("account");
        a.name = QStringLiteral("account");
        a.title =
            signedIn && m_info.email && !m_info.email->isEmpty() ? *m_info.email : t(l, l10n::key::account);
        a.trailing = Trailing::none;
        const QColor green(0x43A047), orange(0xFB8C00), red(0xE53935), grey(0x9E9E9E);
        // The first state that applies wins: a password out of sync comes before being signed out,
        // then a local-only account, then the connection. Reordering the branches would let a
        // milder state hide a graver one.
        if (vm && vm->passwordUpdateNeeded()) {
            a.subtitle = t(l, l10n::key::outOfSync);
            a.icon = QStringLiteral("sync_problem");
            a.iconColor = red;
        } else if (!signedIn) {
            a.subtitle = t(l, l10n::key::accountNotLoggedIn);
            a.icon = QStringLiteral("account_circle");
        } else if (!remote) {
            a.subtitle = t(l, l10n::key::accountLocalOnly);
            a.icon = QStringLiteral("cloud_off");
            a.iconColor = orange;
        } else {
            // The session can be used without a check here, because `remote` is true only when
            // there is one.
            const bool verified = session->emailVerified();
            const QString state =
                verified ? t(l, l10n::key::verifiedStatus) : t(l, l10n::key::unverifiedStatus);
            // Verification is shown in words in both cases, but the colour reflects it only while
            // the server is reachable; offline is grey whether or not the address is verified.
            if (session->isServerReachable()) {
                a.subtitle = t(l, l10n::key::accountConnected) + QStringLiteral(" • ") + state;
                a.icon = verified ? QStringLiteral("cloud_done") : QStringLiteral("cloud_queue");
                a.iconColor = verified ? green : orange;
            } else {
                a.subtitle = t(l, l10n::key::offline) + QStringLiteral(" • ") + state;
                a.icon = QStringLiteral("cloud_off");
                a.iconColor = grey;
            }
        }
        if (signedIn) {
            if (remote && !session->emailVerified()) {
                a.buttons.push_back({QStringLiteral("settingsVerifyNow"), t(l, l10n::key::verifyNow),
                                     QStringLiteral("mail"), true, false, [self] {
                                         // Called directly instead of through run(), so it needs
                                         // its own check that the screen still exists.
                                         if (self) {
                                             self->m_flows->openEmailVerification(self);
                                         }
                                     }});
            }
            if (remote) {
                a.buttons.push_back(
                    {QStringLiteral("settingsRefresh"), t(l, l10n::key::refresh), QStringLiteral("refresh"),
                     false, false, run([this] { return m_flows->refresh(this); }, "refreshing the account")});
            }
            a.buttons.push_back({QStringLiteral("settingsLogout"), t(l, l10n::key::logout),
                                 QStringLiteral("logout"), false, true,
                                 run([this] { return m_flows->logout(this); }, "signing out")});
        }
        a.onTap = run([this] { return m_flows->accountTileTapped(this); }, "account");
        a.words = words({"account", "authentication", "login", "user", "logout", "sync", "cloud"},
                        t(l, l10n::key::account));
        s.tiles.push_back(a);

        Tile pw;
        pw.id = QStringLiteral("password");
        pw.name = QStringLiteral("changePassword");
        pw.icon = QStringLiteral("password");
        pw.title = t(l, l10n::key::changePassword);
        pw.condition = signedIn;
        // The session's own value comes first; the one read into m_info is used only when the
        // session has none.
        const std::optional<QString> changed =
            session && session->passwordChangedAt() ? session->passwordChangedAt() : m_info.passwordChangedAt;
        // A missing or unreadable date leaves the QDateTime invalid, and the subtitle falls back
        // to the general text.
        const QDateTime parsed = changed ? QDateTime::fromString(*changed, Qt::ISODateWithMs) : QDateTime();
        pw.subtitle = parsed.isValid() ? l.format(l10n::key::lastChanged, when(parsed))
                                       : t(l, l10n::key::updateMasterPassword);
        pw.onTap = account("password");
        pw.words = words({"change", "password", "security"}, pw.title);
        s.tiles.push_back(pw);

        Tile rk;
        rk.id = QStringLiteral("recovery");
        rk.name = QStringLiteral("recoveryKey");
        rk.icon = QStringLiteral("key");
        if (m_info.hasRecoveryKey) {
            rk.iconColor = green;
        }
        rk.title = t(l, l10n::key::recoveryKey);
        // Three states: no key, a key with a known date, and a key whose date is missing, which is
        // shown as configured without one.
        rk.subtitle = !m_info.hasRecoveryKey     ? t(l, l10n::key::notConfigured)
                      : m_info.recoveryCreatedAt ? t(l, l10n::key::configured) + QStringLiteral(" • ") +
                                                       when(*m_info.recoveryCreatedAt)
                                                 : t(l, l10n::key::configured);
        // The flow is told what the tile was showing when it was built, not what holds at the
        // moment of the tap.
        const bool hasKey = m_info.hasRecoveryKey;
        rk.onTap = run([this, hasKey] { return m_flows->recoveryKey(this, hasKey); }, "recovery key");
        rk.words = words({"recovery", "key", "backup"}, rk.title);
        s.tiles.push_back(rk);

        Tile clear;
        clear.id = QStringLiteral("clear");
        clear.name = QStringLiteral("clearDataOnDevice");
        clear.icon = QStringLiteral("delete_forever");
        clear.destructive = true;
        clear.title = t(l, l10n::key::clearDataOnDevice);
        clear.subtitle = t(l, l10n::key::clearAllLocalData);
        clear.condition = signedIn;
        clear.onTap = account("clear");
        clear.words = words({"clear", "data", "device"}, clear.title);
        s.tiles.push_back(clear);

        // Has no id, so it can be found by searching but neither singled out nor run by a request.
        Tile del;
        del.name = QStringLiteral("deleteAccount");
        del.icon = QStringLiteral("delete");
        del.destructive = true;
        del.title = t(l, l10n::key::deleteAccount);
        del.subtitle = t(l, l10n::key::deleteAccountSubtitle);
        // Needs a remote session on top of being signed in; a local-only account does not get this
        // tile.
        del.condition = signedIn && remote;
        del.onTap = account("delete");
        del.words = words({"delete", "account"}, del.title);
        s.tiles.push_back(del);
        sections.push_back(s);
    }

    // Security.
    {
        Section s{QStringLiteral("security"), t(l, l10n::key::security), {}};
        Tile b;
        b.id = QStringLiteral("biometric");
        b.name = QStringLiteral("biometricUnlock");
        const bool available = bio && bio->isAvailable();
        const bool enabled = bio && bio->isEnabled();
        b.icon = bio && bio->hasFaceId() ? QStringLiteral("face") : QStringLiteral("fingerprint");
        if (enabled) {
            b.iconColor = QColor(0x43A047);
        }
        b.title = t(l, l10n::key::biometricUnlock);
        b.subtitle = !available ? t(l, l10n::key::filesMissingOnDevice)
                     : enabled  ? t(l, l10n::key::twoFactorEnabled) + QStringLiteral(" (") +
                                     bio->biometricTypeDescription() + QStringLiteral(")")
                               : t(l, l10n::key::biometricAvailable);
        // State and usability are separate: with biometrics enabled while signed out, the switch
        // shows on but is greyed and the tile has no action.
        b.trailing = Trailing::toggle;
        b.toggleOn = enabled;
        b.toggleEnabled = available && signedIn;
        if (available && signedIn) {
            // `enabled` is the value from when the tile was built, so a tap asks for the opposite
            // of what the user sees, even if the service has changed since.
            b.onTap = run([this, enabled] { return m_flows->toggleBiometric(this, !enabled); }, "biometrics");
        }
        b.words = words({"biometric", "face id", "touch id", "fingerprint"}, b.title);
        s.tiles.push_back(b);

        Tile two;
        two.id = QStringLiteral("2fa");
        two.name = QStringLiteral("twoFactorAuth");
        two.title = t(l, l10n::key::twoFactorAuth);
        two.icon = QStringLiteral("shield");
        // Each step needs the one before: without the remote test the session could be null below.
        // An account that already has the second factor is shown as enabled before its email is
        // looked at, so verification matters only for setting it up.
        if (!signedIn) {
            two.subtitle = t(l, l10n::key::loginRequired);
        } else if (!remote) {
            two.subtitle = t(l, l10n::key::twoFactorRequiresRemote);
        } else if (session->twoFaEnabled()) {
            two.subtitle = t(l, l10n::key::twoFactorEnabled);
            two.icon = QStringLiteral("verified_user");
            two.iconColor = QColor(0x43A047);
        } else if (session->emailVerified()) {
            two.subtitle = t(l, l10n::key::twoFactorNotConfigured);
            two.iconColor = QColor(0xFB8C00);
        } else {
            two.subtitle = t(l, l10n::key::twoFactorRequiresVerifiedEmail);
        }
        two.onTap = run([this] { return m_flows->twoFactor(this); }, "second factor");
        two.words = words({"2fa", "two-factor", "authentication", "totp", "security"}, two.title);
        s.tiles.push_back(two);

        Tile lock;
        lock.name = QStringLiteral("autoLock");
        lock.icon = QStringLiteral("timer");
        lock.title = t(l, l10n::key::autoLock);
        // Without a settings model the tiles show fixed fallbacks, here 5 minutes, and the dialog
        // does not open because optionsOf() returns nothing.
        lock.subtitle = SettingsLabels::autoLockDescription(l, vm ? vm->autoLockTimeout() : 5);
        lock.onTap = choose(Choice::autoLock, "auto-lock");
        lock.words = words({"auto", "lock", "timeout", "idle"}, lock.title);
        s.tiles.push_back(lock);

        Tile clip;
        clip.name = QStringLiteral("clipboardClear");
        clip.icon = QStringLiteral("content_paste_off");
        clip.title = t(l, l10n::key::clipboardClear);
        clip.subtitle = SettingsLabels::clipboardClearLabel(
            l, m_s.account.clipboard ? m_s.account.clipboard->clearAfterSeconds() : 0);
        clip.onTap = choose(Choice::clipboardClear, "clipboard");
        clip.words = words({"clipboard", "copy", "clear"}, clip.title);
        s.tiles.push_back(clip);
        sections.push_back(s);
    }

    // Appearance.
    {
        Section s{QStringLiteral("appearance"), t(l, l10n::key::appearance), {}};
        Tile title;
        title.id = QStringLiteral("title");
        title.name = QStringLiteral("appTitle_setting");
        title.icon = QStringLiteral("title");
        title.title = t(l, l10n::key::appTitle_setting);
        const QString vaultTitle = vm ? vm->vaultTitle() : QStringLiteral("My Vault");
        // The stored default is an English string and is shown translated. A vault that the user
        // names exactly "My Vault" looks the same as the default and is translated as well.
        title.subtitle = vaultTitle == QLatin1String("My Vault") ? t(l, l10n::key::myVault) : vaultTitle;
        title.trailing = Trailing::pencil;
        title.onTap = dialog(&SettingsScreen::showEditTitleDialog, "device name");
        title.words = words({"app", "title", "name"}, t(l, l10n::key::appTitle));
        s.tiles.push_back(title);

        Tile theme;
        theme.name = QStringLiteral("theme");
        theme.icon = QStringLiteral("brightness_6");
        theme.title = t(l, l10n::key::theme);
        theme.subtitle = SettingsLabels::themeLabel(l, vm ? vm->themeMode() : ThemeMode::system);
        theme.onTap = choose(Choice::theme, "theme");
        theme.words = words({"theme", "dark", "light", "mode"}, theme.title);
        s.tiles.push_back(theme);

        Tile colour;
        colour.name = QStringLiteral("primaryColor");
        colour.icon = QStringLiteral("palette");
        colour.iconColor = vm ? vm->primaryColor() : QColor(QRgb(SettingsViewModel::kDefaultPrimaryColor));
        colour.title = t(l, l10n::key::primaryColor);
        colour.subtitle = t(l, l10n::key::customizeColorScheme);
        colour.trailing = Trailing::swatch;
        // The dereference holds because iconColor was given a value a few lines above in either
        // case, with or without a model.
        colour.swatch = *colour.iconColor;
        colour.onTap = dialog(&SettingsScreen::showColorPickerDialog, "colour");
        colour.words = words({"color", "accent", "primary"}, colour.title);
        s.tiles.push_back(colour);

        Tile font;
        font.name = QStringLiteral("font");
        font.icon = QStringLiteral("font_download");
        font.title = t(l, l10n::key::font);
        // The default is ruled out first, since the other branch dereferences the chosen family.
        if (!vm || vm->usesDefaultFont()) {
            font.subtitle = l.format(
                l10n::key::fontDefault,
                SettingsLabels::formattedFontName(l, vm ? vm->defaultFont() : QStringLiteral("Nunito")));
        } else {
            font.subtitle = SettingsLabels::formattedFontName(l, *vm->chosenFontFamily());
        }
        font.onTap = choose(Choice::font, "font");
        font.words = words({"font", "text", "typography"}, font.title);
        s.tiles.push_back(font);

        Tile scale;
        scale.name = QStringLiteral("appScale");
        scale.icon = QStringLiteral("aspect_ratio");
        scale.title = t(l, l10n::key::appScale);
        scale.subtitle = SettingsLabels::scaleLabel(vm ? vm->appScale() : 1.0);
        scale.onTap = choose(Choice::scale, "scale");
        scale.words = words({"scale", "size", "zoom"}, scale.title);
        s.tiles.push_back(scale);

        Tile grid;
        grid.name = QStringLiteral("gridCardFields");
        grid.icon = QStringLiteral("grid_view");
        grid.title = t(l, l10n::key::gridCardFields);
        grid.subtitle =
            l.format(l10n::key::fieldsCount, FormatUtils::localizeInt(vm ? vm->gridFieldCount() : 1));
        grid.onTap = choose(Choice::gridFields, "card fields");
        grid.words = words({"grid", "card", "fields"}, grid.title);
        s.tiles.push_back(grid);

        // A missing model counts as flat, and that also hides the radius tile below.
        const bool flat = !vm || vm->borderStyle() == QLatin1String("flat");
        Tile border;
        border.name = QStringLiteral("borderStyle");
        border.icon = QStringLiteral("border_style");
        border.title = t(l, l10n::key::borderStyle);
        border.subtitle = flat ? t(l, l10n::key::borderStyleFlat) : t(l, l10n::key::borderStyleRounded);
        border.onTap = choose(Choice::borderStyle, "border style");
        border.words = words({"border", "style", "shape"}, border.title);
        s.tiles.push_back(border);

        Tile radius;
        radius.id = QStringLiteral("radius");
        radius.name = QStringLiteral("borderRadius");
        radius.icon = QStringLiteral("rounded_corner");
        radius.title = t(l, l10n::key::borderRadius);
        radius.subtitle =
            FormatUtils::localizeInt(static_cast<long long>(std::trunc(vm ? vm->borderRadius() : 8.0)));
        // The radius applies only to the rounded style. While the style is flat the id is not
        // among the shown ones, so a request for "radius" gives an empty page and runTile()
        // refuses it.
        radius.condition = !flat;
        radius.onTap = dialog(&SettingsScreen::showBorderRadiusDialog, "corner radius");
        radius.words = words({"border", "radius", "round"}, radius.title);
        s.tiles.push_back(radius);

        Tile task;
        task.name = QStringLiteral("defaultTaskView");
        // 1 is the board, 2 the timeline, and any other number gets the list icon.
        const int mode = vm ? vm->defaultTaskViewMode() : 0;
        task.icon = mode == 1   ? QStringLiteral("view_kanban")
                    : mode == 2 ? QStringLiteral("timeline")
                                : QStringLiteral("view_list");
        task.title = t(l, l10n::key::defaultTaskView);
        task.subtitle = SettingsLabels::taskViewModeName(l, mode);
        task.onTap = choose(Choice::taskView, "task view");
        task.words = words({"task", "view", "default"}, task.title);
        s.tiles.push_back(task);

        Tile alert;
        alert.name = QStringLiteral("eventAlertSetting");
        alert.icon = QStringLiteral("notifications_active");
        alert.title = t(l, l10n::key::eventAlertSetting);
        alert.subtitle = eventAlertLabel(l, vm ? vm->eventAlertDays() : 7);
        alert.onTap = choose(Choice::eventAlert, "event alerts");
        alert.words = words({"reminder", "event", "alert", "days", "notification"}, alert.title);
        s.tiles.push_back(alert);
        sections.push_back(s);
    }

    // Language & Region.
    {
        Section s{QStringLiteral("localization"), t(l, l10n::key::localization), {}};
        // Shared by the tiles of this section, so searching for "region" or the section's title
        // brings up the whole group and not just one entry.
        const QStringList region{QStringLiteral("region"), QStringLiteral("localization"), s.title};
        Tile lang;
        lang.id = QStringLiteral("language");
        lang.name = QStringLiteral("language");
        lang.icon = QStringLiteral("language");
        lang.title = t(l, l10n::key::language);
        lang.subtitle = SettingsLabels::languageName(l, vm ? vm->appLanguage() : QStringLiteral("system"));
        lang.onTap = choose(Choice::language, "language");
        lang.words = words({"language", "locale", "english"}, lang.title) + region;
        s.tiles.push_back(lang);

        Tile date;
        date.id = QStringLiteral("date");
        date.name = QStringLiteral("dateFormat");
        date.icon = QStringLiteral("calendar_today");
        date.title = t(l, l10n::key::dateFormat);
        const QString format = vm ? vm->dateFormat() : QStringLiteral("system");
        if (format == QLatin1String("system")) {
            date.subtitle = t(l, l10n::key::systemDefault);
        } else {
            // Shows today's date in the chosen format instead of the raw pattern. Only this copy
            // of the context is changed. If the pattern yields no text, the pattern itself is
            // shown, so the subtitle is never blank for that reason.
            FormatContext context = FormatContext::current();
            context.dateFormat = format;
            date.subtitle = FormatUtils::formatDate(context, QDateTime::currentDateTime());
            if (date.subtitle.isEmpty()) {
                date.subtitle = format;
            }
        }
        date.onTap = choose(Choice::dateFormat, "date format");
        date.words = words({"date", "format", "time"}, date.title) + region;
        s.tiles.push_back(date);

        Tile zone;
        zone.id = QStringLiteral("zone");
        zone.name = QStringLiteral("timeZone");
        zone.icon = QStringLiteral("schedule");
        zone.title = t(l, l10n::key::timeZone);
        const QString z = vm ? vm->timeZone() : QStringLiteral("system");
        zone.subtitle = z == QLatin1String("system") ? t(l, l10n::key::systemDefault)
                                                     : SettingsLabels::localizedTimeZone(l, z);
        zone.onTap = choose(Choice::timeZone, "time zone");
        zone.words = words({"time", "zone", "timezone"}, zone.title) + region;
        s.tiles.push_back(zone);

        Tile money;
        money.id = QStringLiteral("currency");
        money.name = QStringLiteral("currency");
        money.icon = QStringLiteral("attach_money");
        money.title = t(l, l10n::key::currency);
        const QString c = vm ? vm->currency() : QStringLiteral("system");
        money.subtitle = c == QLatin1String("system") ? t(l, l10n::key::systemDefault) : c;
        money.onTap = choose(Choice::currency, "currency");
        money.words = words({"currency", "money", "format"}, money.title) + region;
        s.tiles.push_back(money);
        sections.push_back(s);
    }

    // Backups.
    {
        Section s{QStringLiteral("backups"), t(l, l10n::key::backups), {}};
        Tile b;
        b.name = QStringLiteral("backups");
        b.icon = QStringLiteral("settings_backup_restore");
        b.title = t(l, l10n::key::backups);
        // Without a status hook the state counts as off, which shows the general description. The
        // switch has no default case, so compilers that check enum switches can point here when a
        // status is added.
        switch (m_s.backupStatus ? m_s.backupStatus() : AutoBackupStatus::off) {
        case AutoBackupStatus::off:
            b.subtitle = t(l, l10n::key::backupsDescription);
            break;
        case AutoBackupStatus::upToDate:
            b.subtitle = t(l, l10n::key::autoBackupStatusUpToDate);
            break;
        case AutoBackupStatus::changesPending:
            b.subtitle = t(l, l10n::key::autoBackupStatusPending);
            break;
        case AutoBackupStatus::running:
            b.subtitle = t(l, l10n::key::autoBackupStatusRunning);
            break;
        case AutoBackupStatus::waitingForLocation:
            b.subtitle = t(l, l10n::key::autoBackupStatusWaiting);
            break;
        case AutoBackupStatus::failed:
            b.subtitle = t(l, l10n::key::autoBackupStatusFailed);
            break;
        }
        b.onTap = hook(m_s.showBackups, "backups");
        b.words = words({"backup", "restore", "recover", "local", "manage", "automatic", "usb", "drive",
                         "create", "encrypt"}) +
                  QStringList{t(l, l10n::key::backups), t(l, l10n::key::createBackup),
                              t(l, l10n::key::restoreBackup), t(l, l10n::key::autoBackup)};
        s.tiles.push_back(b);
        sections.push_back(s);
    }

    // Data.
    {
        Section s{QStringLiteral("data"), t(l, l10n::key::data), {}};
        Tile ex;
        ex.name = QStringLiteral("csvExport");
        ex.icon = QStringLiteral("file_download");
        ex.title = t(l, l10n::key::csvExport);
        ex.subtitle = t(l, l10n::key::csvExportDescription);
        ex.onTap = hook(m_s.exportVault, "export");
        ex.words = words({"export", "csv", "backup", "download"}, ex.title);
        s.tiles.push_back(ex);

        Tile im;
        im.name = QStringLiteral("csvImport");
        im.icon = QStringLiteral("file_upload");
        im.title = t(l, l10n::key::csvImport);
        im.subtitle = t(l, l10n::key::csvImportDescription);
        // startImport() calls the hook without testing it, so the action must be offered only when
        // the hook is set.
        if (m_s.importData) {
            im.onTap = dialog(&SettingsScreen::startImport, "import");
        }
        im.words = words({"import", "csv", "restore", "migrate", "bitwarden", "lastpass", "1password",
                          "keepass", "chrome"},
                         im.title);
        s.tiles.push_back(im);

        Tile re;
        re.name = QStringLiteral("refreshSearchData");
        re.icon = QStringLiteral("refresh");
        // While the index is being rebuilt the spinner replaces the icon and the tile gets no
        // action, so a second run cannot be started from here.
        re.spinner = vm && vm->isReindexing();
        re.title = t(l, l10n::key::refreshSearchData);
        re.subtitle = t(l, l10n::key::rebuildSearchIndex);
        re.trailing = Trailing::none;
        if (!re.spinner) {
            re.onTap = hook(m_s.reindexSearch, "search index");
        }
        re.words = words({"refresh", "search", "index"}, re.title);
        s.tiles.push_back(re);

        Tile purge;
        purge.name = QStringLiteral("purgeDeletedData");
        purge.icon = QStringLiteral("delete_forever");
        purge.title = t(l, l10n::key::purgeDeletedData);
        purge.subtitle = t(l, l10n::key::permanentlyRemoveDeleted);
        purge.trailing = Trailing::none;
        purge.onTap = hook(m_s.purgeDeletedData, "purge");
        purge.words = words({"purge", "delete", "trash"}, purge.title);
        s.tiles.push_back(purge);

        Tile db;
        db.name = QStringLiteral("database");
        db.icon = QStringLiteral("storage");
        db.title = t(l, l10n::key::database);
        db.subtitle = t(l, l10n::key::databaseAnalytics);
        db.onTap = hook(m_s.databaseAnalytics, "analytics");
        db.words = words({"database", "storage", "data"}, db.title);
        s.tiles.push_back(db);
        sections.push_back(s);
    }

    // Privacy.
    {
        Section s{QStringLiteral("privacy"), t(l, l10n::key::privacy), {}};
        Tile p;
        p.name = QStringLiteral("rememberSearchSort");
        p.icon = QStringLiteral("save");
        p.title = t(l, l10n::key::rememberSearchSort);
        p.subtitle = t(l, l10n::key::persistSearchSortPreferences);
        p.trailing = Trailing::toggle;
        p.toggleOn = vm && vm->persistSettings();
        if (vm) {
            // The closure holds the model weakly and flips the value it finds at the moment of the
            // tap, so two quick taps before a rebuild return to the starting value.
            QPointer<SettingsViewModel> model(vm);
            p.onTap = [model] {
                if (model) {
                    model->setPersistSettings(!model->persistSettings());
                }
            };
        }
        p.words = words({"remember", "persist", "search", "sort", "privacy"}, p.title);
        s.tiles.push_back(p);
        sections.push_back(s);
    }

    // About.
    {
        Section s{QStringLiteral("about"), t(l, l10n::key::about), {}};
        // The closure carries its own copies of the hook and the address and does not use the
        // screen. Without a hook the tile is shown but cannot be tapped.
        const auto openUrl = [this](QString url) -> std::function<void()> {
            if (!m_s.openUrl) {
                return {};
            }
            return [open = m_s.openUrl, url] { open(url); };
        };
        Tile terms;
        terms.name = QStringLiteral("termsOfService");
        terms.icon = QStringLiteral("gavel");
        terms.title = t(l, l10n::key::termsOfService);
        terms.trailing = Trailing::openInNew;
        terms.onTap = openUrl(m_s.account.termsUrl);
        terms.words = words({"terms", "service", "agreement"});
        s.tiles.push_back(terms);

        Tile privacy;
        privacy.name = QStringLiteral("privacyPolicy");
        privacy.icon = QStringLiteral("privacy_tip");
        privacy.title = t(l, l10n::key::privacyPolicy);
        privacy.trailing = Trailing::openInNew;
        privacy.onTap = openUrl(m_s.account.privacyUrl);
        privacy.words = words({"privacy", "policy", "data"});
        s.tiles.push_back(privacy);

        Tile version;
        version.id = QStringLiteral("version");
        version.name = QStringLiteral("version");
        version.icon = QStringLiteral("info_outline");
        version.title = t(l, l10n::key::version);
        const QString v = m_s.versionText ? m_s.versionText() : QString();
        version.subtitle = v.isEmpty() ? QStringLiteral("1.0.0") : v;
        version.trailing = Trailing::none;
        // The id is there so that a request can narrow the page to the version; no action is
        // stored, and runTile() returns false for it.
        version.storesAction = false;
        version.words = words({"version", "about", "info"});
        s.tiles.push_back(version);

        Tile update;
        update.id = QStringLiteral("update");
        update.name = QStringLiteral("checkForUpdates");
        update.icon = QStringLiteral("system_update");
        update.title = t(l, l10n::key::checkForUpdates);
        update.subtitle = t(l, l10n::key::checkForUpdatesDescription);
        if (m_s.checkForUpdates) {
            update.onTap = [this] { m_s.checkForUpdates(this); };
        }
        update.words = words({"update", "upgrade", "latest", "check"});
        s.tiles.push_back(update);

        Tile schema;
        schema.name = QStringLiteral("schemaVersion");
        schema.icon = QStringLiteral("code");
        schema.title = t(l, l10n::key::schemaVersion);
        schema.subtitle = QStringLiteral("27");
        schema.trailing = Trailing::none;
        schema.words = words({"schema", "version", "database"});
        s.tiles.push_back(schema);
        sections.push_back(s);
    }
    return sections;
}

// Turns one description into widgets. The tile is used only during this call, so whatever a
// closure needs later has to be copied out of it. The returned view has no parent until the
// section's layout takes it in.
QWidget* SettingsScreen::tileView(const Tile& tile)
{
    using Trailing = Tile::Trailing;
    auto* view = new SettingsTileView(tile.onTap);
    view->setObjectName(QStringLiteral("settingsTile_") + tile.name);
    // The mark shownTiles() looks for; without it the tile would be drawn but not reported.
    view->setProperty("settingsTile", true);
    view->setProperty("tileId", tile.id);
    view->setAccessibleName(tile.title);
    auto* row = new QHBoxLayout(view);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(16);
    const QColor error = currentTheme().scheme.error;
    // The spinner takes the place of the icon, so a busy tile keeps its layout.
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
    texts->addWidget(title);
    if (!tile.subtitle.isEmpty()) {
        auto* subtitle = new ThemedLabel(tile.subtitle, TextRole::bodyMedium,
                                         [](const AppTheme& th) { return th.scheme.onSurfaceVariant; });
        subtitle->setObjectName(QStringLiteral("settingsTileSubtitle"));
        subtitle->setWordWrap(true);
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
                // The style sheet holds a fixed colour value, unlike the icon, which is given a
                // function of the theme. It stays right because a theme change rebuilds the page.
                button->setStyleSheet(QStringLiteral("color: %1;").arg(error.name()));
            }
            // The button handles its own mouse events, so clicking it does not also run the action
            // of the tile around it.
            connect(button, &QPushButton::clicked, this, b.onPressed);
            buttons->addWidget(button, 1);
        }
        texts->addLayout(buttons);
    }
    row->addLayout(texts, 1);
    // Must be the same limit as in resizeEvent() and rebuild(): they decide when to rebuild from
    // it, and with another number here the chevrons would come and go at the wrong width.
    const bool narrowWindow = window()->width() <= 600;
    switch (tile.trailing) {
    case Trailing::none:
        break;
    case Trailing::chevron:
        if (narrowWindow) {
            auto* chevron = new IconLabel(QStringLiteral("chevron_right"), 24);
            chevron->setObjectName(QStringLiteral("settingsTileChevron"));
            chevron->setColor(currentTheme().iconColor);
            row->addWidget(chevron, 0, Qt::AlignVCenter);
        }
        break;
    case Trailing::pencil:
    case Trailing::openInNew: {
        auto* glyph = new IconLabel(
            tile.trailing == Trailing::pencil ? QStringLiteral("edit") : QStringLiteral("open_in_new"), 20);
        glyph->setObjectName(QStringLiteral("settingsTileTrailing"));
        glyph->setColor(currentTheme().iconColor);
        row->addWidget(glyph, 0, Qt::AlignVCenter);
        break;
    }
    case Trailing::swatch:
        row->addWidget(new ColourSquare(tile.swatch), 0, Qt::AlignVCenter);
        break;
    case Trailing::toggle: {
        // The new position of the switch is ignored: the tile's action works out the target state
        // itself, so switch and tile do the same thing. The action is copied because `tile` does
        // not outlive this call.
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
    // As a card the section paints its own background and has larger margins; in the single-column
    // list it is a plain widget, and the dividers added by rebuild() do the separating.
    QWidget* box = card ? new SectionCard : new QWidget;
    box->setObjectName(QStringLiteral("settingsSection_") + section.key);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, card ? 12 : 8, 0, card ? 8 : 0);
    column->setSpacing(0);
    auto* header = new ThemedLabel(
        section.title, TextRole::titleSmall, [](const AppTheme& th) { return th.scheme.primary; }, 700);
    header->setObjectName(QStringLiteral("settingsSectionTitle"));
    header->setContentsMargins(16, 4, 16, 4);
    column->addWidget(header);
    for (const Tile& tile : section.tiles) {
        column->addWidget(tileView(tile));
    }
    return box;
}

// Replaces the whole body each time; no widget in it is updated in place. Pointers to tiles or
// sections are therefore good only until the next call, and state that must survive, such as the
// query and the scroll position, is kept outside the body.
void SettingsScreen::rebuild()
{
    if (m_s.settings) {
        m_progress->setVisible(m_s.settings->isLoadingFont());
    } else {
        m_progress->hide();
    }
    std::vector<Section> all = buildSections();
    std::vector<Section> shown;
    // Only the ids are cleared. m_tileActions keeps entries from earlier passes, which is why
    // runTile() checks this list before it trusts an action.
    m_shownTileIds.clear();
    for (Section& section : all) {
        Section kept{section.key, section.title, {}};
        for (Tile& tile : section.tiles) {
            bool visible = tile.condition;
            if (visible) {
                // A requested id replaces the word search entirely, whatever text the field shows.
                // An id that belongs to no applicable tile leaves the page empty.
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
            // Id and action are read before the tile is moved into `kept` below; after the move
            // both could be empty.
            if (!tile.id.isEmpty()) {
                m_shownTileIds << tile.id;
                if (tile.storesAction) {
                    // An empty action is stored as well, so a tile that has lost its action
                    // overwrites the old closure instead of leaving it to be run.
                    m_tileActions.insert(tile.id, tile.onTap);
                }
            }
            kept.tiles.push_back(std::move(tile));
        }
        // A section with no tile left disappears together with its title.
        if (!kept.tiles.empty()) {
            shown.push_back(std::move(kept));
        }
    }

    // Recorded along with the narrow flag so that resizeEvent() can tell whether a new size would
    // give another layout. Both must come from the same measures it uses, or each resize would ask
    // for a rebuild.
    m_columns = settingsColumnCount(columnArea(), window()->size());
    setProperty("narrowWindow", window()->width() <= 600);
    // One list per column, emptied on each pass; the loops below fill them in the order of
    // display.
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
        // Counts the tiles left after filtering, so a search also changes how the sections are
        // spread.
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
            // Equal stretch for each column, including one that got no section: a search that
            // leaves a single section in a three-column window shows it in the left third.
            row->addLayout(column, 1);
        }
    }
    // Read before the swap, because exchanging the body can move the bar. setValue() below cuts
    // the old position to the new range, so a shorter page ends up at its own end.
    const int scrollPosition = m_scroll->verticalScrollBar() ? m_scroll->verticalScrollBar()->value() : 0;
    // takeWidget() gives the old body back to this method; setWidget() would otherwise delete it
    // on the spot. A rebuild can be running inside a signal, so the old widgets are hidden and
    // deleted only when control returns to the event loop.
    QWidget* old = m_scroll->takeWidget();
    m_scroll->setWidget(body);
    m_body = body;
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
    // Takes the position in `choices`, not the setting's value; optionList() keeps the values that
    // belong to the positions.
    std::function<QCoro::Task<void>(int)> apply;
};

namespace {
// Value and label pairs in the order the dialog shows them.
template <typename T> using Labelled = QList<std::pair<T, QString>>;
} // namespace

// `apply` is kept by value: the dialog outlives the caller's frame.
template <typename T, typename Apply>
SettingsScreen::Options SettingsScreen::optionList(QString title, Labelled<T> options, const T& current,
                                                   Apply apply)
{
    // Splits the pairs into what the dialog needs and a parallel list of values, so the dialog
    // deals in positions only. With the options 0, 1, 3, 7 and index 2 picked, apply receives 3.
    // The mark goes to values equal to the current one; a stored value that is not offered leaves
    // nothing marked.
    Options out{std::move(title), {}, {}};
    QList<T> values;
    for (const auto& [value, label] : options) {
        out.choices << SettingsDialog::Choice{label, value == current};
        values << value;
    }
    // The index must come from the list shown, as at() accepts only positions that exist. The
    // closure holds its own copies of the values and of `apply`, because both originals are gone
    // when the user picks.
    out.apply = [values, apply](int index) -> QCoro::Task<void> { return apply(values.at(index)); };
    return out;
}

std::optional<SettingsScreen::Options> SettingsScreen::optionsOf(Choice setting) const
{
    SettingsViewModel* vm = m_s.settings;
    ClipboardGuard* clipboard = m_s.account.clipboard;
    // The clipboard delay lives in the clipboard guard and the others in the settings model, so
    // only the one that is needed is required. The cases below use the pointers without further
    // checks because of this line.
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
        // The lock service is optional and is held weakly: it may go away while the dialog is
        // open, and the setting is then still saved.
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
        // The default entry comes first and has no value. Picking it passes an empty optional to
        // setFontFamily(), and it is the one marked while no family has been chosen. Its label
        // names the default family of the effective language, which need not be the font in use.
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
            // Zero has a text of its own, since it means only icon and name; other counts go into
            // the counted form, with the number in local digits.
            options.append({count, count == 0
                                       ? l.text(l10n::key::noneIconNameOnly)
                                       : l.format(l10n::key::fieldsCount, FormatUtils::localizeInt(count))});
        }
        return optionList(l.text(l10n::key::gridCardFields), options, vm->gridFieldCount(),
                          [vm](int count) { return vm->setGridFieldCount(count); });
    }
    case Choice::borderStyle: {
        // The first of each pair is the stored word and must stay as it is, since buildSections()
        // compares it with "flat"; only the label is translated.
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
        // A fixed choice of days. The labels come from the same function as the tile's subtitle,
        // so dialog and tile use the same wording.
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
            // Each pattern is shown as an example made from `now`, except "system", which has no
            // pattern to format and gets a translated name.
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
        // "system" is put in front here, whereas the date and time zone loops translate it when
        // they meet it in their option lists. Each further label joins code and symbol, as in "EUR
        // - €".
        Labelled<QString> options{{QStringLiteral("system"), l.text(l10n::key::systemDefault)}};
        for (const auto& [code, symbol] : SettingsLabels::currencyOptions()) {
            options.append({code, code + QStringLiteral(" - ") + symbol});
        }
        return optionList(l.text(l10n::key::selectCurrency), options, vm->currency(),
                          [vm](QString code) { return vm->setCurrency(code); });
    }
    }
    // Reached only by a value without a case above; the caller then shows no dialog.
    return std::nullopt;
}

// Runs any single-choice setting: look up its options, show the dialog, apply the pick. No rebuild
// is asked for here; the tile is redrawn through the changed signals connected in the constructor.
QCoro::Task<void> SettingsScreen::chooseSetting(Choice setting)
{
    // Kept in the coroutine's frame, so the choices and the apply function stay alive while the
    // dialog is open.
    const std::optional<Options> options = optionsOf(setting);
    if (!options) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const auto picked = co_await SettingsDialog::show(this, options->title, options->choices);
    alive.check();
    // An empty result means the dialog was left without a choice; nothing is written then.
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
    // The slider calls back for as long as the dialog is open, so the model is held weakly and
    // checked on each move. Each step is written at once, and nothing is left to save when the
    // dialog closes.
    QPointer<SettingsViewModel> model(vm);
    auto* dialog = new BorderRadiusDialog(vm->borderRadius(), [model](double radius) {
        if (model) {
            model->setBorderRadius(radius);
        }
    });
    co_await showDialog(this, dialog);
}

// Relies on buildSections() attaching this action only when the import hook is set; there is no
// check here.
QCoro::Task<void> SettingsScreen::startImport()
{
    // What the import wrote reaches every list through the vault's change feed.
    co_await m_s.importData(this);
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
    // Closing the dialog without a title ends here, before either the title or the advertised
    // label is touched.
    if (!title) {
        co_return;
    }
    co_await vm->setVaultTitle(*title);
    alive.check();
    // Comes after the title has been stored, so a label made from the saved title is the new one.
    // The check above stands before this line because the hook is a member of the screen.
    if (m_s.refreshAdvertisedLabel) {
        co_await m_s.refreshAdvertisedLabel();
    }
}

} // namespace quorvan
