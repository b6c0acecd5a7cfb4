/*
 * Turns a snapshot of the settings into rows of buttons and colour swatches, and puts them on
 * screen either as a popover or as a bottom sheet. Nothing is patched in place: rebuild() reads
 * the settings again and makes a whole new body, so check marks come from the stored state and not
 * from the click. Clicks go out through the setters in the snapshot, and the way back in is a
 * queued rebuild(), from the theme signal or from the choice rows themselves.
 * showAppearancePanel() places the same AppearanceControls widget in one of two frames, depending
 * on whether it has an anchor.
 */
#include "widgets/menus/appearance_controls.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/button_text.h"
#include "widgets/kit/flow_layout.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/themed_label.h"
#include "widgets/menus/app_actions.h"
#include "widgets/settings/color_picker_dialog.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// Looks the text up at each call, so a rebuild shows the language that is current at that moment.
QString t(std::string_view key)
{
    return AppLocalizations::current().text(key);
}

// One colour swatch: a circle (a square when corners are flat), with a check mark and a soft
// shadow of its own colour while it is the chosen one.
QIcon swatch(QRgb colour, bool chosen, bool square)
{
    // The pixmap is 72 by 72 pixels with a device ratio of 2, so all drawing below is in units of
    // a 36 by 36 square. The shape takes 2 to 34 in both directions, which leaves a margin for the
    // shadow.
    constexpr int kSide = 36;
    QPixmap pixmap(kSide * 2, kSide * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area(2, 2, 32, 32);
    const auto shape = [&](const QRectF& r) {
        if (square) {
            p.drawRect(r);
        } else {
            p.drawEllipse(r);
        }
    };
    // The shadow has to be painted before the shape, which then covers all but its rim. Its alpha
    // is 0.6 * 0.35 = 0.21, and its rectangle runs from 0.5 to 35.5 across and 1.5 to 36.5 down,
    // so it sits one unit lower than the shape.
    if (chosen) {
        QColor shadow = QColor::fromRgba(colour);
        shadow.setAlphaF(0.6 * 0.35);
        p.setPen(Qt::NoPen);
        p.setBrush(shadow);
        shape(area.adjusted(-1.5, -0.5, 1.5, 2.5));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(colour));
    shape(area);
    if (chosen) {
        // The mark is white on a dark swatch and black on a light one, so that it stays visible on
        // whatever colour the user picked.
        const QColor mark = isDarkColour(colour) ? Qt::white : Qt::black;
        QIcon check = materialIcon(QStringLiteral("check"), mark, 18);
        p.drawPixmap(QRectF(11, 11, 18, 18).toRect(), check.pixmap(18, 18));
    }
    return QIcon(pixmap);
}

QLabel* caption(const QString& text)
{
    return new ThemedLabel(text, TextRole::labelMedium,
                           [](const AppTheme& th) { return th.scheme.onSurfaceVariant; });
}

} // namespace

AppearanceControls::AppearanceControls(std::function<AppMenuSettings()> settings, PickColour pickColour,
                                       QWidget* parent)
    : QWidget(parent), m_settings(std::move(settings)), m_pickColour(std::move(pickColour))
{
    setObjectName(QStringLiteral("appearanceControls"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Every choice applies a new theme; the panel shows the state that results.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &AppearanceControls::rebuild,
            Qt::QueuedConnection);
    // The first build is a direct call, so the panel has its content and size before it is shown.
    // Later builds arrive through the event loop, after the click handler that caused them has
    // returned; rebuilding inside that handler would replace the button still being clicked.
    rebuild();
}

// Replaces the whole body with one made from the current settings. It can run any number of times,
// and m_body and m_column point at the newest body afterwards.
void AppearanceControls::rebuild()
{
    // The choices are made afresh in a new body; the old one goes once its events are done.
    if (m_body) {
        // Deletion is deferred, so the old body is still a child for a while. Layouts skip hidden
        // widgets, so hiding it keeps the two bodies from sharing the space until then.
        m_body->hide();
        m_body->deleteLater();
    }
    m_body = new QWidget(this);
    layout()->addWidget(m_body);
    m_column = new QVBoxLayout(m_body);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(8);
    // Without a settings function the defaults apply: their setters are empty, so the choices
    // appear but are disabled.
    const AppMenuSettings s = m_settings ? m_settings() : AppMenuSettings{};

    // A row of choices, the current one checked.
    const auto choices = [this](const QString& title, const QString& name, const auto& options,
                                const auto& current, const auto& setter) {
        m_column->addWidget(caption(title));
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        for (const auto& option : options) {
            const auto& label = option.first;
            const auto value = option.second;
            auto* b = new QPushButton(literalMnemonic(label));
            b->setObjectName(name);
            b->setCheckable(true);
            b->setChecked(value == current);
            b->setProperty("variant", value == current ? "filled" : "tonal");
            // An empty setter must leave the button disabled, because the click handler calls it
            // unchecked and calling an empty std::function throws.
            b->setEnabled(static_cast<bool>(setter));
            b->setCursor(Qt::PointingHandCursor);
            // Setter and value are captured by copy, since the options and the settings snapshot
            // are gone by the time a click arrives.
            connect(b, &QPushButton::clicked, this, [this, setter, value] {
                setter(value);
                // Not every choice need change the theme, the items view for one, so the rebuild
                // is requested here as well. It also puts the check back when the current choice
                // is clicked, which would otherwise leave that button unchecked.
                QMetaObject::invokeMethod(this, &AppearanceControls::rebuild, Qt::QueuedConnection);
            });
            // Equal stretch shares the row evenly among its buttons.
            row->addWidget(b, 1);
        }
        m_column->addLayout(row);
    };
    choices(t(l10n::key::theme), QStringLiteral("appearanceTheme"),
            std::vector<std::pair<QString, ThemeMode>>{{t(l10n::key::themeSystem), ThemeMode::system},
                                                       {t(l10n::key::themeLight), ThemeMode::light},
                                                       {t(l10n::key::themeDark), ThemeMode::dark}},
            s.themeMode, s.setThemeMode);

    m_column->addWidget(caption(t(l10n::key::primaryColor)));
    auto* colours = new QWidget;
    auto* flow = new FlowLayout(colours, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    const bool square = currentAppearance().cornerRadius() == 0.0;
    std::vector<std::pair<QString, QRgb>> swatches = s.colourPresets;
    const bool isPreset = std::any_of(swatches.begin(), swatches.end(),
                                      [&](const auto& preset) { return preset.second == s.primaryColor; });
    // A current colour outside the presets gets a swatch of its own at the end, so that the chosen
    // colour is on show. With presets A and B and current colour C, the row becomes A, B, C with C
    // checked. The comparison covers the whole QRgb, alpha included.
    if (!isPreset) {
        swatches.emplace_back(t(l10n::key::appearanceCustomColour), s.primaryColor);
    }
    for (const auto& [name, argb] : swatches) {
        auto* b = new QToolButton;
        b->setObjectName(QStringLiteral("appearanceColour"));
        b->setAutoRaise(true);
        const bool chosen = s.primaryColor == argb;
        b->setCheckable(true);
        b->setChecked(chosen);
        b->setIcon(swatch(argb, chosen, square));
        b->setIconSize(QSize(36, 36));
        b->setToolTip(plainToolTip(name));
        b->setAccessibleName(name);
        b->setEnabled(static_cast<bool>(s.setPrimaryColor));
        b->setCursor(Qt::PointingHandCursor);
        // The colour is copied under a new name because a structured binding cannot be captured
        // directly before C++20, and the vector it refers to ends with this call.
        connect(b, &QToolButton::clicked, this, [set = s.setPrimaryColor, colour = argb] { set(colour); });
        flow->addWidget(b);
    }
    auto* more = new QPushButton(literalMnemonic(t(l10n::key::appearanceMoreColours)));
    more->setObjectName(QStringLiteral("appearanceMoreColours"));
    more->setProperty("variant", "text");
    more->setIcon(
        materialIcon(QStringLiteral("palette"), [](const AppTheme& th) { return th.scheme.primary; }));
    more->setIconSize(QSize(18, 18));
    more->setCursor(Qt::PointingHandCursor);
    more->setEnabled(static_cast<bool>(m_pickColour));
    connect(more, &QPushButton::clicked, this, [this] {
        if (m_pickColour) {
            // The picker runs on in the panel's task scope after this handler returns. It gets the
            // panel as its context and not the button, which a rebuild may delete while the picker
            // is open.
            m_tasks.start(m_pickColour(this), "picking a colour");
        }
    });
    flow->addWidget(more);
    m_column->addWidget(colours);

    choices(t(l10n::key::appearanceItems), QStringLiteral("appearanceItems"),
            std::vector<std::pair<QString, bool>>{{t(l10n::key::gridView), true},
                                                  {t(l10n::key::listView), false}},
            s.gridView, s.setGridView);
}

namespace {

// The anchored form: heading and controls on the popup surface.
class AppearancePanel : public QWidget {
  public:
    AppearancePanel(std::function<AppMenuSettings()> settings, PickColour pickColour)
    {
        setObjectName(QStringLiteral("appearancePanel"));
        // With margins of 16 on both sides the controls get 340 - 32 = 308. A row of three choices
        // with gaps of 4 then has (308 - 8) / 3 = 100 for each button.
        setFixedWidth(340);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(12);
        column->addWidget(
            new ThemedLabel(t(l10n::key::appearance), TextRole::titleMedium,
                            [](const AppTheme&) { return PopupMenuColors::popupMenuLabelColor(); }));
        column->addWidget(new AppearanceControls(std::move(settings), std::move(pickColour)));
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = currentTheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(theme.popupOutline, 1));
        p.setBrush(theme.popupBackground);
        // Rounding follows the appearance setting up to 12: a radius of 20 is drawn as 12, and 0
        // gives square corners.
        const double r = std::clamp(currentAppearance().cornerRadius(), 0.0, 12.0);
        // The outline is centred on its path, so the half unit inset keeps all of it inside the
        // widget: at width 340 the path runs from 0.5 to 339.5 and the line covers 0 to 340.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
    }
};

} // namespace

// Exactly one of the two forms is opened. The functions are taken by value and moved into the
// controls, so the caller's copies need not outlive the call.
QCoro::Task<void> showAppearancePanel(QWidget* context, QWidget* anchor,
                                      std::function<AppMenuSettings()> settings, PickColour pickColour)
{
    if (anchor) {
        // `context` plays no part in this form; the anchor alone places the popover.
        co_await showPopover(anchor, new AppearancePanel(std::move(settings), std::move(pickColour)));
        co_return;
    }
    // The sheet: the title over the same controls, rising from the bottom edge.
    auto* sheet = new QWidget;
    sheet->setObjectName(QStringLiteral("appearanceSheet"));
    auto* column = new QVBoxLayout(sheet);
    // Unlike AppearancePanel, this widget sets no fixed width and paints no surface of its own.
    column->setContentsMargins(24, 8, 24, 24);
    column->setSpacing(12);
    column->addWidget(new ThemedLabel(t(l10n::key::appearance), TextRole::titleMedium));
    column->addWidget(new AppearanceControls(std::move(settings), std::move(pickColour)));
    co_await showBottomSheet(context, sheet);
}

} // namespace quorvan
