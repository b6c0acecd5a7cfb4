/*
 * Shows the vault's items as a list or a grid under a header with search, filter chips and a
 * count, and an onboarding panel when the vault holds none. ItemsPane takes its state from
 * HomeViewModel: user actions call the view model, and its changed signal leads back to refresh(),
 * which updates header, rows, selection and body. Both views share one ItemListModel, and taps are
 * read by an event filter on the two viewports. EmptyVaultOnboarding asks AuthService two
 * questions, then rebuilds itself with the answers; its buttons run the callbacks in
 * ItemsPaneHooks.
 */
#include "widgets/items/items_pane.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "services/app/app_links.h"
#include "services/app/auth_service.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/error_messages.h"
#include "viewmodels/home_sources.h"
#include "viewmodels/home_view_model.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/items/item_tiles.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/button_text.h"
#include "widgets/kit/flow_layout.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/item_filters.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/kit/wrapping_button.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QCoro/QCoroTimer>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// Height of the band at the foot of the viewport where scrollToItem() still treats a row as out of
// view. In a viewport 600 high, a row whose top is at 501 or lower is scrolled to, while one at
// 500 is left alone.
constexpr int kScrollBottomMargin = 100;

// The returned host has no parent and owns the child through its layouts, so the caller must put
// the host into a layout, stack or scroll area.
QWidget* centred(QWidget* child)
{
    // Centred between stretches rather than by alignment: an aligned item is given its height for
    // the full width but laid out narrower, which cut the last line of wrapped texts.
    auto* host = new QWidget;
    auto* layout = new QVBoxLayout(host);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(child);
    row->addStretch(1);
    layout->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
    return host;
}

QPushButton* filledButton(const QString& icon, const QString& label)
{
    auto* b =
        new WrappingButton(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onPrimary; }), label);
    b->setProperty("variant", "filled");
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

} // namespace

// ---------------------------------------------------------------- onboarding

namespace {

// Equal tiles side by side while each has its one line; one above the other where the row is too
// narrow for that, so a narrow window at a large scale keeps every tile whole.
class TileRow : public QWidget {
  public:
    // Passing this to the layout installs it on the widget, which then owns it. Tiles are added
    // through row(), and resizeEvent() may later turn the same layout from a row into a column.
    TileRow() : m_row(new QBoxLayout(QBoxLayout::LeftToRight, this))
    {
        m_row->setContentsMargins(0, 0, 0, 0);
    }
    QBoxLayout* row() const { return m_row; }

  protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        // Equal shares: each must hold the widest tile's line.
        int widest = 0;
        for (int i = 0; i < m_row->count(); ++i) {
            widest = std::max(widest, m_row->itemAt(i)->sizeHint().width());
        }
        // Equal stretch gives each tile the same share, so the room needed is the widest tile
        // times the count, not the sum of the hints. Hints of 120 and 180 with a spacing of 8 need
        // 2 * 180 + 8 = 368, so a width of 360 stacks the tiles although 120 + 180 + 8 would fit.
        // The max() keeps the gaps at zero when there are no tiles.
        const int needed = m_row->count() * widest + std::max(0, m_row->count() - 1) * m_row->spacing();
        const auto direction = width() < needed ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
        if (direction != m_row->direction()) {
            m_row->setDirection(direction);
        }
    }

  private:
    QBoxLayout* m_row;
};

// One compact row of the onboarding card: icon, title over hint, chevron. The whole row answers
// a click, Enter or Space; its layout, not a button's, decides its height, so wrapped hints fit.
class OnboardingRow : public QFrame {
  public:
    OnboardingRow(const QString& icon, const QString& title, const QString& hint, std::function<void()> onTap,
                  Qt::LayoutDirection direction)
        : m_onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("onboardingRow"));
        setAccessibleName(title);
        // A row without a callback stays on show but is disabled, takes no focus and keeps the
        // plain arrow. The handlers below test m_onTap as well, since calling an empty
        // std::function throws.
        setEnabled(static_cast<bool>(m_onTap));
        setFocusPolicy(m_onTap ? Qt::StrongFocus : Qt::NoFocus);
        setCursor(m_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
        // Makes Qt repaint the frame when the pointer enters or leaves. paintEvent() reads
        // underMouse(), so without this the tint could appear late or stay behind.
        setAttribute(Qt::WA_Hover);
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(16, 10, 12, 10);
        auto* glyph = new IconLabel(icon, 22);
        glyph->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
        line->addWidget(glyph);
        line->addSpacing(12);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* titleLabel = new ThemedLabel(title, TextRole::bodyLarge);
        titleLabel->setWordWrap(true);
        auto* hintLabel = new ThemedLabel(hint, TextRole::bodySmall,
                                          [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        hintLabel->setWordWrap(true);
        texts->addWidget(titleLabel);
        texts->addWidget(hintLabel);
        // The text column has the only stretch in the row: it takes the width that glyph and
        // chevron leave over, and the wrapped labels grow in height instead.
        line->addLayout(texts, 1);
        // The chevron is chosen from the direction given at construction; a later change of layout
        // direction shows once the row is built again.
        line->addWidget(new IconLabel(onwardChevron(direction), 20));
    }

  protected:
    void paintEvent(QPaintEvent* event) override
    {
        // The tint is painted after the frame's own background and before the child labels, which
        // Qt paints on top of their parent. Keyboard focus gets the same tint as hover, so the row
        // that Enter would run can be seen.
        QFrame::paintEvent(event);
        if (isEnabled() && (underMouse() || hasFocus())) {
            QColor tint = currentTheme().scheme.onSurface;
            tint.setAlphaF(0.06f);
            QPainter(this).fillRect(rect(), tint);
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Qt sends the release to the widget that was pressed, even if the pointer has left it.
        // Testing the position lets the user call off a tap by dragging out of the row before
        // letting go.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onTap) {
            m_onTap();
        }
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (m_onTap && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                        event->key() == Qt::Key_Space)) {
            m_onTap();
            return;
        }
        // Other keys go to the base class, so that the parents can still handle them.
        QFrame::keyPressEvent(event);
    }

  private:
    std::function<void()> m_onTap;
};

} // namespace

// Order matters here: rebuild() empties the installed layout and casts it to QVBoxLayout, so the
// layout has to exist first, and loadAnswers() may call rebuild() again. Without an AuthService
// there is nothing to wait for, so the panel counts as answered and is drawn in full at once;
// otherwise it stays empty until the answers arrive.
EmptyVaultOnboarding::EmptyVaultOnboarding(AuthService* auth, const ItemsPaneHooks& hooks, QWidget* parent)
    : QWidget(parent), m_auth(auth), m_hooks(hooks)
{
    setObjectName(QStringLiteral("emptyVaultOnboarding"));
    setMaximumWidth(560);
    new QVBoxLayout(this);
    m_answered = !m_auth;
    rebuild();
    m_tasks.start(loadAnswers());
}

// Asks whether this is an existing account and whether a recovery kit was saved, then redraws
// once. Both results wait in locals until the second check has passed, so rebuild() never sees one
// new answer beside one old one.
QCoro::Task<void> EmptyVaultOnboarding::loadAnswers()
{
    if (!m_auth) {
        co_return;
    }
    // Taken before the first co_await, because the panel can be deleted while the coroutine is
    // suspended. After each wait alive.check() has to come before any use of a member; a new
    // co_await here needs its own check.
    const auto alive = m_tasks.guard();
    const bool existing = co_await m_auth->isSignedInToExistingAccount();
    alive.check();
    const bool kit = co_await m_auth->hasSavedRecoveryKit();
    alive.check();
    m_existingAccount = existing;
    m_hasRecoveryKit = kit;
    m_answered = true;
    rebuild();
}

// Opens an address through the openUrl hook if one is set, else through the desktop. A false
// result and a std::exception both end in an error snack bar, so neither leaves the click handler
// unnoticed.
void EmptyVaultOnboarding::launch(const QUrl& address)
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    try {
        const bool opened = m_hooks.openUrl ? m_hooks.openUrl(address) : QDesktopServices::openUrl(address);
        if (!opened) {
            AppSnackBar::showError(this, l10n.text(l10n::key::couldNotLaunchBrowser));
        }
    } catch (const std::exception& e) {
        AppSnackBar::showError(this,
                               l10n.text(l10n::key::error) + QStringLiteral(": ") + userMessage(e, l10n));
    }
}

// Builds the whole panel anew from m_answered, m_existingAccount, m_hasRecoveryKit and the hooks.
// It deletes the old children at once rather than later, so it must not be called from a signal of
// one of its own buttons.
void EmptyVaultOnboarding::rebuild()
{
    QLayout* old = layout();
    // takeAt() hands over the layout item but not its widget, so both are deleted. This clears the
    // panel because everything in the column is added as a widget; the contents of a nested layout
    // would be left behind.
    while (QLayoutItem* item = old->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* column = static_cast<QVBoxLayout*>(old);
    column->setSpacing(12);
    // Leaves the panel blank until the account is known, so that a returning user isn't shown the
    // texts for a new vault first.
    if (!m_answered) {
        return;
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    const bool existing = m_existingAccount;
    using namespace l10n::key;
    // The banner needs both a missing kit and a hook to set one up; without the hook its button
    // would have nothing to run.
    if (m_hasRecoveryKit == false && m_hooks.setUpRecoveryKey) {
        auto* banner = new QFrame;
        // The style sheet below selects the frame by this name, so the two must match. The
        // selector also keeps background and radius off the banner's children, which an
        // unqualified rule would reach.
        banner->setObjectName(QStringLiteral("recoveryBanner"));
        styleWithTheme(banner, [](const AppTheme& t) {
            return QStringLiteral("#recoveryBanner{background:%1;border-radius:%2px;}")
                .arg(t.scheme.errorContainer.name())
                .arg(qRound(currentAppearance().cornerRadius()));
        });
        auto* row = new QHBoxLayout(banner);
        row->addWidget(new IconLabel(QStringLiteral("warning"), 20));
        auto* text = new ThemedLabel(l10n.text(emptyVaultRecoveryBanner), TextRole::bodySmall,
                                     [](const AppTheme& t) { return t.scheme.onErrorContainer; });
        text->setWordWrap(true);
        row->addWidget(text, 1);
        auto* action = new QPushButton(l10n.text(emptyVaultRecoveryBannerAction));
        action->setProperty("variant", "text");
        connect(action, &QPushButton::clicked, this, [this] { m_hooks.setUpRecoveryKey(); });
        row->addWidget(action);
        column->addWidget(banner);
    }
    auto* hero = new IconLabel(existing ? QStringLiteral("devices") : QStringLiteral("lock_outline"), 40);
    hero->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    setScaledFixedSize(hero, 80, 80);
    hero->setAlignment(Qt::AlignCenter);
    // The radius of 40 is half the side of 80 set above, which turns the square into a circle;
    // change the two together.
    styleWithTheme(hero, [](const AppTheme& t) {
        QColor circle = t.scheme.primary;
        circle.setAlphaF(0.12f);
        // name() without a format drops the alpha channel. HexArgb keeps the 12 percent opacity,
        // without which the disc would be solid and hide the glyph, drawn in the same primary
        // colour.
        return QStringLiteral("background:%1;border-radius:40px;").arg(circle.name(QColor::HexArgb));
    });
    column->addWidget(hero, 0, Qt::AlignHCenter);
    auto* title = new ThemedLabel(l10n.text(existing ? emptyVaultWelcomeBackTitle : emptyVaultHeroTitle),
                                  TextRole::headlineSmall);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    auto* subtitle =
        new ThemedLabel(l10n.text(existing ? emptyVaultWelcomeBackSubtitle : emptyVaultHeroSubtitle),
                        TextRole::bodyMedium, [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    column->addWidget(subtitle);
    // Shared by the main button and the tiles: a missing hook disables the button instead of
    // hiding it, so the layout is the same for every set of hooks. The lambda captures a copy of
    // the hook, because the parameter is a reference that ends with this call.
    auto addAction = [this](QPushButton* b, const std::function<void()>& hook) {
        if (!hook) {
            b->setEnabled(false);
        } else {
            connect(b, &QPushButton::clicked, this, [hook] { hook(); });
        }
    };
    // Both kinds of account get the same five actions, each in one place: add, pair devices,
    // attach files, import and share. A new vault has adding as main button, attach and import as
    // tiles, and pairing as a row; an existing account has pairing as main button, add and attach
    // as tiles, and import as a row. Moving one means adjusting the branches for tiles and rows
    // too.
    QPushButton* primary =
        existing ? filledButton(QStringLiteral("devices"), l10n.text(emptyVaultSyncDevicesTitle))
                 : filledButton(QStringLiteral("add"), l10n.text(emptyVaultAddFirstItem));
    // The name stays the same when the button offers pairing instead, so a look-up by this name
    // finds the main button in either case.
    primary->setObjectName(QStringLiteral("empty-vault-add-first-item"));
    addAction(primary, existing ? m_hooks.pairDevices : m_hooks.addItem);
    column->addWidget(primary);
    auto* tileRow = new TileRow;
    auto* tiles = tileRow->row();
    auto tile = [&](const QString& icon, const QString& label, const std::function<void()>& hook) {
        auto* b = new WrappingButton(
            materialIcon(icon, [](const AppTheme& t) { return t.scheme.onSecondaryContainer; }), label);
        b->setProperty("variant", "tonal");
        setScaledIconSize(b, 22);
        setScaledMinimumHeight(b, 56);
        addAction(b, hook);
        // The equal stretch of 1 gives the tiles the equal shares that TileRow::resizeEvent()
        // reckons with.
        tiles->addWidget(b, 1);
    };
    if (existing) {
        tile(QStringLiteral("add"), l10n.text(emptyVaultAddItemShort), m_hooks.addItem);
        tile(QStringLiteral("attach_file"), l10n.text(filesAdd), m_hooks.attachFiles);
    } else {
        tile(QStringLiteral("attach_file"), l10n.text(filesAdd), m_hooks.attachFiles);
        tile(QStringLiteral("upload"), l10n.text(csvImport), m_hooks.importData);
    }
    column->addWidget(tileRow);

    // More ways in: a card of compact rows with dividers.
    const QString appName = l10n.text(appTitle);
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("onboardingSection"));
    styleWithTheme(card, [](const AppTheme& t) {
        return QStringLiteral("#onboardingSection{background:%1;border-radius:%2px;}")
            .arg(t.cardColor.name())
            .arg(qRound(currentAppearance().cornerRadius()));
    });
    auto* cardColumn = new QVBoxLayout(card);
    // No side margins, so that the hover tint of a row and the dividers reach the edges of the
    // card. The rows and the card title bring their own 16 pixel inset instead.
    cardColumn->setContentsMargins(0, 12, 0, 4);
    cardColumn->setSpacing(0);
    auto* cardTitle = new ThemedLabel(existing ? l10n.text(emptyVaultMoreWaysSection)
                                               : l10n.format(emptyVaultAlreadyUseSection, appName),
                                      TextRole::titleSmall);
    cardTitle->setObjectName(QStringLiteral("onboardingSectionTitle"));
    cardTitle->setWordWrap(true);
    cardTitle->setContentsMargins(16, 0, 16, 8);
    cardColumn->addWidget(cardTitle);
    bool firstRow = true;
    auto row = [&](const QString& icon, const QString& title, const QString& hint,
                   const std::function<void()>& hook) {
        // A divider goes in before each row but the first, so none is left dangling at the top or
        // bottom whichever rows are added.
        if (!firstRow) {
            auto* divider = new QWidget;
            divider->setFixedHeight(1);
            styleWithTheme(divider, [](const AppTheme& t) {
                return QStringLiteral("background:%1;").arg(t.scheme.outlineVariant.name());
            });
            cardColumn->addWidget(divider);
        }
        firstRow = false;
        auto* b = new OnboardingRow(icon, title, hint, hook, layoutDirection());
        cardColumn->addWidget(b);
    };
    const QString shareHint = l10n.format(emptyVaultShareHint, appName);
    if (existing) {
        row(QStringLiteral("upload"), l10n.text(emptyVaultImportTitle), l10n.text(emptyVaultImportHint),
            m_hooks.importData);
    } else {
        row(QStringLiteral("devices"), l10n.text(emptyVaultSyncDevicesTitle),
            l10n.text(emptyVaultSyncDevicesHint), m_hooks.pairDevices);
    }
    row(QStringLiteral("people"), l10n.text(emptyVaultShareTitle), shareHint, m_hooks.shareWithSomeone);
    column->addWidget(card);

    // Where to learn more.
    auto* footerBox = new QWidget;
    auto* footer = new FlowLayout(footerBox, 8);
    auto link = [&](const QString& icon, const QString& label, const char* address, const char* name) {
        auto* b = new WrappingButton(materialIcon(icon, [](const AppTheme& t) { return t.scheme.primary; }),
                                     literalMnemonic(label));
        b->setObjectName(QString::fromLatin1(name));
        b->setProperty("variant", "text");
        b->setCursor(Qt::PointingHandCursor);
        const QUrl url(QString::fromLatin1(address));
        connect(b, &QPushButton::clicked, this, [this, url] { launch(url); });
        footer->addWidget(b);
    };
    link(QStringLiteral("play_circle_outline"), l10n.text(videoTutorials), app_links::kVideos,
         "onboardingVideos");
    link(QStringLiteral("book"), l10n.text(userGuide), app_links::kDocs, "onboardingGuide");
    column->addWidget(footerBox);
}

// ---------------------------------------------------------------- pane

ItemsPane::ItemsPane(HomeViewModel& viewModel, ItemsRepository& items, AuthService& auth,
                     SettingsStore& settings, ItemsPaneHooks hooks, QWidget* parent)
    : QWidget(parent), m_vm(viewModel), m_auth(auth), m_settings(settings), m_hooks(std::move(hooks))
{
    setObjectName(QStringLiteral("itemsPane"));
    // A QPointer turns null when the service is destroyed, which the callback treats like a locked
    // vault. The repository is captured by plain reference and therefore has to outlive the model.
    QPointer<AuthService> authPtr(&auth);
    m_model = new ItemListModel(
        [&items, authPtr](VaultItem item) -> QCoro::Task<QByteArray> {
            // The key is fetched for each item rather than kept in the lambda, so a row asked for
            // after locking gets no key and the task ends in VaultLockedException. The local
            // pointer holds the key while this one decryption is awaited.
            const SecretKeyPtr key = authPtr ? authPtr->dataKey() : SecretKeyPtr();
            if (!key) {
                throw VaultLockedException();
            }
            co_return co_await items.decryptPayload(std::move(item), key);
        },
        this);
    const AppLocalizations l10n = AppLocalizations::of(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Everything down to the final refresh() has to exist before it runs, as refresh() writes to
    // the header, the chips, the model and the stack. The model comes first because makeView()
    // attaches both views to it.
    m_header = new QWidget;
    auto* headerColumn = new QVBoxLayout(m_header);
    headerColumn->setContentsMargins(12, 8, 12, 4);
    headerColumn->setSpacing(4);
    auto* searchRow = new QHBoxLayout;
    m_search = new SearchField(m_vm.searchQuery(), l10n.text(l10n::key::searchHint));
    connect(m_search, &SearchField::changed, this,
            [this](const QString& text) { m_tasks.start(m_vm.search(text)); });
    searchRow->addWidget(m_search, 1);
    searchRow->addSpacing(16);
    m_viewOptions = new QToolButton;
    m_viewOptions->setObjectName(QStringLiteral("viewOptions"));
    m_viewOptions->setAutoRaise(true);
    m_viewOptions->setIcon(
        materialIcon(QStringLiteral("tune"), [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    setScaledIconSize(m_viewOptions, 24);
    m_viewOptions->setToolTip(plainToolTip(l10n.text(l10n::key::viewOptions)));
    connect(m_viewOptions, &QToolButton::clicked, this, &ItemsPane::showViewOptions);
    searchRow->addWidget(m_viewOptions);
    headerColumn->addLayout(searchRow);
    m_chips = new QWidget;
    auto* chipRow = new QHBoxLayout(m_chips);
    chipRow->setContentsMargins(0, 2, 0, 0);
    chipRow->setSpacing(8);
    headerColumn->addWidget(m_chips);
    m_count = new QLabel;
    m_count->setObjectName(QStringLiteral("itemsPaneCount"));
    m_count->setTextFormat(Qt::PlainText);
    m_count->setAlignment(Qt::AlignCenter);
    headerColumn->addWidget(m_count);
    column->addWidget(m_header);

    m_stack = new QStackedWidget;
    // Hidden pages (a leftover onboarding panel, the grid) must not hold a narrow window wide:
    // the pane takes the width it is given and its pages scroll or wrap inside it. A short window
    // takes its height from the list too, which scrolls, and never from the search and the count
    // above it, which would then be drawn into each other.
    m_stack->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    auto* spinner = new BusySpinner(28, 3);
    m_loading = centred(spinner);
    m_list = makeView(false);
    m_grid = makeView(true);
    m_emptyHost = new QWidget;
    new QVBoxLayout(m_emptyHost);
    m_stack->addWidget(m_loading);
    m_stack->addWidget(m_list);
    m_stack->addWidget(m_grid);
    m_stack->addWidget(m_emptyHost);
    column->addWidget(m_stack, 1);

    // Holding the left button on a row for 500 ms toggles its selection. eventFilter() starts the
    // timer on press and stops it on release; m_longPressFired tells that release not to count as
    // a tap too, which would toggle the row straight back.
    m_longPress = new QTimer(this);
    m_longPress->setSingleShot(true);
    m_longPress->setInterval(500);
    connect(m_longPress, &QTimer::timeout, this, [this] {
        if (m_pressed.isValid()) {
            m_longPressFired = true;
            m_vm.toggleItemSelection(m_model->row(m_pressed.row()).item.id);
        }
    });
    connect(&m_vm, &HomeViewModel::changed, this, &ItemsPane::refresh);
    if (m_vm.syncSource()) {
        connect(m_vm.syncSource(), &LocalSyncSource::changed, this, &ItemsPane::refresh);
    }
    // The chips' signature holds no colours, so after a theme change it would still match and the
    // old chips would stay. Clearing it makes refresh() build them again.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] {
        m_chipsSignature.clear();
        refresh();
    });
    refresh();
}

// Builds one of the two views on the shared model, so rows and selection set once apply to both.
// The caller puts the view into the stack, which takes ownership.
QListView* ItemsPane::makeView(bool grid)
{
    auto* view = new QListView;
    view->setObjectName(grid ? QStringLiteral("home_grid") : QStringLiteral("home_list"));
    view->setModel(m_model);
    view->setFrameShape(QFrame::NoFrame);
    view->setMouseTracking(true);
    view->viewport()->setAttribute(Qt::WA_Hover);
    // Selection lives in the view model and reaches the delegates through m_model->setSelection().
    // Qt's own selection is switched off so that there are not two that can disagree.
    view->setSelectionMode(QAbstractItemView::NoSelection);
    // Makes the scroll bar count pixels rather than items. scrollToItem() adds a row's pixel
    // position to the bar's value, and the saved scroll offset is in the same unit.
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
    if (grid) {
        view->setViewMode(QListView::IconMode);
        view->setResizeMode(QListView::Adjust);
        // In IconMode items can be dragged about by default; Static keeps the cards in their
        // cells.
        view->setMovement(QListView::Static);
        view->setWrapping(true);
        view->setUniformItemSizes(true);
        view->setItemDelegate(new VaultItemGridCard(view));
    } else {
        view->setItemDelegate(new VaultItemTile(view));
    }
    // Mouse events of a scroll area arrive at its viewport, not at the view, so the filter has to
    // sit there.
    view->viewport()->installEventFilter(this);
    return view;
}

// Fits as many cards as possible, each 160 wide at text scale 1 plus a gap of 8. Width 400 gives
// (400 - 16 + 8) / 168 = 2.3, so 2 columns. Larger text narrows the nominal card down to 0.75 from
// scale 1.5 on: 392 / 128 = 3.06, so 3 columns. At least one column is returned, which also keeps
// the caller's division by the result valid.
int ItemsPane::gridColumns(double width, double textScale)
{
    const double factor = textScale >= 1.5 ? 0.75 : 1 - (textScale - 1) * 0.5;
    return std::max(1, int((width - 16 + 8) / (160 * factor + 8)));
}

void ItemsPane::updateGridSize()
{
    const ItemViewSettings& s = m_model->settings();
    // The width the view lays its cards out in: it keeps room for its scroll bar whether or not
    // the bar shows, and starts a new row before a card would reach its last pixel. Cells that
    // fill the viewport itself left a row of two cards with one.
    const int barRoom =
        m_grid->verticalScrollBar()->isVisibleTo(m_grid)
            ? 0
            : m_grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_grid->verticalScrollBar());
    // Before the viewport has a width, the last width of the pane stands in.
    const int room = m_grid->viewport()->width() > 0 ? m_grid->viewport()->width() - barRoom - 1
                                                     : int(m_lastListWidth) - 8;
    // The 8 added here cancels against the 16 and 8 inside gridColumns(), which leaves room / 168
    // at scale 1. A viewport of 400 with a hidden bar of 14 gives room 385, 2 columns and cells of
    // 192. Integer division rounds down, so the columns together (384) never exceed the room
    // unless the minimum of 80 applies.
    const int columns = gridColumns(room + 8, s.textScale);
    const int cell = std::max(80, room / columns);
    // The cell is 8 taller than the card, which leaves the gap between rows.
    m_grid->setGridSize(QSize(cell, VaultItemGridCard::cardHeight(s.gridFieldCount, s.textScale) + 8));
}

void ItemsPane::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (width() > 0) {
        m_lastListWidth = width();
    }
    updateGridSize();
}

// The model has to get the settings first: updateGridSize(), rebuildChips() and activeView() all
// read them back from it.
void ItemsPane::setViewSettings(const ItemViewSettings& settings)
{
    m_model->setSettings(settings);
    updateGridSize();
    refresh();
}

void ItemsPane::setHideSelectionHighlight(bool hide)
{
    if (m_hideHighlight != hide) {
        m_hideHighlight = hide;
        refresh();
    }
}

QListView* ItemsPane::activeView() const
{
    return m_model->settings().gridView ? m_grid : m_list;
}

QString ItemsPane::countText() const
{
    return m_count->text();
}

// Asks whether the header was hidden on purpose. isVisible() would also be false while the pane
// itself is not on screen.
bool ItemsPane::headerShown() const
{
    return !m_header->isHidden();
}

// Records the body and shows its page. Syncing, onboarding and no match share m_emptyHost, so for
// these refresh() must have put the right content into the host beforehand.
void ItemsPane::setBody(Body body)
{
    m_body = body;
    switch (body) {
    case Body::loading:
        m_stack->setCurrentWidget(m_loading);
        break;
    case Body::list:
        m_stack->setCurrentWidget(m_list);
        break;
    case Body::grid:
        m_stack->setCurrentWidget(m_grid);
        break;
    default:
        m_stack->setCurrentWidget(m_emptyHost);
        break;
    }
}

// Brings the whole pane in line with the view model and can be called at any time. Rows, chips and
// the empty page are each rebuilt only on a relevant change; the count and the selection are set
// on every call.
void ItemsPane::refresh()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    const QList<VaultItem>& filtered = m_vm.filteredItems();
    // Header.
    m_header->setVisible(!m_vm.isVaultEmpty());
    m_search->setOwnerText(m_vm.searchQuery());
    const int shown = int(filtered.size());
    const int total = int(m_vm.items().size());
    QString count = l10n.format(l10n::key::itemsCount, shown);
    // With a filter or search active both numbers are given: 3 of 12 items show the text for 3,
    // then " / ", then the text for 12.
    if (shown != total) {
        count += QStringLiteral(" / ") + l10n.format(l10n::key::itemsCount, total);
    }
    m_count->setText(count);
    QColor countColor = currentTheme().scheme.onSurface;
    countColor.setAlphaF(0.6f);
    m_count->setStyleSheet(
        QStringLiteral("color:%1;font-size:%2px;").arg(countColor.name(QColor::HexArgb)).arg(scaledPx(11)));
    // A short window squeezes the header: the count keeps the room its letters reach into.
    m_count->ensurePolished();
    const int over = glyphOverflow(m_count->font());
    // The overflow is added above and below the line. When the font has none, the 0 takes back a
    // minimum left over from an earlier font.
    m_count->setMinimumHeight(over > 0 ? QFontMetrics(m_count->font()).height() + 2 * over : 0);
    rebuildChips();

    // Rows, rebuilt only when the list itself changed.
    QList<QString> ids;
    ids.reserve(filtered.size());
    for (const VaultItem& item : filtered) {
        // Everything a row shows: its task counts and share marks change without the item changing.
        const auto stats = m_vm.taskListStats().constFind(item.id);
        const auto direction = m_vm.sharedItemDirection(item.id);
        // One string per row, such as "a1/3/1700/2S/1:4//" for item a1, version 3, modified 1700,
        // two files, shared, 1 of 4 tasks done, no direction and no device. Anything new that a
        // row displays must be added here, or its change will not reach the model.
        ids.append(item.id + u'/' + QString::number(item.version) + u'/' +
                   QString::number(item.lastModified) + u'/' + QString::number(item.fileCount) +
                   (m_vm.isItemShared(item.id) ? u'S' : u'-') + u'/' +
                   (stats != m_vm.taskListStats().constEnd()
                        ? QString::number(stats->completed) + u':' + QString::number(stats->total)
                        : QString()) +
                   u'/' + (direction ? QString::number(int(*direction)) : QString()) + u'/' +
                   m_vm.sharedItemOriginDeviceName(item.id).value_or(QString()));
    }
    // The lists are compared in order, so a new sorting counts as a change too, while a mere
    // change of selection leaves the rows as they are.
    if (ids != m_lastRowIds) {
        m_lastRowIds = ids;
        QList<ItemRow> rows;
        rows.reserve(filtered.size());
        for (const VaultItem& item : filtered) {
            ItemRow row;
            row.item = item;
            auto stats = m_vm.taskListStats().constFind(item.id);
            if (stats != m_vm.taskListStats().constEnd()) {
                row.taskStats = *stats;
            }
            row.shared = m_vm.isItemShared(item.id);
            row.direction = m_vm.sharedItemDirection(item.id);
            row.originDevice = m_vm.sharedItemOriginDeviceName(item.id);
            rows.append(std::move(row));
        }
        m_model->setRows(std::move(rows));
    }
    const QStringList& selected = m_vm.selectedItemIds();
    m_model->setSelection(QSet<QString>(selected.begin(), selected.end()), m_vm.isMultiSelectionMode(),
                          m_vm.selectedItemId(), !m_hideHighlight);

    // Body.
    if (m_vm.isLoading()) {
        setBody(Body::loading);
        return;
    }
    // Checked before syncing: as soon as there are rows to show, they stay on screen while a sync
    // goes on.
    if (!filtered.isEmpty()) {
        setBody(m_model->settings().gridView ? Body::grid : Body::list);
        return;
    }
    LocalSyncSource* sync = m_vm.syncSource();
    Body wanted = Body::noMatch;
    if (sync && sync->isSyncing()) {
        wanted = Body::syncing;
    } else if (total < 1) {
        // Total counts the items before filtering. With 5 items and none matching, the page offers
        // to clear the filters; onboarding appears at 0 items once no sync is running.
        wanted = Body::onboarding;
    }
    // Keeps the page that is already up, so that an onboarding panel does not ask its questions
    // again on every refresh. Syncing is left out because its label holds a count that has to be
    // renewed. After a list, grid or loading page m_body differs, so the content is built afresh.
    if (wanted == m_body && m_emptyContent && wanted != Body::syncing) {
        return;
    }
    // Deleting the widget also takes it out of the host's layout, which leaves room for the new
    // content; deleting null does nothing.
    delete m_emptyContent;
    QWidget* content = nullptr;
    if (wanted == Body::syncing) {
        auto* box = new QWidget;
        auto* col = new QVBoxLayout(box);
        col->addWidget(new BusySpinner(28, 3), 0, Qt::AlignHCenter);
        col->addSpacing(16);
        const int applied = sync->itemsAppliedDuringSync();
        auto* label = new ThemedLabel(applied > 0 ? l10n.format(l10n::key::syncingItemsProgress, applied)
                                                  : l10n.text(l10n::key::syncingPreparing));
        label->setOpacity(0.7);
        col->addWidget(label, 0, Qt::AlignHCenter);
        content = box;
    } else if (wanted == Body::onboarding) {
        content = new EmptyVaultOnboarding(&m_auth, m_hooks);
    } else {
        auto* box = new QWidget;
        auto* col = new QVBoxLayout(box);
        auto* label = new ThemedLabel(l10n.text(l10n::key::noItemsFound));
        label->setOpacity(0.7);
        col->addWidget(label, 0, Qt::AlignHCenter);
        col->addSpacing(8);
        auto* clear = new QPushButton(l10n.text(l10n::key::clearFilters));
        clear->setObjectName(QStringLiteral("clearFilters"));
        clear->setProperty("variant", "text");
        connect(clear, &QPushButton::clicked, this, [this] { m_tasks.start(m_vm.clearFilters()); });
        col->addWidget(clear, 0, Qt::AlignHCenter);
        content = box;
    }
    // The panel can be taller than the pane: it scrolls, with the wheel too.
    m_emptyContent = transparentScrollArea(centred(content));
    m_emptyHost->layout()->addWidget(m_emptyContent);
    setBody(wanted);
}

void ItemsPane::rebuildChips()
{
    // The radius is passed to the chips when they are made, so it belongs in the signature with
    // the filters and counts. Whatever else a chip is built from has to be added there too, or the
    // chip goes stale.
    const double radius = m_model->settings().cornerRadius();
    const QString signature = QStringLiteral("%1|%2|%3|%4|%5|%6")
                                  .arg(m_vm.showSharedOnly())
                                  .arg(m_vm.sharedItemCount())
                                  .arg(m_vm.hasFilesOnly())
                                  .arg(m_vm.filesItemCount())
                                  .arg(m_vm.filterType().value_or(QString()))
                                  .arg(radius);
    if (signature == m_chipsSignature) {
        return;
    }
    m_chipsSignature = signature;
    QLayout* row = m_chips->layout();
    while (QLayoutItem* item = row->takeAt(0)) {
        // The stretches in this row have no widget; widget() returns null for them and the delete
        // does nothing.
        delete item->widget();
        delete item;
    }
    // An active filter keeps the row visible even when its count has dropped to 0, since its chip
    // is what turns it off again. Both toggle chips are built whenever the row shows.
    const bool show = m_vm.showSharedOnly() || m_vm.sharedItemCount() > 0 || m_vm.hasFilesOnly() ||
                      m_vm.filesItemCount() > 0 || m_vm.filterType().has_value();
    m_chips->setVisible(show);
    if (!show) {
        return;
    }
    auto* h = static_cast<QHBoxLayout*>(row);
    h->addStretch(1);
    auto* shared = new ToggleFilterChip(
        ToggleFilterChip::Kind::shared, m_vm.showSharedOnly(), m_vm.sharedItemCount(),
        [this](bool on) { m_tasks.start(m_vm.setSharedFilter(on)); }, radius, this);
    shared->setObjectName(QStringLiteral("sharedFilterChip"));
    h->addWidget(shared);
    auto* files = new ToggleFilterChip(
        ToggleFilterChip::Kind::hasFiles, m_vm.hasFilesOnly(), m_vm.filesItemCount(),
        [this](bool on) { m_tasks.start(m_vm.setHasFilesFilter(on)); }, radius, this);
    files->setObjectName(QStringLiteral("hasFilesFilterChip"));
    h->addWidget(files);
    if (const auto type = m_vm.filterType()) {
        auto* active = new ActiveFilterChip(
            getItemTypeDisplayName(*type, AppLocalizations::of(this)), getIconForItemType(*type),
            [this] { m_tasks.start(m_vm.setFilterType(std::nullopt)); }, radius);
        active->setObjectName(QStringLiteral("activeFilterChip"));
        h->addWidget(active);
    }
    h->addStretch(1);
}

void ItemsPane::showViewOptions()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* menu = new QMenu(this);
    // A new menu is made for each click; this attribute frees it on closing, so menus don't pile
    // up as children of the pane.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* heading = menu->addAction(l10n.text(l10n::key::sortBy));
    // A disabled action serves as heading: it can't be chosen and so needs no handler.
    heading->setEnabled(false);
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPixelSize(scaledPx(12));
    heading->setFont(bold);
    const QIcon check =
        materialIcon(QStringLiteral("check"), [](const AppTheme& t) { return t.scheme.primary; });
    for (SortOption option : kAllSortOptions) {
        QAction* a =
            menu->addAction(option == m_vm.sortOption() ? check : QIcon(), sortOptionLabel(option, l10n));
        connect(a, &QAction::triggered, this, [this, option] { m_tasks.start(m_vm.setSortOption(option)); });
    }
    menu->addSeparator();
    // Tells whether a filter offered by the sheet is on. The sheet sets type and shared, so the
    // filter for items with files does not change this icon.
    const bool filtered = m_vm.filterType() || m_vm.showSharedOnly();
    const QString label = m_vm.filterType() ? l10n.format(l10n::key::filterType,
                                                          getItemTypeDisplayName(*m_vm.filterType(), l10n))
                                            : l10n.text(l10n::key::filterItems);
    QAction* filter =
        menu->addAction(materialIcon(filtered ? QStringLiteral("filter_alt") : QStringLiteral("filter_list"),
                                     [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }),
                        label);
    connect(filter, &QAction::triggered, this, [this] { m_tasks.start(openFilterSheet()); });
    // sizeHint() is needed before the menu is shown, and is right only once the style has been
    // applied.
    menu->ensurePolished();
    menu->popup(popupMenuPosition(menu->sizeHint(),
                                  m_viewOptions->mapToGlobal(QPoint(0, m_viewOptions->height())), this));
}

QCoro::Task<void> ItemsPane::openFilterSheet()
{
    // The callbacks keep copies of the guard and test it before touching m_tasks or m_vm, as the
    // sheet is detached from the pane below and may still be open when the pane is gone.
    const auto alive = m_tasks.guard();
    auto* sheet = new ItemFilterDialog(
        m_vm.typeCounts(), m_vm.filterType(),
        [this, alive](std::optional<QString> type) {
            if (alive) {
                m_tasks.start(m_vm.setFilterType(type));
                closeRoute(findChild<ItemFilterDialog*>());
            }
        },
        m_vm.sharedItemCount(), m_vm.showSharedOnly(),
        [this, alive](bool on) {
            if (alive) {
                m_tasks.start(m_vm.setSharedFilter(on));
                closeRoute(findChild<ItemFilterDialog*>());
            }
        },
        this);
    sheet->setParent(nullptr);
    co_await showBottomSheet(this, sheet);
}

// Toggles the item while several are being selected, asks for it to be opened in a single-pane
// layout, and otherwise selects it in the view model.
void ItemsPane::onItemTap(const QString& itemId)
{
    // Comes first so that the offset is read before the tap changes anything: a QCoro task runs at
    // once up to its first wait, and saveScrollPosition() reads the bar before that.
    m_tasks.start(saveScrollPosition());
    if (m_vm.isMultiSelectionMode()) {
        m_vm.toggleItemSelection(itemId);
        return;
    }
    if (m_singlePane) {
        Q_EMIT openItemRequested(itemId);
        return;
    }
    m_tasks.start(m_vm.selectItem(itemId));
}

// Turns raw mouse events of both viewports into taps, toggles, long presses and edits. Returning
// false passes the event on to the view; true ends its handling here.
bool ItemsPane::eventFilter(QObject* watched, QEvent* event)
{
    QListView* view = watched == m_list->viewport()   ? m_list
                      : watched == m_grid->viewport() ? m_grid
                                                      : nullptr;
    if (!view) {
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::MouseButtonPress) {
        auto* e = static_cast<QMouseEvent*>(event);
        // Remembers the row that was pressed. A release counts as a tap only on that same row, so
        // pressing one and letting go over another does nothing.
        m_pressed = view->indexAt(e->position().toPoint());
        m_longPressFired = false;
        if (m_pressed.isValid() && e->button() == Qt::LeftButton) {
            m_longPress->start();
        }
        return false;
    }
    // Qt sends press, release, double click, release. The first release has therefore already
    // acted as a tap when this branch runs, and the double click takes the place of a second
    // press.
    if (event->type() == QEvent::MouseButtonDblClick && m_hooks.editItem) {
        auto* e = static_cast<QMouseEvent*>(event);
        m_longPress->stop();
        const QModelIndex index = view->indexAt(e->position().toPoint());
        if (index.isValid() && e->button() == Qt::LeftButton && !m_vm.isMultiSelectionMode()) {
            m_tasks.start(m_hooks.editItem(this, m_model->row(index.row()).item.id), "edit item");
            return true;
        }
        return false;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* e = static_cast<QMouseEvent*>(event);
        m_longPress->stop();
        const QModelIndex index = view->indexAt(e->position().toPoint());
        if (m_longPressFired || !index.isValid() || index != m_pressed || e->button() != Qt::LeftButton) {
            return false;
        }
        const QString id = m_model->row(index.row()).item.id;
        const QRect rect = view->visualRect(index);
        const QPoint pos = e->position().toPoint();
        // visualRect() and the event position are both in viewport coordinates, so the delegate's
        // box can be tested directly. Each delegate works out its own rectangle from that of the
        // row or card.
        const bool onBox = view == m_list ? VaultItemTile::leadingRect(rect).contains(pos)
                                          : VaultItemGridCard::checkboxRect(rect).contains(pos);
        const bool boxShown =
            m_vm.isMultiSelectionMode() || m_vm.isItemSelected(id) || view == m_list || onBox;
        // As onBox itself counts towards boxShown, a click on the box area toggles in either view,
        // even before any selection has begun. Ctrl toggles from anywhere on the row; every other
        // click is a tap.
        if ((onBox && boxShown) || (e->modifiers() & Qt::ControlModifier)) {
            m_vm.toggleItemSelection(id);
        } else {
            onItemTap(id);
        }
        return true;
    }
    return false;
}

// Stores the offset of the view in use. List and grid share this one setting, so the number saved
// last applies to whichever is active on restoring.
QCoro::Task<void> ItemsPane::saveScrollPosition()
{
    const int offset = activeView()->verticalScrollBar()->value();
    co_await m_settings.save(setting::homeScrollOffset, double(offset));
}

QCoro::Task<void> ItemsPane::restoreScrollPosition()
{
    const auto alive = m_tasks.guard();
    // The settings have to be loaded before find() can tell whether an offset was stored; without
    // one the view stays where it is.
    co_await m_settings.ready();
    alive.check();
    const auto stored = m_settings.find(setting::homeScrollOffset);
    if (!stored) {
        co_return;
    }
    const double offset = *stored;
    // A scroll bar clamps values to its current range. Waiting for the next turn of the event loop
    // gives the view a chance to lay out its rows, without which a large offset could be cut to 0.
    // The active view is looked up when the timer fires, not now.
    QTimer::singleShot(0, this, [this, offset] { activeView()->verticalScrollBar()->setValue(int(offset)); });
}

// Scrolls smoothly to a row that is out of view. An item not yet in the model, or a view not yet
// on screen, is tried again every 100 ms: starting at 0 that makes four attempts over about 300
// ms, after which the call gives up quietly.
void ItemsPane::scrollToItem(const QString& itemId, int retryCount)
{
    const int index = m_model->indexOf(itemId);
    QListView* view = activeView();
    if (index < 0 || !view->isVisible()) {
        if (retryCount < 3) {
            // The timer's context is this pane: the retry never outlives it.
            QTimer::singleShot(100, this,
                               [this, itemId, retryCount] { scrollToItem(itemId, retryCount + 1); });
        }
        return;
    }
    const QRect rect = view->visualRect(m_model->index(index));
    QScrollBar* bar = view->verticalScrollBar();
    const int viewport = view->viewport()->height();
    const int current = bar->value();
    // rect.top() is relative to the viewport, so adding the bar's value gives the row's position
    // in the whole content.
    const int target = current + rect.top();
    int destination = current;
    if (rect.top() < 0) {
        // A row above the viewport is brought to its top edge: at value 200 with top -80 the bar
        // goes to 120.
        destination = target;
    } else if (rect.top() > viewport - kScrollBottomMargin) {
        // A row too far down lands 50 pixels above the middle. With a viewport of 600, value 200
        // and top 550, target is 750 and destination 750 - 300 + 50 = 500, which puts the row at
        // 250.
        destination = target - viewport / 2 + 50;
    } else {
        return; // already visible
    }
    auto* animation = new QPropertyAnimation(bar, "value", bar);
    animation->setDuration(300);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(current);
    // Near the end of the list the bar can't go as far as computed; clamping makes the animation
    // ease out at the real limit instead of running on against it.
    animation->setEndValue(std::clamp(destination, bar->minimum(), bar->maximum()));
    // The animation deletes itself when done; as a child of the bar it also goes if the view is
    // destroyed midway.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace quorvan
