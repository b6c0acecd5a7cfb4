/*
 * Builds the backups page once in the constructor and from then on only refreshes it from the view
 * model: changes of configuration, rows, progress and busy text arrive as signals and the rebuild
 * and update methods copy them into the widgets. User actions go the other way, as view model
 * tasks started through its run method, or as direct setters for the switch, the device filter and
 * the frequency. Questions the view model has to ask come back through Prompts, which opens
 * dialogs over the screen. Two flags, m_wideLayout and m_cardExpanded, decide where the status
 * card sits and how much of it shows. The view model must exist before the widgets are built,
 * since their connections name it, and must be deleted before the prompts it refers to.
 */
#include "widgets/backups/backups_screen.h"

#include "widgets/backups/backup_restore_dialogs.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/backup/auto_backup_manager.h"
#include "widgets/kit/app_dropdown.h"
#include "widgets/kit/app_switch.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/dialog_result.h"
#include "widgets/kit/flow_layout.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>

#include <algorithm>

namespace quorvan {

using backup::BackupInfo;
using namespace l10n::key;

namespace {

// Compared with the width of the screen itself, without scaling: at 840 the card has its own
// column, at 839 it scrolls with the list.
constexpr int kWideLayout = 840;
// Compared with the width of the whole window, not of the screen, so it is independent of
// kWideLayout: a 700 wide window has one column but still wide tiles.
constexpr int kNarrowTiles = 600;
// The arrow in BackupCardHeader turns for the same 200 ms with a number of its own; change both,
// or the arrow and the fold end at different moments.
constexpr int kFoldMs = 200;

// Plain text is forced because a QLabel otherwise guesses the format, and a text with something
// like a tag in it would be drawn as markup.
QLabel* plainLabel(const QString& text, QWidget* parent, const QString& name = QString())
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (!name.isEmpty()) {
        label->setObjectName(name);
    }
    return label;
}

// The switch has no default, so a compiler that checks enumerations can point out a new frequency
// without a label. The empty string after it is only for a value outside the enumeration.
QString frequencyLabel(const AppLocalizations& l, AutoBackupFrequency f)
{
    switch (f) {
    case AutoBackupFrequency::onChange:
        return l.text(autoBackupFrequencyOnChange);
    case AutoBackupFrequency::daily:
        return l.text(autoBackupFrequencyDaily);
    case AutoBackupFrequency::weekly:
        return l.text(autoBackupFrequencyWeekly);
    case AutoBackupFrequency::testOnChange:
        return l.text(autoBackupFrequencyTestOnChange);
    case AutoBackupFrequency::testEveryMinute:
        return l.text(autoBackupFrequencyTestEveryMinute);
    case AutoBackupFrequency::testEvery5Minutes:
        return l.text("autoBackupFrequencyTestEvery5Minutes");
    }
    return QString();
}

// The strings are taken by value because this is a coroutine: it is suspended while the dialog is
// open, and references to the caller's temporaries would be dangling by then. An answer without a
// value counts as no, so only an explicit yes confirms.
QCoro::Task<bool> confirmWithDialog(QWidget* parent, QString title, QString message, QString confirmLabel)
{
    const auto answer = co_await ConfirmationDialog::show(parent, title, message, confirmLabel, true);
    co_return answer.value_or(false);
}

} // namespace
namespace {

// A function and not a stored colour, so it can be handed over as a colour rule and gives the
// right result for whichever theme it is called with.
QColor variantColor(const AppTheme& t)
{
    return t.scheme.onSurfaceVariant;
}

// The warning box: a rounded warning icon and a small text on the tertiary container colour.
class BackupWarningBox : public QWidget {
  public:
    // The label is created without a parent and gets one when the row layout takes it. The theme
    // connection uses the box as its context, so it ends with the box.
    BackupWarningBox(const QString& text, QWidget* parent) : QWidget(parent)
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(10);
        m_icon = new IconLabel(QStringLiteral("warning_amber"), 20, this);
        row->addWidget(m_icon, 0, Qt::AlignTop);
        auto* label = new ThemedLabel(text, TextRole::bodySmall,
                                      [](const AppTheme& t) { return t.scheme.onTertiaryContainer; });
        label->setWordWrap(true);
        row->addWidget(label, 1);
        connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] { recolor(); });
        recolor();
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        fillBackupShape(p, this, currentTheme().scheme.tertiaryContainer);
    }

  private:
    // The label follows the theme by its own colour rule; what is left to do here is to set the
    // icon's rule again and to repaint the background, which paintEvent reads from the current
    // theme.
    void recolor()
    {
        m_icon->setColorRule([](const AppTheme& t) { return t.scheme.onTertiaryContainer; });
        update();
    }
    IconLabel* m_icon;
};

QWidget* warningBox(const QString& text, QWidget* parent)
{
    return new BackupWarningBox(text, parent);
}

// The empty list: a large folder icon above the text, both faint.
QWidget* emptyState(const QString& text, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 24, 0, 24);
    // Kept in a variable because the icon and the text share it, and copied into the lambda below,
    // which outlives this function.
    const ThemeColor faint = [](const AppTheme& t) {
        QColor c = t.scheme.onSurface;
        c.setAlphaF(0.6f);
        return c;
    };
    auto* icon = new QLabel(box);
    icon->setAlignment(Qt::AlignCenter);
    // A pixmap has its colour baked in, so it has to be drawn again after a theme switch; the text
    // needs no such step, as it holds the rule itself. The label is the context of the connection,
    // so the captured pointer is not used after the label is gone.
    const auto paintIcon = [icon, faint] {
        icon->setPixmap(materialIcon(QStringLiteral("folder_open"), faint(currentTheme()), scaledPx(48))
                            .pixmap(scaledPx(48), scaledPx(48)));
    };
    paintIcon();
    QObject::connect(&ThemeManager::instance(), &ThemeManager::themeChanged, icon, paintIcon);
    column->addWidget(icon);
    auto* label = new ThemedLabel(text, TextRole::bodyLarge, faint);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    column->addWidget(label);
    return box;
}

} // namespace

// The card that holds the status and the settings: flat, with the house corners, clipping what
// it folds away. Wide pages show it without a fill.
class BackupCard : public QWidget {
  public:
    using QWidget::QWidget;
    // applyLayout sets this to the opposite of the wide flag: filled on narrow pages, where the
    // card lies above the list, and bare in the side column.
    void setFilled(bool filled)
    {
        m_filled = filled;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!m_filled) {
            return;
        }
        QPainter p(this);
        fillBackupShape(p, this, currentTheme().scheme.surfaceContainerLow);
    }

  private:
    bool m_filled = false;
};

// The card's header: the status block, and on narrow pages the toggle of the whole card, with
// an arrow that turns half a turn as the card opens.
class BackupCardHeader : public QAbstractButton {
  public:
    explicit BackupCardHeader(QWidget* parent) : QAbstractButton(parent)
    {
        // The texts inside draw in their own colours, not in the button text colour (children
        // take their text role from the background role they inherit).
        setBackgroundRole(QPalette::Window);
        setForegroundRole(QPalette::WindowText);
        // With this attribute Qt repaints the header when the pointer enters or leaves; the hover
        // fill in paintEvent depends on that.
        setAttribute(Qt::WA_Hover);
        repaintOnThemeChange(this);
        m_turn.setDuration(200);
        m_turn.setEasingCurve(QEasingCurve::InOutCubic);
        connect(&m_turn, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }
    // Turning this off also takes the header out of the tab order. Mouse clicks still emit
    // clicked, which is why the handler in buildStatusCard checks the layout again before it
    // toggles.
    void setFoldable(bool foldable)
    {
        m_foldable = foldable;
        setFocusPolicy(foldable ? Qt::StrongFocus : Qt::NoFocus);
        setCursor(foldable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
    // The arrow rests at 0 degrees when folded and at 180 when open. m_angle is that resting
    // angle; while the animation runs, the painted angle comes from the animation instead.
    void setExpanded(bool expanded, bool animate)
    {
        const double target = expanded ? 180.0 : 0.0;
        m_turn.stop();
        if (animate && motion::enabled()) {
            // The start has to be read before m_angle takes the new target further down. Opening
            // from rest runs from 0 to 180; with the assignment first, both ends would be 180 and
            // nothing would turn.
            m_turn.setStartValue(angle());
            m_turn.setEndValue(target);
            m_turn.start();
        } else {
            m_turn.setStartValue(target);
            m_turn.setEndValue(target);
            m_angle = target;
        }
        m_angle = target;
        update();
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }
    bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
    // The status texts wrap, so the header grows taller as it gets narrower and has to pass the
    // layout's answer on. Without a layout it returns -1, Qt's value for a height that does not
    // depend on the width.
    int heightForWidth(int w) const override { return layout() ? layout()->totalHeightForWidth(w) : -1; }

  protected:
    // QAbstractButton reacts to the space key by itself; Return and Enter are added here, and only
    // while the header is foldable. Other keys go to the base class, so the space key and focus
    // movement keep working.
    void keyPressEvent(QKeyEvent* event) override
    {
        if (m_foldable && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }
    // On wide pages the header paints nothing of its own, and just the child widgets show. On
    // narrow pages it paints the hover or press fill first and the arrow over it.
    void paintEvent(QPaintEvent*) override
    {
        if (!m_foldable) {
            return;
        }
        const AppTheme& t = currentTheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || isDown()) {
            QColor hover = t.scheme.onSurface;
            hover.setAlphaF(isDown() ? 0.10f : 0.05f);
            fillBackupShape(p, this, hover);
        }
        const int size = scaledPx(24);
        // The arrow keeps 12 px from the right edge and 14 from the top. At scale 1 and a width of
        // 400 its left edge is at 400 - 24 - 12 = 364.
        const QRect arrow(width() - size - scaledPx(12), scaledPx(14), size, size);
        // The painter turns about its origin, so the origin moves to the arrow's centre, turns,
        // and moves back. Without the two moves the arrow would swing around the header's top left
        // corner.
        p.translate(arrow.center());
        p.rotate(angle());
        p.translate(-arrow.center());
        materialIcon(QStringLiteral("expand_more"), variantColor).paint(&p, arrow);
    }

  private:
    // The one place that decides between the moving and the resting angle, used both for painting
    // and as the start of the next turn.
    double angle() const
    {
        return m_turn.state() == QAbstractAnimation::Running ? m_turn.currentValue().toDouble() : m_angle;
    }
    bool m_foldable = false;
    double m_angle = 0.0;
    QVariantAnimation m_turn;
};

namespace {

// The frequency row: icon, title and the current frequency, and a drop-down arrow; the whole
// row opens the menu of frequencies.
class FrequencyRow : public QAbstractButton {
  public:
    // The second line starts empty; rebuildSettings fills it through setCurrent. The palette roles
    // are set for the same reason as in BackupCardHeader: the texts inside must not take the
    // button text colour.
    explicit FrequencyRow(QWidget* parent) : QAbstractButton(parent)
    {
        const AppLocalizations l = AppLocalizations::of(parent);
        setAttribute(Qt::WA_Hover);
        setBackgroundRole(QPalette::Window);
        setForegroundRole(QPalette::WindowText);
        setCursor(Qt::PointingHandCursor);
        setToolTip(plainToolTip(l.text(autoBackupFrequency)));
        setAccessibleName(l.text(autoBackupFrequency));
        repaintOnThemeChange(this);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 6, 0, 6);
        row->setSpacing(12);
        row->addWidget(themedGlyph(QStringLiteral("schedule"), 22, variantColor, this), 0, Qt::AlignVCenter);
        auto* text = new QVBoxLayout();
        text->setSpacing(2);
        text->addWidget(new ThemedLabel(l.text(autoBackupFrequency), TextRole::bodyLarge));
        m_current = new ThemedLabel(QString(), TextRole::bodyMedium);
        m_current->setObjectName(QStringLiteral("frequencyLabel"));
        m_current->setWordWrap(true);
        text->addWidget(m_current);
        row->addLayout(text, 1);
        row->addWidget(themedGlyph(QStringLiteral("arrow_drop_down"), 24, variantColor, this), 0,
                       Qt::AlignVCenter);
    }
    void setCurrent(const QString& label) { m_current->setText(label); }
    QString current() const { return m_current->text(); }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }
    bool hasHeightForWidth() const override { return layout()->hasHeightForWidth(); }
    int heightForWidth(int w) const override { return layout()->totalHeightForWidth(w); }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        // A disabled row shows no highlight, so it does not look clickable while automatic backups
        // are off. Hover and press share one strength here, unlike in the card's header.
        if (!isEnabled() || !(underMouse() || isDown())) {
            return;
        }
        QPainter p(this);
        QColor hover = currentTheme().scheme.onSurface;
        hover.setAlphaF(0.05f);
        fillBackupShape(p, this, hover);
    }

  private:
    ThemedLabel* m_current;
};

} // namespace

// The questions of the view model, answered with this screen's dialogs.
class BackupsScreen::Prompts : public BackupsPrompts {
  public:
    // Keeps a plain reference, so the screen has to outlive it. Nothing is read from the screen
    // here, which allows the object to be made in the screen's own initialiser list, before the
    // screen is complete.
    explicit Prompts(BackupsScreen& screen) : m_screen(screen) {}
    // Like the other answers in this class, this is not a coroutine but returns the task of the
    // dialog it opens. So no frame of its own is left waiting, and the run is moved on to the
    // dialog.
    QCoro::Task<std::optional<AutoBackupResult>> runReported(Run run) override
    {
        return FolderBackupDialog::show(&m_screen, m_screen.m_s.manager, std::move(run));
    }
    QCoro::Task<bool> chooseFolder() override
    {
        return BackupLocationFlows::chooseFolder(
            &m_screen, {&m_screen.m_s.manager, &m_screen.m_s.backups, m_screen.m_s.dialogs},
            m_screen.m_tasks.guard());
    }
    // Goes through the hook so that the owner of the screen can replace the question. The
    // constructor puts a default there when none is given; calling an empty std::function would
    // throw.
    QCoro::Task<bool> confirmDelete(QString message) override
    {
        return m_screen.m_hooks.confirmDelete(&m_screen, std::move(message));
    }
    QCoro::Task<bool> confirmRestore() override { return BackupRestoreDialogs::confirmRestore(&m_screen); }
    QCoro::Task<std::optional<BackupInfo>>
    pickBackup(QList<std::pair<BackupInfo, BackupDeviceLabel>> offered) override
    {
        return BackupRestoreDialogs::pickBackup(&m_screen, std::move(offered));
    }

  private:
    BackupsScreen& m_screen;
};

// The order matters. The prompts and the delete hook come before the view model, which takes the
// prompts by reference. The view model comes before the widgets, because the builders connect to
// it. The first fill comes last, because rebuildList ends in updateActions, which touches the top
// bar, the strip, the stack and the list alike.
BackupsScreen::BackupsScreen(BackupsServices services, BackupsScreenHooks hooks,
                             std::optional<QCoro::Task<>> waitBeforeRefresh, QWidget* parent)
    : QWidget(parent), m_s(services), m_hooks(std::move(hooks)), m_prompts(std::make_unique<Prompts>(*this))
{
    const AppLocalizations l = AppLocalizations::of(this);
    setObjectName(QStringLiteral("backupsScreen"));
    // Only a missing hook is filled, so one given by the caller stays as it is. The title and the
    // button text are looked up when the question is asked, for the widget it is asked over.
    if (!m_hooks.confirmDelete) {
        m_hooks.confirmDelete = [](QWidget* parent, QString message) {
            const AppLocalizations t = AppLocalizations::of(parent);
            return confirmWithDialog(parent, t.text(backupDeleteConfirmTitle), message, t.text("delete"));
        };
    }
    m_vm = new BackupsViewModel(m_s, *m_prompts, m_hooks.restartDelayMs, std::move(waitBeforeRefresh), this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addLayout(buildTopBar(l));
    root->addWidget(buildRefreshStrip(l));

    m_stack = new QStackedWidget(this);
    root->addWidget(m_stack, 1);
    auto* page = new QWidget(m_stack);
    // The page has to be added first: updateActions switches the stack by number, 0 for this page
    // and 1 for the restore progress added below.
    m_stack->addWidget(page);
    auto* columns = new QHBoxLayout(page);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    addSideColumn(columns, l);
    addBackupList(columns, l);
    m_stack->addWidget(buildRestoreProgress(l));

    // Most widgets follow a theme switch by themselves through colour rules. These three steps are
    // for what was worked out from the old theme: the status colour, kept as a fixed value, the
    // settings icon, and the icon on the back up button, which has its colour drawn into it.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] {
        rebuildStatus();
        rebuildSettings();
        updateBackUpNowIcon();
    });
    // Connected before the first fill, so that a change in the view model from this point on
    // reaches widgets that already exist.
    followViewModel();
    rebuildStatus();
    rebuildSettings();
    rebuildList();
    // Sets the card to its starting form without movement, since nothing is on screen yet that
    // could fold.
    applyCardState(false);
}

// The title, the refresh button and the restore menu.
QLayout* BackupsScreen::buildTopBar(const AppLocalizations& l)
{
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(16, 12, 16, 8);
    auto* title = new ThemedLabel(l.text(backups), TextRole::titleLarge);
    // Lets the title give way on a narrow page; otherwise its text width would be a lower limit
    // for the whole bar.
    title->setMinimumWidth(0);
    bar->addWidget(title, 1);
    m_restoreMenu = new QToolButton(this);
    m_restoreMenu->setObjectName(QStringLiteral("restoreMenuButton"));
    m_restoreMenu->setAutoRaise(true);
    m_restoreMenu->setIcon(materialIcon(QStringLiteral("settings_backup_restore"),
                                        [](const AppTheme& t) { return t.scheme.primary; }));
    setScaledIconSize(m_restoreMenu, 22);
    m_restoreMenu->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_restoreMenu->setText(l.text(backupRestoreFrom));
    m_restoreMenu->setToolTip(plainToolTip(l.text(backupRestoreFrom)));
    // A click opens the menu directly. The button has no action of its own, so nothing is
    // connected to its clicked signal.
    m_restoreMenu->setPopupMode(QToolButton::InstantPopup);
    m_restoreMenu->setProperty("houseRole", "menuButton");
    auto* menu = new QMenu(m_restoreMenu);
    stylePopupMenu(menu);
    QAction* fromFile = buildPopupMenuItem(menu, QStringLiteral("description"), l.text(backupRestoreFromFile),
                                           QStringLiteral("file"));
    fromFile->setObjectName(QStringLiteral("restoreFromFileAction"));
    QAction* fromFolder = buildPopupMenuItem(menu, QStringLiteral("folder"), l.text(backupRestoreFromFolder),
                                             QStringLiteral("folder"));
    fromFolder->setObjectName(QStringLiteral("restoreFromFolderAction"));
    m_restoreMenu->setMenu(menu);
    // Reading the list again: the button for the eye and the pointer, F5 for the keyboard.
    m_refreshButton = iconToolButton(QStringLiteral("refresh"), l.text(l10n::key::refresh), 22);
    m_refreshButton->setObjectName(QStringLiteral("refreshButton"));
    m_refreshButton->setAccessibleName(l.text(l10n::key::refresh));
    // The shortcut presses the button, so key and pointer share the one connection below. It also
    // means that disabling the button, as updateActions does during a restore, switches the key
    // off too.
    m_refreshButton->setShortcut(QKeySequence::Refresh);
    bar->addWidget(m_refreshButton);
    bar->addWidget(m_restoreMenu);
    // The view model is the context object here and for the other actions it runs, so the
    // connections end when the destructor deletes it, while the buttons still exist for a moment.
    // The text is the name handed to run along with the task.
    connect(fromFile, &QAction::triggered, m_vm,
            [this] { m_vm->run(m_vm->restoreFromFile(), "restore from file"); });
    connect(fromFolder, &QAction::triggered, m_vm,
            [this] { m_vm->run(m_vm->restoreFromFolder(), "restore from folder"); });
    connect(m_refreshButton, &QToolButton::clicked, m_vm, [this] { m_vm->run(m_vm->refresh(), "refresh"); });
    return bar;
}

// The strip that shows while the list is read again.
QWidget* BackupsScreen::buildRefreshStrip(const AppLocalizations& l)
{
    m_refreshStrip = new QWidget(this);
    m_refreshStrip->setObjectName(QStringLiteral("refreshingStrip"));
    auto* strip = new QHBoxLayout(m_refreshStrip);
    strip->setContentsMargins(0, 0, 0, 0);
    strip->addStretch();
    strip->addWidget(new BusySpinner(12, 2, m_refreshStrip));
    strip->addWidget(new ThemedLabel(l.text(backupsRefreshing), TextRole::bodySmall));
    strip->addStretch();
    setScaledFixedHeight(m_refreshStrip, 36);
    // Hidden until updateActions finds a refresh running on a list that is already loaded. The
    // first load shows the large spinner in the list instead, so the two do not appear together.
    m_refreshStrip->hide();
    return m_refreshStrip;
}

void BackupsScreen::addSideColumn(QHBoxLayout* columns, const AppLocalizations& l)
{
    auto* sideBody = new QWidget;
    m_sideLayout = new QVBoxLayout(sideBody);
    // 360 for the column itself, 32 between it and the list.
    m_sideLayout->setContentsMargins(16, 0, 32, 16);
    m_side = transparentScrollArea(sideBody);
    m_side->setObjectName(QStringLiteral("backupSideColumn"));
    m_side->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not fixed: a wide window resized straight to a phone's width must not be held back by the
    // column it is about to drop.
    m_side->setMinimumWidth(0);
    // At scale 1 this is 408. A page 1000 wide would give the column 5/9 of the width by the
    // stretch factors, about 555; the limit cuts that to 408 and leaves 592 to the list.
    m_side->setMaximumWidth(scaledPx(16 + 360 + 32));
    // Ignored makes the layout disregard the width the content asks for, so the column follows
    // only its stretch factor and the limits above.
    m_side->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    columns->addWidget(m_side, 5);
    m_sideLayout->addWidget(buildStatusCard(l));
    // The stretch keeps the card at the top. applyLayout puts the card back at index 0, before
    // this stretch, when the page turns wide again.
    m_sideLayout->addStretch();
}

// The card is a header over a body, and the body holds two widgets that replace each other: the
// settings, and the short warning for the folded state. applyCardState chooses between them and
// animates the body's height, not theirs. The members are set in nesting order because the helper
// builders use m_card and m_settingsBlock as parents.
BackupCard* BackupsScreen::buildStatusCard(const AppLocalizations& l)
{
    m_card = new BackupCard(this);
    m_card->setObjectName(QStringLiteral("backupStatusCard"));
    auto* cardLayout = new QVBoxLayout(m_card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);
    cardLayout->addWidget(buildStatusHeader());
    m_cardBody = new QWidget(m_card);
    m_cardBody->setObjectName(QStringLiteral("backupCardBody"));
    auto* body = new QVBoxLayout(m_cardBody);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    cardLayout->addWidget(m_cardBody);
    m_collapsedWarning = warningBox(l.text(backupOnDeviceWarning), m_cardBody);
    m_collapsedWarning->setObjectName(QStringLiteral("collapsedOnDeviceWarning"));
    body->addWidget(m_collapsedWarning);
    m_settingsBlock = new QWidget(m_cardBody);
    m_settingsBlock->setObjectName(QStringLiteral("backupSettingsBlock"));
    auto* settingsColumn = new QVBoxLayout(m_settingsBlock);
    settingsColumn->setContentsMargins(0, 16, 0, 0);
    settingsColumn->setSpacing(12);
    body->addWidget(m_settingsBlock);
    settingsColumn->addWidget(buildNoLocationBlock(l));
    settingsColumn->addWidget(buildLocationBlock(l));
    // On wide pages the card is always open, so a click there must not change m_cardExpanded; it
    // would change how the card looks after the next switch to a narrow page.
    connect(m_cardHeader, &QAbstractButton::clicked, this, [this] {
        if (!m_wideLayout) {
            setCardExpanded(!m_cardExpanded);
        }
    });
    return m_card;
}

// The card's header: the status icon (a spinner while a backup runs) and its three lines.
BackupCardHeader* BackupsScreen::buildStatusHeader()
{
    m_cardHeader = new BackupCardHeader(m_card);
    m_cardHeader->setObjectName(QStringLiteral("backupCardToggle"));
    auto* status = new QHBoxLayout(m_cardHeader);
    status->setSpacing(12);
    auto* lead = new QWidget(m_cardHeader);
    setScaledFixedSize(lead, 28, 28);
    // Icon and spinner lie in the same box of fixed size, so the texts beside them do not shift
    // when a backup starts or ends.
    auto* leadLayout = new QStackedLayout(lead);
    m_statusIcon = new IconLabel(QStringLiteral("folder_off"), 26, lead);
    m_statusIcon->setObjectName(QStringLiteral("statusIcon"));
    auto* spinner = new BusySpinner(22, 2, lead);
    spinner->setObjectName(QStringLiteral("statusSpinner"));
    m_statusSpinner = spinner;
    leadLayout->addWidget(m_statusIcon);
    leadLayout->addWidget(spinner);
    status->addWidget(lead, 0, Qt::AlignTop);
    auto* statusText = new QVBoxLayout();
    statusText->setSpacing(2);
    m_statusTitle = new ThemedLabel(QString(), TextRole::titleMedium);
    m_statusTitle->setObjectName(QStringLiteral("statusTitle"));
    m_statusTitle->setWordWrap(true);
    m_statusTimes = new ThemedLabel(QString(), TextRole::bodySmall, variantColor);
    m_statusTimes->setObjectName(QStringLiteral("statusTimes"));
    m_statusTimes->setWordWrap(true);
    m_statusDetail = new ThemedLabel(QString(), TextRole::bodySmall, variantColor);
    m_statusDetail->setObjectName(QStringLiteral("statusDetail"));
    m_statusDetail->setWordWrap(true);
    statusText->addWidget(m_statusTitle);
    statusText->addWidget(m_statusTimes);
    statusText->addWidget(m_statusDetail);
    status->addLayout(statusText, 1);
    // Leaves room at the right end, where the header paints its arrow over the background; no
    // widget stands there that would hold the texts back.
    status->addSpacing(28);
    return m_cardHeader;
}

// Without a folder: the choice between a folder and keeping backups on this device.
QWidget* BackupsScreen::buildNoLocationBlock(const AppLocalizations& l)
{
    // Shown or hidden against m_withLocation in rebuildSettings, which tests the same condition
    // both ways, so exactly one of the two blocks is in use.
    m_noLocation = new QWidget(m_settingsBlock);
    auto* noLocation = new QVBoxLayout(m_noLocation);
    noLocation->setContentsMargins(0, 0, 0, 0);
    auto* intro = new ThemedLabel(l.text(autoBackupIntro), TextRole::bodySmall);
    intro->setWordWrap(true);
    noLocation->addWidget(intro);
    auto* noLocationButtons = new FlowLayout(nullptr, 8);
    m_chooseFolder = new QPushButton(l.text(autoBackupChooseFolderButton), m_noLocation);
    m_chooseFolder->setObjectName(QStringLiteral("chooseFolderButton"));
    m_chooseFolder->setProperty("variant", "filled");
    m_chooseFolder->setIcon(materialIcon(QStringLiteral("create_new_folder"),
                                         [](const AppTheme& t) { return t.scheme.onPrimary; }));
    m_keepOnDevice = new QPushButton(l.text(backupKeepOnDevice), m_noLocation);
    m_keepOnDevice->setObjectName(QStringLiteral("keepOnDeviceButton"));
    m_keepOnDevice->setProperty("variant", "text");
    noLocationButtons->addWidget(m_chooseFolder);
    noLocationButtons->addWidget(m_keepOnDevice);
    noLocation->addLayout(noLocationButtons);
    connect(m_chooseFolder, &QPushButton::clicked, m_vm, [this] { runChooseFolder(); });
    connect(m_keepOnDevice, &QPushButton::clicked, m_vm, [this] { runKeepOnDevice(); });
    return m_noLocation;
}

// With a folder: where backups go, the automatic backup switch, its frequency and what is kept.
QWidget* BackupsScreen::buildLocationBlock(const AppLocalizations& l)
{
    m_withLocation = new QWidget(m_settingsBlock);
    auto* withLocation = new QVBoxLayout(m_withLocation);
    withLocation->setContentsMargins(0, 0, 0, 0);
    withLocation->setSpacing(12);
    auto* locationRow = new QHBoxLayout();
    locationRow->setSpacing(12);
    m_locationIcon = new IconLabel(QStringLiteral("computer"), 22, m_withLocation);
    locationRow->addWidget(m_locationIcon, 0, Qt::AlignTop);
    auto* locationText = new QVBoxLayout();
    locationText->setSpacing(2);
    locationText->addWidget(new ThemedLabel(l.text(autoBackupLocation), TextRole::bodyLarge));
    m_locationLabel = new ThemedLabel(QString(), TextRole::bodyMedium);
    m_locationLabel->setObjectName(QStringLiteral("locationLabel"));
    m_locationLabel->setWordWrap(true);
    m_spaceLabel = new ThemedLabel(QString(), TextRole::bodySmall, variantColor);
    m_spaceLabel->setObjectName(QStringLiteral("spaceLabel"));
    locationText->addWidget(m_locationLabel);
    locationText->addWidget(m_spaceLabel);
    locationRow->addLayout(locationText, 1);
    // This button and the change menu after it take turns. While backups stay in the app's own
    // storage, the only choice left is a folder, so one button is enough; with a folder in use,
    // the menu offers another folder or going back to this device.
    m_locationChoose = new QPushButton(l.text(autoBackupChooseFolderButton), m_withLocation);
    m_locationChoose->setObjectName(QStringLiteral("locationChooseButton"));
    m_locationChoose->setProperty("variant", "tonal");
    m_locationChange = new QToolButton(m_withLocation);
    m_locationChange->setObjectName(QStringLiteral("locationChangeButton"));
    m_locationChange->setText(l.text(change));
    m_locationChange->setAutoRaise(true);
    m_locationChange->setPopupMode(QToolButton::InstantPopup);
    m_locationChange->setProperty("houseRole", "menuButton");
    auto* changeMenu = new QMenu(m_locationChange);
    stylePopupMenu(changeMenu);
    QAction* changeChoose =
        buildPopupMenuItem(changeMenu, QStringLiteral("folder_open"), l.text(autoBackupChooseFolderButton),
                           QStringLiteral("choose"));
    QAction* changeKeep = buildPopupMenuItem(changeMenu, QStringLiteral("computer"),
                                             l.text(backupKeepOnDevice), QStringLiteral("keep"));
    changeKeep->setObjectName(QStringLiteral("changeKeepOnDeviceAction"));
    m_locationChange->setMenu(changeMenu);
    locationRow->addWidget(m_locationChoose, 0, Qt::AlignVCenter);
    locationRow->addWidget(m_locationChange, 0, Qt::AlignVCenter);
    withLocation->addLayout(locationRow);
    m_onDeviceWarning = warningBox(l.text(backupOnDeviceWarning), m_withLocation);
    m_onDeviceWarning->setObjectName(QStringLiteral("onDeviceWarning"));
    withLocation->addWidget(m_onDeviceWarning);
    auto* switchRow = new QHBoxLayout();
    switchRow->setSpacing(12);
    switchRow->addWidget(themedGlyph(QStringLiteral("autorenew"), 22, variantColor, m_withLocation));
    switchRow->addWidget(new ThemedLabel(l.text(autoBackup), TextRole::bodyLarge), 1);
    // Starts off only as a placeholder, as rebuildSettings sets it from the configuration before
    // the constructor ends. A switch by the user goes straight to the view model.
    m_autoSwitch = new AppSwitch(
        false, [this](bool on) { m_vm->setAutoBackup(on); }, m_withLocation);
    m_autoSwitch->setObjectName(QStringLiteral("autoBackupSwitch"));
    m_autoSwitch->setAccessibleName(l.text(autoBackup));
    switchRow->addWidget(m_autoSwitch);
    withLocation->addLayout(switchRow);
    // rebuildSettings casts this member back to FrequencyRow with static_cast, which checks
    // nothing at run time, so another kind of widget here needs a change there as well.
    m_frequency = new FrequencyRow(m_withLocation);
    m_frequency->setObjectName(QStringLiteral("frequencyRow"));
    withLocation->addWidget(m_frequency);
    m_retention = new ThemedLabel(QString(), TextRole::bodySmall);
    m_retention->setObjectName(QStringLiteral("retentionNote"));
    m_retention->setWordWrap(true);
    withLocation->addWidget(m_retention);
    connect(m_locationChoose, &QPushButton::clicked, m_vm, [this] { runChooseFolder(); });
    connect(changeChoose, &QAction::triggered, m_vm, [this] { runChooseFolder(); });
    connect(changeKeep, &QAction::triggered, m_vm, [this] { runKeepOnDevice(); });
    connect(m_frequency, &QAbstractButton::clicked, this, &BackupsScreen::openFrequencyMenu);
    return m_withLocation;
}

// The column is built from top to bottom: header, device filter, folder note, tiles, loading
// spinner and the general notes. On narrow pages applyLayout inserts the card at index 0, above
// all of these.
void BackupsScreen::addBackupList(QHBoxLayout* columns, const AppLocalizations& l)
{
    auto* mainBody = new QWidget;
    mainBody->setObjectName(QStringLiteral("backupMainColumn"));
    m_mainLayout = new QVBoxLayout(mainBody);
    m_mainLayout->setContentsMargins(0, 0, 16, 16);
    m_mainLayout->setSpacing(12);
    m_main = transparentScrollArea(mainBody);
    m_main->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    columns->addWidget(m_main, 4);
    auto* header = new QHBoxLayout();
    auto* yours = new ThemedLabel(l.text(backupsYourBackups), TextRole::titleMedium);
    yours->setWordWrap(true);
    header->addWidget(yours, 1);
    m_backUpNow = new QPushButton(l.text(backupNow), mainBody);
    m_backUpNow->setObjectName(QStringLiteral("backUpNowButton"));
    m_backUpNow->setProperty("variant", "tonal");
    setScaledIconSize(m_backUpNow, 18);
    m_backUpSpin = new QTimer(m_backUpNow);
    m_backUpSpin->setInterval(50);
    connect(m_backUpSpin, &QTimer::timeout, this, [this] {
        // Each tick adds 24 degrees, so a full turn takes 360 / 24 = 15 ticks of 50 ms, or 750 ms.
        // The remainder brings 336 + 24 back to 0 and keeps the angle below 360.
        m_backUpSpinAngle = (m_backUpSpinAngle + 24) % 360;
        updateBackUpNowIcon();
    });
    header->addWidget(m_backUpNow);
    m_mainLayout->addLayout(header);
    // Created with the value for all devices and no entries; rebuildList supplies the entries and
    // the selected one each time the rows change.
    m_filterRow = new AppDropdown(
        QVariant(BackupsViewModel::allDevices), {},
        [this](const QVariant& value) { m_vm->setDeviceFilter(value.toString()); }, l.text(backupsShowFrom),
        mainBody);
    m_filterRow->setObjectName(QStringLiteral("deviceFilterRow"));
    m_filterRow->combo()->setObjectName(QStringLiteral("deviceFilter"));
    // Long device names are cut rather than widening the page.
    m_filterRow->combo()->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_filterRow->combo()->setMinimumContentsLength(8);
    m_filterRow->setMaximumWidth(scaledPx(360));
    m_mainLayout->addWidget(m_filterRow);
    m_unavailable = new QWidget(mainBody);
    auto* unavailable = new QHBoxLayout(m_unavailable);
    unavailable->setContentsMargins(0, 0, 0, 0);
    unavailable->addWidget(themedGlyph(QStringLiteral("folder_off"), 18, variantColor, m_unavailable), 0,
                           Qt::AlignTop);
    m_unavailableText = new ThemedLabel(QString(), TextRole::bodySmall, variantColor);
    m_unavailableText->setObjectName(QStringLiteral("folderUnavailableNote"));
    m_unavailableText->setWordWrap(true);
    m_retry = new QPushButton(l.text(retry), m_unavailable);
    m_retry->setObjectName(QStringLiteral("retryButton"));
    m_retry->setProperty("variant", "text");
    unavailable->addWidget(m_unavailableText, 1);
    unavailable->addWidget(m_retry, 0, Qt::AlignTop);
    m_mainLayout->addWidget(m_unavailable);
    // The tiles have a box of their own so that rebuildList can empty its layout completely
    // without touching the header, the filter or the notes around it.
    m_tilesBox = new QWidget(mainBody);
    m_tilesBox->setObjectName(QStringLiteral("backupList"));
    m_tilesLayout = new QVBoxLayout(m_tilesBox);
    m_tilesLayout->setContentsMargins(0, 0, 0, 0);
    m_tilesLayout->setSpacing(8);
    m_mainLayout->addWidget(m_tilesBox);
    m_loading = new QWidget(mainBody);
    m_loading->setObjectName(QStringLiteral("backupsLoading"));
    auto* loading = new QHBoxLayout(m_loading);
    loading->addStretch();
    loading->addWidget(new BusySpinner(28, 3, m_loading));
    loading->addStretch();
    m_mainLayout->addWidget(m_loading);
    m_mainLayout->addSpacing(16);
    m_mainLayout->addWidget(
        backupNoteLine(QStringLiteral("info_outline"), l.text(backupEncryptedNote), mainBody));
    m_mainLayout->addWidget(backupNoteLine(QStringLiteral("download"), l.text(backupDownloadNote), mainBody));
    m_mainLayout->addWidget(
        backupNoteLine(QStringLiteral("lock_outline"), l.text(autoBackupPrivacyNote), mainBody));
    m_mainLayout->addStretch();
    connect(m_backUpNow, &QPushButton::clicked, m_vm,
            [this] { m_vm->run(m_vm->backUpNow(), "back up now"); });
    connect(m_retry, &QPushButton::clicked, m_vm, [this] { m_vm->run(m_vm->refresh(), "refresh"); });
}

// The page that replaces the others while a restore runs.
QWidget* BackupsScreen::buildRestoreProgress(const AppLocalizations& l)
{
    auto* progress = new QWidget(m_stack);
    auto* progressLayout = new QVBoxLayout(progress);
    progressLayout->setContentsMargins(24, 24, 24, 24);
    progressLayout->addStretch();
    m_restorePercent = new ThemedLabel(QStringLiteral("0%"), TextRole::headlineMedium);
    m_restorePercent->setObjectName(QStringLiteral("restorePercent"));
    m_restorePercent->setAlignment(Qt::AlignCenter);
    m_restoreBar = new QProgressBar(progress);
    m_restoreBar->setObjectName(QStringLiteral("restoreProgressBar"));
    // A thousand steps let the bar move by tenths of a percent, finer than the whole percent shown
    // in the text above it.
    m_restoreBar->setRange(0, 1000);
    m_restoreBar->setTextVisible(false);
    m_restoreLabel = new ThemedLabel(l.text(restoringBackup), TextRole::bodyMedium);
    m_restoreLabel->setObjectName(QStringLiteral("restoreLabel"));
    m_restoreLabel->setWordWrap(true);
    m_restoreLabel->setAlignment(Qt::AlignCenter);
    progressLayout->addWidget(m_restorePercent);
    progressLayout->addWidget(m_restoreBar);
    progressLayout->addWidget(m_restoreLabel);
    progressLayout->addStretch();
    return progress;
}

// Maps the signals to the smallest refresh that covers them. A change of configuration also needs
// updateActions, because the back up button depends on whether there is a location. A change of
// rows rebuilds the list in full, because the tiles' actions refer to rows by number.
void BackupsScreen::followViewModel()
{
    connect(m_vm, &BackupsViewModel::configChanged, this, [this] {
        rebuildStatus();
        rebuildSettings();
        updateActions();
    });
    connect(m_vm, &BackupsViewModel::stateChanged, this, &BackupsScreen::updateActions);
    connect(m_vm, &BackupsViewModel::rowsChanged, this, &BackupsScreen::rebuildList);
    connect(m_vm, &BackupsViewModel::restoreProgressChanged, this, &BackupsScreen::showRestoreProgress);
    connect(m_vm, &BackupsViewModel::busyChanged, this, &BackupsScreen::showBusy);
    connect(m_vm, &BackupsViewModel::notice, this, [this](const QString& text, bool error) {
        if (error) {
            AppSnackBar::showError(this, text);
        } else {
            AppSnackBar::showSuccess(this, text);
        }
    });
    // The hook is optional; without one the request ends here and nothing restarts.
    connect(m_vm, &BackupsViewModel::restartRequested, this, [this] {
        if (m_hooks.restartApp) {
            m_hooks.restartApp();
        }
    });
}

// Shared by three controls: the button shown without a location, the one shown for app storage,
// and the entry in the change menu.
void BackupsScreen::runChooseFolder()
{
    m_vm->run(m_vm->chooseFolder(), "choose folder");
}

void BackupsScreen::runKeepOnDevice()
{
    m_vm->run(m_vm->keepOnDevice(), "keep on this device");
}

BackupsScreen::~BackupsScreen()
{
    // The view model's work ends before the prompts it asks go, and a wait it showed goes too.
    delete m_vm;
    // The dialog is a child of the window and not of the screen, so it would stay open over the
    // window after the screen has gone. Deletion is left to the event loop.
    if (m_busy) {
        m_busy->deleteLater();
    }
}

// Runs on each resize, but the costly part of applyLayout, moving the card between the columns,
// happens only when the width crosses the limit.
void BackupsScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    applyLayout();
}

void BackupsScreen::applyLayout()
{
    const bool wide = width() >= kWideLayout;
    if (wide != m_wideLayout) {
        // Set before anything else in this branch, because applyCardState at its end reads the
        // member and not the local variable.
        m_wideLayout = wide;
        // Wide pages show the card in the side column; narrow ones scroll it with the list.
        if (wide) {
            // The card is one widget with one state, moved and not built twice. Index 0 places it
            // above the stretch in the side column, and above the list's header in the main one.
            m_mainLayout->removeWidget(m_card);
            m_sideLayout->insertWidget(0, m_card);
        } else {
            m_sideLayout->removeWidget(m_card);
            m_mainLayout->insertWidget(0, m_card);
        }
        m_side->setVisible(wide);
        m_card->setFilled(!wide);
        m_cardHeader->setFoldable(!wide);
        m_card->layout()->setContentsMargins(wide ? QMargins() : QMargins(4, 4, 4, 12));
        // No animation here: the card has just changed its parent and its width, so its old height
        // is no useful starting point.
        applyCardState(false);
    }
    // Narrow pages keep the list at most 720 wide, centred.
    const int side = wide ? 0 : std::max(16, (width() - scaledPx(720)) / 2);
    // At scale 1 and a width of 800 the sides are (800 - 720) / 2 = 40, which leaves 720 for the
    // list. At 740 the half would be 10, so the minimum of 16 applies and the list gets 708.
    m_mainLayout->setContentsMargins(side, 0, wide ? 8 : side, 16);
    // Narrow windows restore and download from each backup's menu.
    const QWidget* w = window();
    const bool wideTiles = (w ? w->width() : width()) >= kNarrowTiles;
    // Covers the tiles that exist now; rebuildList applies the same test to the ones it creates,
    // and the two have to stay alike.
    for (BackupTile* tile : m_tiles) {
        tile->setWide(wideTiles);
    }
}

// Only the user's toggle comes through here, so it is the one path that animates. The flag is kept
// while the page is wide, and the card returns to that state when the page gets narrow again.
void BackupsScreen::setCardExpanded(bool expanded)
{
    if (expanded == m_cardExpanded) {
        return;
    }
    m_cardExpanded = expanded;
    applyCardState(true);
}

// Derives the look of the card from the layout, the user's toggle and the configuration, so it can
// be called at any time and gives the same result. A wide page counts as expanded whatever the
// toggle says, but its arrow stays at 0. An empty tooltip and name are set there, as the header is
// then no control.
void BackupsScreen::applyCardState(bool animate)
{
    const bool narrow = !m_wideLayout;
    const AutoBackupConfig config = m_vm->config();
    const AppLocalizations l = AppLocalizations::of(this);
    const bool expanded = !narrow || m_cardExpanded;
    m_cardHeader->setExpanded(narrow && m_cardExpanded, animate);
    m_cardHeader->setToolTip(narrow ? plainToolTip(l.text(m_cardExpanded ? collapse : expand)) : QString());
    m_cardHeader->setAccessibleName(narrow ? l.text(m_cardExpanded ? collapse : expand) : QString());
    // Folded, the card still warns that the backups stay on this device.
    const bool warning = narrow && !m_cardExpanded && config.enabled && config.appStorage;
    // The end state is set at once when no movement is wanted or when the body is not visible, as
    // during construction: a height taken from a widget that is not laid out would animate from a
    // meaningless value.
    if (!animate || !motion::enabled() || !m_cardBody->isVisible()) {
        m_settingsBlock->setVisible(expanded);
        m_collapsedWarning->setVisible(warning);
        motion::foldHeight(m_cardBody, 0, 0, 0);
        return;
    }
    // The present height and not the full one, so a toggle in the middle of a fold goes on from
    // where the body is.
    const int from = m_cardBody->height();
    const int width = m_cardBody->width();
    // Wrapped texts have no single height, so it is asked for at the body's present width. The
    // size hint is only for widgets that do not depend on the width.
    const auto heightOf = [width](QWidget* w) {
        return w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
    };
    if (expanded) {
        // Opening: the settings take their place at once and the body grows over them.
        m_collapsedWarning->setVisible(false);
        m_settingsBlock->setVisible(true);
        motion::foldHeight(m_cardBody, from, heightOf(m_settingsBlock), kFoldMs);
    } else {
        // Closing: the settings stay while the body shrinks, then give way to the warning.
        const int to = warning ? heightOf(m_collapsedWarning) : 0;
        // The callback runs after the fold, when the card may have been opened again or moved to
        // the side column. It therefore reads the members anew, while the captured warning value
        // only says whether a warning was due when the fold began. Without a warning the body
        // shrinks to 0.
        motion::foldHeight(m_cardBody, from, to, kFoldMs, [this, warning] {
            m_settingsBlock->setVisible(m_wideLayout || m_cardExpanded);
            m_collapsedWarning->setVisible(warning && !m_cardExpanded && !m_wideLayout);
        });
    }
}

// ---------------------------------------------------------------- status and settings

void BackupsScreen::rebuildStatus()
{
    // Copies one status snapshot into the icon, the title and the two small lines. Empty lines are
    // hidden and not just cleared, so they leave no gap in the header.
    const AppLocalizations l = AppLocalizations::of(this);
    const BackupsViewModel::Status status = m_vm->status();
    const ColorScheme& scheme = currentTheme().scheme;
    // Text: the chosen colour stepped to read on the page, as headings and links are.
    QColor color = currentTheme().primaryText;
    switch (status.tone) {
    case BackupsViewModel::Tone::primary:
        break;
    case BackupsViewModel::Tone::muted:
        color = scheme.onSurfaceVariant;
        break;
    case BackupsViewModel::Tone::warning:
        // A scheme may come without a tertiary colour, and an invalid QColor would be drawn as
        // black, hence the fallback to secondary.
        color = scheme.tertiary.isValid() ? scheme.tertiary : scheme.secondary;
        break;
    case BackupsViewModel::Tone::error:
        color = scheme.error;
        break;
    }
    // The rule returns a fixed colour and ignores the theme it is given, so after a theme switch
    // this method has to run again; the constructor's theme handler does that.
    static_cast<ThemedLabel*>(m_statusTitle)->setColorRule([color](const AppTheme&) { return color; });
    m_statusTitle->setText(status.title);
    m_statusIcon->setGlyph(status.icon);
    m_statusIcon->setColor(color);
    m_statusIcon->setVisible(!status.running);
    m_statusSpinner->setVisible(status.running);
    QString times;
    if (status.hasLocation) {
        const FormatContext format = FormatContext::current();
        // Times appear only with a location. Without a last backup the word for never stands in
        // its place, and the next time follows after a dot only when one is known.
        times = l.format(backupStatusLast, status.last ? FormatUtils::formatDateTime(format, *status.last)
                                                       : l.text(autoLockNever));
        if (status.next) {
            times += QStringLiteral(" · ") +
                     l.format(backupStatusNext, FormatUtils::formatDateTime(format, *status.next));
        }
    }
    m_statusTimes->setText(times);
    m_statusTimes->setVisible(!times.isEmpty());
    m_statusDetail->setText(status.detail);
    m_statusDetail->setVisible(!status.detail.isEmpty());
}

void BackupsScreen::rebuildSettings()
{
    // Texts and states are also set on the block that is hidden, so either block is up to date
    // when it comes into view.
    const AppLocalizations l = AppLocalizations::of(this);
    const AutoBackupConfig config = m_vm->config();
    const bool running = m_vm->isBackupRunning();
    const bool hasLocation = config.hasLocation();
    m_noLocation->setVisible(!hasLocation);
    m_withLocation->setVisible(hasLocation);
    m_chooseFolder->setEnabled(!running);
    m_keepOnDevice->setEnabled(!running);
    m_locationLabel->setText(backupLocationLabel(l, config));
    // The size is optional and the test is for its presence, not for its value: a known size of 0
    // bytes still shows the line, an unknown one hides it.
    m_spaceLabel->setText(config.lastFolderSize
                              ? l.format(backupSpaceUsed, FormatUtils::formatFileSize(*config.lastFolderSize))
                              : QString());
    m_spaceLabel->setVisible(config.lastFolderSize.has_value());
    m_locationChoose->setVisible(config.appStorage);
    m_locationChoose->setEnabled(!running);
    m_locationChange->setVisible(!config.appStorage);
    m_locationChange->setEnabled(!running);
    m_onDeviceWarning->setVisible(config.enabled && config.appStorage);
    // The warning on a folded card depends on the configuration, so it is worked out again here.
    // Wide pages never show it and need no call.
    if (!m_wideLayout) {
        applyCardState(false);
    }
    m_autoSwitch->setChecked(config.enabled);
    m_autoSwitch->setEnabled(!running);
    static_cast<FrequencyRow*>(m_frequency)->setCurrent(frequencyLabel(l, config.frequency));
    // Follows the switch and not the running backup: the frequency can still be changed while a
    // backup runs, whereas the location and the switch cannot.
    m_frequency->setEnabled(config.enabled);
    m_locationIcon->setGlyph(config.appStorage ? QStringLiteral("computer") : QStringLiteral("folder_copy"));
    m_locationIcon->setColorRule([](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    m_retention->setText(auto_backup::isTesting(config.frequency) ? l.text(autoBackupRetentionTesting)
                                                                  : l.text(autoBackupRetention));
}

// ---------------------------------------------------------------- list

void BackupsScreen::rebuildList()
{
    // Replaces all the tiles on each call and does not compare old and new, so the row numbers
    // held by the tiles' actions match the view model's list again. The filter, the folder note
    // and the loading state are refreshed on the way.
    const AppLocalizations l = AppLocalizations::of(this);
    m_filterRow->setVisible(m_vm->offersFilter());
    QList<AppDropdownItem> choices;
    for (const BackupsViewModel::FilterChoice& choice : m_vm->filterChoices()) {
        const QString icon = choice.value == BackupsViewModel::allDevices ? QStringLiteral("devices")
                             : choice.thisDevice                          ? QStringLiteral("computer")
                                                                          : QStringLiteral("devices_other");
        choices.append({QVariant(choice.value), choice.label, icon});
    }
    m_filterRow->setItems(choices, QVariant(m_vm->shownFilter()));

    m_unavailable->setVisible(m_vm->folderUnavailable());
    m_unavailableText->setText(m_vm->unavailableText());
    m_retry->setEnabled(!m_vm->isRefreshing());

    // Keep the keyboard where it was: on the same backup's control when it is still listed.
    QString focusedPath;
    QString focusedName;
    // Has to happen before the tiles are dropped. The file path finds the same backup again even
    // if its position has changed, and the object name finds the same control inside the new tile.
    for (BackupTile* tile : m_tiles) {
        if (QWidget* focus = QApplication::focusWidget(); focus && tile->isAncestorOf(focus)) {
            focusedPath = tile->info().filePath;
            focusedName = focus->objectName();
        }
    }
    m_tiles.clear();
    while (QLayoutItem* item = m_tilesLayout->takeAt(0)) {
        // Hidden at once so that old and new tiles are not seen together, but deleted later: the
        // rebuild can be the result of an action started from one of these very tiles, whose code
        // may still be on the stack.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        // takeAt hands over the layout item, which has to be freed here. For a widget that is only
        // the wrapper, and for the spacing it is all there is.
        delete item;
    }
    const QWidget* w = window();
    const bool wideTiles = (w ? w->width() : width()) >= kNarrowTiles;
    QWidget* refocus = nullptr;
    const QList<BackupsViewModel::Row>& rows = m_vm->rows();
    bool localHeading = false;
    for (int index = 0; index < rows.size(); ++index) {
        const BackupsViewModel::Row& row = rows.at(index);
        // The heading goes in once, before the first row that is not automatic. With rows
        // automatic, automatic, local, local it stands before the third. This relies on the
        // automatic rows coming first, as a later one would end up below the heading.
        if (!row.automatic && !localHeading) {
            localHeading = true;
            // With older backups on the device the list is not empty, yet its upper part can be.
            // The empty note then has to stand above the heading; the check after the loop handles
            // the case without a heading, so the note appears at most once.
            if (m_vm->showsEmpty()) {
                auto* empty = emptyState(l.text(backupsEmpty), m_tilesBox);
                empty->setObjectName(QStringLiteral("backupsEmpty"));
                m_tilesLayout->addWidget(empty);
            }
            m_tilesLayout->addSpacing(16);
            auto* head = new ThemedLabel(l.text(backupsOlderOnDevice), TextRole::titleSmall);
            head->setObjectName(QStringLiteral("backupsOlderHeading"));
            head->setWordWrap(true);
            m_tilesLayout->addWidget(head);
            m_tilesLayout->addWidget(
                backupNoteLine(QStringLiteral("info_outline"), l.text(backupsOlderOnDeviceNote), m_tilesBox));
        }
        BackupTileActions actions;
        // Left empty for a backup that this application is too old to read; the tile takes an
        // empty action as not offered.
        if (!row.needsNewerApp) {
            // Captures the number and not the row, because the reference is gone after the loop.
            // The number is good only until the rows change, and that change rebuilds the tiles.
            actions.restore = [this, index] { m_vm->run(m_vm->restoreShown(index), "restore"); };
        }
        actions.download = [this, index] { m_vm->run(m_vm->downloadShown(index), "download backup"); };
        // A pinned backup gets no remove action and has to be unpinned first.
        if (!row.info.keep) {
            actions.remove = [this, index] { m_vm->run(m_vm->deleteShown(index), "delete backup"); };
        }
        actions.pin = [this, index](bool keep) { m_vm->run(m_vm->setShownKeep(index, keep), "pin"); };
        const QString icon = row.inFolder ? QStringLiteral("folder_copy") : QStringLiteral("computer");
        auto* tile =
            new BackupTile(row.info, row.label, row.needsNewerApp, icon, std::move(actions), m_tilesBox);
        tile->setWide(wideTiles);
        m_tilesLayout->addWidget(tile);
        m_tiles.append(tile);
        // The first fill and a list without focus leave the path empty and skip the search. The
        // pointer stays null when the new tile lacks that control.
        if (!focusedPath.isEmpty() && row.info.filePath == focusedPath) {
            refocus = tile->findChild<QWidget*>(focusedName);
        }
    }
    if (!localHeading && m_vm->showsEmpty()) {
        auto* empty = emptyState(l.text(backupsEmpty), m_tilesBox);
        empty->setObjectName(QStringLiteral("backupsEmpty"));
        m_tilesLayout->addWidget(empty);
    }
    m_loading->setVisible(!m_vm->isLoaded());
    m_tilesBox->setVisible(m_vm->isLoaded());
    // Done last, after the box has its final visibility, as a hidden widget cannot take the
    // keyboard at once.
    if (refocus) {
        refocus->setFocus(Qt::OtherFocusReason);
    }
    updateActions();
}

QMenu* BackupsScreen::tileMenu(int index)
{
    // A number outside the list gives null and no failure, so the caller has to test the result.
    // Otherwise the menu is newly built and belongs to the caller.
    return index >= 0 && index < m_tiles.size() ? m_tiles.at(index)->buildMenu() : nullptr;
}

// Brings everything that depends on a running backup, restore or refresh into line in one place.
// It only reads the view model, so calling it more often than needed does no harm.
void BackupsScreen::updateActions()
{
    const bool running = m_vm->isBackupRunning();
    const bool restoring = m_vm->isRestoring();
    m_backUpNow->setEnabled(!running && m_vm->config().hasLocation() && !restoring);
    // While a backup runs, the button's icon turns into a spinner.
    if (running != m_backUpSpin->isActive()) {
        if (running) {
            // Started only when the state has changed: QTimer begins its interval anew on each
            // start, so repeated calls in quick succession would keep holding back the next tick.
            m_backUpSpin->start();
        } else {
            m_backUpSpin->stop();
        }
    }
    // Comes after the timer is started or stopped, because the icon is chosen by whether the timer
    // is active.
    updateBackUpNowIcon();
    m_stack->setCurrentIndex(restoring ? 1 : 0);
    m_restoreMenu->setEnabled(!restoring);
    m_refreshButton->setEnabled(!restoring);
    m_refreshStrip->setVisible(m_vm->isRefreshing() && m_vm->isLoaded());
}

void BackupsScreen::showRestoreProgress()
{
    const double fraction = m_vm->restoreFraction();
    // Both numbers are cut and not rounded: a fraction of 0.4567 shows 45% and sets the bar to 456
    // of 1000. So 100% does not appear before the fraction has really reached 1.
    m_restorePercent->setText(QString::number(int(fraction * 100)) + QStringLiteral("%"));
    m_restoreBar->setValue(int(fraction * 1000));
    m_restoreLabel->setText(m_vm->restoreLabel());
}

// Opens the dialog when a text appears and closes it when the text is empty again. Calls that do
// not match one of these two changes do nothing, so at most one dialog is open.
void BackupsScreen::showBusy()
{
    const QString text = m_vm->busyText();
    if (!text.isEmpty() && !m_busy) {
        // A child of the window and modal, so the whole window is blocked and not just this
        // screen.
        m_busy = new QDialog(window());
        m_busy->setObjectName(QStringLiteral("backupProgressDialog"));
        m_busy->setModal(true);
        m_busy->setWindowFlag(Qt::WindowCloseButtonHint, false);
        auto* layout = new QHBoxLayout(m_busy);
        layout->addWidget(new BusySpinner(20, 2, m_busy));
        layout->addWidget(plainLabel(text, m_busy));
        // Escape does nothing: the dialog closes when the work ends.
        m_busyStays =
            connect(m_busy.data(), &QDialog::rejected, m_busy.data(), [d = m_busy.data()] { d->show(); });
        // open returns at once, unlike exec, so the work that the dialog stands for carries on in
        // the normal event loop.
        m_busy->open();
    } else if (text.isEmpty() && m_busy) {
        // Only this connection goes: Qt's own ones (the style sheet's watch for the dialog's end
        // among them) must stay, or the next style change reaches a dialog that is gone.
        QObject::disconnect(m_busyStays);
        m_busy->deleteLater();
        // Cleared at once although the dialog is deleted later, so that a new text arriving in
        // between opens a dialog of its own.
        m_busy = nullptr;
    }
}

void BackupsScreen::updateBackUpNowIcon()
{
    // Gives the still icon while the timer is stopped, otherwise draws one frame of the spinner
    // for the current angle. The timer calls it on each tick, and updateActions once more when the
    // backup ends, which brings the still icon back.
    const ColorScheme& scheme = currentTheme().scheme;
    if (!m_backUpSpin->isActive()) {
        m_backUpNow->setIcon(materialIcon(QStringLiteral("backup"), scheme.onSecondaryContainer));
        return;
    }
    const int px = scaledPx(18);
    const qreal ratio = m_backUpNow->devicePixelRatioF();
    // The pixmap is made in device pixels and then told its ratio, so the drawing below goes on in
    // logical units. At a ratio of 2 an 18 px icon has 36 pixels a side and stays sharp.
    QPixmap frame(QSize(px, px) * ratio);
    frame.setDevicePixelRatio(ratio);
    frame.fill(Qt::transparent);
    QPainter p(&frame);
    p.setRenderHint(QPainter::Antialiasing);
    QColor color = scheme.onSurface;
    color.setAlphaF(0.6f);
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, so 270 * 16 is three quarters of a circle.
    // Positive angles run anticlockwise; the minus sign makes the growing angle turn clockwise, 24
    // degrees giving a start of -384. The inset of 2 keeps the round pen inside the pixmap.
    p.drawArc(QRectF(2, 2, px - 4, px - 4), -m_backUpSpinAngle * 16, 270 * 16);
    // The painter has to let go of the pixmap before the icon copies it.
    p.end();
    m_backUpNow->setIcon(QIcon(frame));
}

void BackupsScreen::openFrequencyMenu()
{
    // The row is disabled in this state anyway; the check also covers a call that does not come
    // from a click on it.
    if (!m_vm->config().enabled) {
        return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("frequencyMenu"));
    // The menu is made anew for each opening and frees itself on closing. Without this, closed
    // menus would pile up as children of the screen.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    stylePopupMenu(menu);
    const AutoBackupFrequency current = m_vm->config().frequency;
    // Only the three regular frequencies are offered. If a test frequency is in effect, none of
    // the entries has the check mark, while the row still names it.
    for (AutoBackupFrequency f :
         {AutoBackupFrequency::onChange, AutoBackupFrequency::daily, AutoBackupFrequency::weekly}) {
        QAction* entry = buildPopupMenuItem(menu, f == current ? QStringLiteral("check") : QString(),
                                            frequencyLabel(l, f), int(f));
        connect(entry, &QAction::triggered, m_vm, [this, f] { m_vm->setFrequency(f); });
    }
    popupInsideWindow(menu, m_frequency->mapToGlobal(QPoint(0, m_frequency->height())), this);
    // The first entry is made active so that the arrow keys and Enter work straight away. value(0)
    // would give null for an empty list, where at(0) would be out of range.
    menu->setActiveAction(menu->actions().value(0));
}

// Finishes as soon as the window is shown and does not wait for it to close, so a caller that
// awaits it learns nothing about what was done there. The window frees itself on closing. The
// owner becomes its parent, while the context only supplies the language of the title.
QCoro::Task<void> showBackupsWindow(QWidget* owner, QWidget* context, BackupsServices services,
                                    BackupsScreenHooks hooks, std::optional<QCoro::Task<>> waitBeforeRefresh)
{
    auto* dialog = new QDialog(owner);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(AppLocalizations::of(context).text(backups));
    // The window has its own navigation, so its dialogs and notices show over it.
    auto* navigator = new Navigator(dialog);
    // The parameters are moved because the task to wait for can have only one holder, and the
    // screen takes it over from here.
    navigator->push(new BackupsScreen(std::move(services), std::move(hooks), std::move(waitBeforeRefresh)));
    // Wider than kWideLayout and kNarrowTiles, so the window first opens with two columns and with
    // the buttons on the tiles.
    dialog->resize(1000, 680);
    dialog->show();
    co_return;
}

} // namespace quorvan
