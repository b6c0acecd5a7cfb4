/*
 * Builds the controls for theme mode, primary colour, border style and scale, and shows them in a
 * popover or a dialog. The widget keeps no copy of the choices: rebuild asks the settings function
 * for a snapshot, makes buttons from it, and each click calls the matching setter. When a setter
 * changes the theme, themeChanged brings rebuild back and the new buttons show the result. An
 * empty setter leaves its buttons disabled, so a click cannot call an empty function.
 */
#include "ui/common/appearance_controls.h"

#include "ui/app_theme/theme_manager.h"
#include "ui/common/button_text.h"
#include "ui/common/format_utils.h"
#include "ui/common/house_dialogs.h"
#include "ui/common/icons.h"
#include "ui/common/navigation.h"
#include "ui/common/popup_menu.h"
#include "ui/common/themed_label.h"
#include "ui/common/ui_text.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace {

QString t(const char* key)
{
    return uiText(QString::fromLatin1(key));
}

// A round swatch of one preset colour, ringed while it is the chosen one.
QIcon swatch(QRgb colour, bool chosen, const AppTheme& theme)
{
    // The pixmap is 56 pixels wide at a ratio of 2, so the painting below works in 28 by 28 units
    // and stays sharp on dense screens.
    QPixmap pixmap(28 * 2, 28 * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The ring's inner edge has a radius of 12 and the disc one of 9, which leaves a clear gap of
    // 3 units between them.
    if (chosen) {
        p.setPen(QPen(theme.scheme.onSurface, 2));
        p.drawEllipse(QRectF(1, 1, 26, 26));
    }
    p.setPen(Qt::NoPen);
    // fromRgba keeps the alpha of the preset, which the plain QColor constructor for a QRgb would
    // ignore.
    p.setBrush(QColor::fromRgba(colour));
    p.drawEllipse(QRectF(5, 5, 18, 18));
    return QIcon(pixmap);
}

QLabel* caption(const QString& text)
{
    return new ThemedLabel(text, TextRole::labelMedium,
                           [](const AppTheme& th) { return th.scheme.onSurfaceVariant; });
}

} // namespace

AppearanceControls::AppearanceControls(std::function<AppMenuSettings()> settings, QWidget* parent)
    : QWidget(parent), m_settings(std::move(settings))
{
    setObjectName(QStringLiteral("appearanceControls"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Every choice applies a new theme; the panel shows the state that results.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &AppearanceControls::rebuild,
            Qt::QueuedConnection);
    rebuild();
}

// Runs once from the constructor and then through the queued connection. A click that changes the
// theme has therefore returned from its handler before its own button is replaced.
void AppearanceControls::rebuild()
{
    // The choices are made afresh in a new body; the old one goes once its events are done.
    if (m_body) {
        // deleteLater waits for the event loop. Hiding the old body at once takes it out of the
        // layout's space, so the two bodies are not seen together.
        m_body->hide();
        m_body->deleteLater();
    }
    m_body = new QWidget(this);
    layout()->addWidget(m_body);
    m_column = new QVBoxLayout(m_body);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(8);
    // Without a settings function the controls are built from default settings, where calling an
    // empty std::function would throw.
    const AppMenuSettings s = m_settings ? m_settings() : AppMenuSettings{};
    const AppTheme& theme = currentTheme();

    // A row of choices, the current one checked.
    const auto choices = [this](const QString& title, const QString& name, const auto& options,
                                const auto& current, const auto& setter) {
        m_column->addWidget(caption(title));
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        for (const auto& option : options) {
            const auto& label = option.first;
            // Copied, because the click handler outlives the list of options, which is a temporary
            // of the call.
            const auto value = option.second;
            auto* b = new QPushButton(literalMnemonic(label));
            b->setObjectName(name);
            b->setCheckable(true);
            b->setChecked(value == current);
            // Set when the button is made and not updated by a click; the next rebuild gives the
            // new buttons the right variant.
            b->setProperty("variant", value == current ? "filled" : "tonal");
            b->setEnabled(static_cast<bool>(setter));
            b->setCursor(Qt::PointingHandCursor);
            // The setter and value are captured as copies, since s is local to rebuild and gone by
            // the time of a click.
            connect(b, &QPushButton::clicked, this, [setter, value] { setter(value); });
            row->addWidget(b, 1);
        }
        m_column->addLayout(row);
    };
    choices(t("theme"), QStringLiteral("appearanceTheme"),
            std::vector<std::pair<QString, ThemeMode>>{{t("themeSystem"), ThemeMode::system},
                                                       {t("themeLight"), ThemeMode::light},
                                                       {t("themeDark"), ThemeMode::dark}},
            s.themeMode, s.setThemeMode);

    m_column->addWidget(caption(t("primaryColor")));
    auto* colours = new QHBoxLayout;
    colours->setSpacing(2);
    for (const auto& [name, argb] : s.colourPresets) {
        auto* b = new QToolButton;
        b->setObjectName(QStringLiteral("appearanceColour"));
        b->setAutoRaise(true);
        // Compares the whole value including alpha, so a primary colour that is not among the
        // presets leaves all swatches without a ring.
        b->setIcon(swatch(argb, s.primaryColor == argb, theme));
        b->setIconSize(QSize(28, 28));
        b->setToolTip(plainToolTip(name));
        b->setAccessibleName(name);
        b->setEnabled(static_cast<bool>(s.setPrimaryColor));
        b->setCursor(Qt::PointingHandCursor);
        // The named copy of argb is needed because a lambda could not capture a structured binding
        // directly before C++20.
        connect(b, &QToolButton::clicked, this, [set = s.setPrimaryColor, colour = argb] { set(colour); });
        colours->addWidget(b);
    }
    // Takes up the spare width, so the swatches stay together at the start of the row.
    colours->addStretch(1);
    m_column->addLayout(colours);

    choices(t("borderStyle"), QStringLiteral("appearanceBorder"),
            std::vector<std::pair<QString, QString>>{{t("borderStyleFlat"), QStringLiteral("flat")},
                                                     {t("borderStyleRounded"), QStringLiteral("rounded")}},
            s.borderStyle, s.setBorderStyle);

    std::vector<std::pair<QString, double>> scales;
    for (const double scale : {0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5}) {
        // Rounded because a product such as 1.1 * 100 is not exactly 110 in binary floating point.
        scales.emplace_back(FormatUtils::localizeInt(qRound(scale * 100)) + QStringLiteral("%"), scale);
    }
    m_column->addWidget(caption(t("appScale")));
    auto* scaleRows = new QVBoxLayout;
    scaleRows->setSpacing(4);
    // Eight scales make two rows of four. The second test in the inner loop lets a last row be
    // shorter if the list changes.
    for (int first = 0; first < int(scales.size()); first += 4) {
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        for (int i = first; i < first + 4 && i < int(scales.size()); ++i) {
            const QString label = scales[size_t(i)].first;
            const double value = scales[size_t(i)].second;
            auto* b = new QPushButton(label);
            b->setObjectName(QStringLiteral("appearanceScale"));
            b->setCheckable(true);
            // An exact comparison of doubles: a stored 1.1 matches its button, while 1.15 leaves
            // the whole group unchecked.
            b->setChecked(value == s.appScale);
            b->setProperty("variant", value == s.appScale ? "filled" : "tonal");
            b->setEnabled(static_cast<bool>(s.setAppScale));
            connect(b, &QPushButton::clicked, this, [set = s.setAppScale, value] { set(value); });
            row->addWidget(b, 1);
        }
        scaleRows->addLayout(row);
    }
    m_column->addLayout(scaleRows);
}

namespace {

// The anchored form: heading and controls on the popup surface.
class AppearancePanel : public QWidget {
  public:
    explicit AppearancePanel(std::function<AppMenuSettings()> settings)
    {
        setObjectName(QStringLiteral("appearancePanel"));
        setFixedWidth(340);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(12);
        column->addWidget(new ThemedLabel(t("appearance"), TextRole::titleMedium, [](const AppTheme&) {
            return PopupMenuColors::popupMenuLabelColor();
        }));
        column->addWidget(new AppearanceControls(std::move(settings)));
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        // Read at every paint, so colours and corner radius follow a theme change without the
        // panel being rebuilt.
        const AppTheme& theme = currentTheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(theme.popupOutline, 1));
        p.setBrush(theme.popupBackground);
        const double r = std::clamp(currentAppearance().cornerRadius(), 0.0, 12.0);
        // The half-unit inset puts the centre of the one-unit pen inside the edge, so the outline
        // is not cut off by the widget's bounds.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
    }
};

} // namespace

QCoro::Task<void> showAppearancePanel(QWidget* context, QWidget* anchor,
                                      std::function<AppMenuSettings()> settings)
{
    if (anchor) {
        // The panel draws its own heading and background here; in the dialog branch the title is
        // passed to AppDialog instead and only the controls are used.
        co_await showPopover(anchor, new AppearancePanel(std::move(settings)));
        co_return;
    }
    auto* controls = new AppearanceControls(std::move(settings));
    controls->setMinimumWidth(320);
    // Choices take effect as they are clicked, so the close button carries an empty value and the
    // dialog's result is not read.
    co_await AppDialog::show(context, t("appearance"), controls, {dialogButton(t("close"), QVariant())});
}

} // namespace quorvan
