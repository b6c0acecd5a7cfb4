/*
 * Offers a fixed palette and a saturation and value area with a hue strip, and stores the colour
 * picked as the app's primary colour. The dialog holds the current choice, and the swatches and
 * the colour area both write to it. A swatch click goes through setSelectedColor, which also moves
 * the area's thumbs, while a drag in the area emits colourChanged and updates the dialog alone, so
 * neither sets off the other again. Select closes the route with the colour as its result, which
 * show unpacks and pickAppColour saves.
 */
#include "widgets/settings/color_picker_dialog.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/kit/flow_layout.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractButton>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvan {

bool isDarkColour(QRgb argb)
{
    const double l = relativeLuminance(argb) + 0.05;
    // The square stays within 0.15 up to a luminance of about 0.337, because the root of 0.15 is
    // about 0.387. Black gives 0.0025 and counts as dark, white gives 1.1025 and does not.
    return l * l <= 0.15;
}

namespace {

// Painting and hit-testing share these pixels: the area takes rows 0 to 239 and the strip rows 252
// to 271, so the widget measures 300 by 272.
constexpr int kAreaWidth = 300;
constexpr int kAreaHeight = 240; // 0.8 times the width
constexpr int kHueGap = 12;
constexpr int kHueHeight = 20;

// One 48 × 48 palette square, ringed while it is the chosen colour. The ring has two tones: its
// outer edge borders the dialog's body and its inner edge the colour itself, and a single white
// ring vanished against the light body (the chosen square merely looked smaller) as it does
// against the light colours of the palette.
class PaletteSwatch : public QAbstractButton {
  public:
    PaletteSwatch(QRgb colour, QWidget* parent = nullptr) : QAbstractButton(parent), m_colour(colour)
    {
        setObjectName(QStringLiteral("paletteSwatch"));
        setFixedSize(48, 48);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QColor::fromRgba(colour).name());
    }
    QRgb colour() const { return m_colour; }
    void setChosen(bool chosen)
    {
        m_chosen = chosen;
        update();
    }
    bool chosen() const { return m_chosen; }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgba(m_colour));
        if (m_chosen) {
            p.setBrush(Qt::NoBrush);
            // A pen is centred on its path, so the path is inset by half the ring's width: 1.5
            // pixels makes the outer ring cover pixels 0 to 3.
            p.setPen(QPen(labelOn(HeaderDialog::bodyColor()), kOuterRing));
            p.drawRect(
                QRectF(rect()).adjusted(kOuterRing / 2, kOuterRing / 2, -kOuterRing / 2, -kOuterRing / 2));
            // Past the outer ring and half of the inner one, 3 + 1 = 4, so this ring covers pixels
            // 3 to 5 and touches the first without overlapping it.
            constexpr double inner = kOuterRing + kInnerRing / 2;
            p.setPen(QPen(labelOn(QColor::fromRgba(m_colour)), kInnerRing));
            p.drawRect(QRectF(rect()).adjusted(inner, inner, -inner, -inner));
        }
    }

  private:
    static constexpr double kOuterRing = 3;
    static constexpr double kInnerRing = 2;
    QRgb m_colour;
    bool m_chosen = false;
};

QLabel* boldLabel(const QString& text)
{
    return new ThemedLabel(text, TextRole::bodyMedium, {}, 700);
}

} // namespace

// ---------------------------------------------------------------- ColourAreaView

ColourAreaView::ColourAreaView(const QColor& colour, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("colourArea"));
    setFixedSize(sizeHint());
    setCursor(Qt::CrossCursor);
    setColour(colour);
}

QSize ColourAreaView::sizeHint() const
{
    return {kAreaWidth, kAreaHeight + kHueGap + kHueHeight};
}

QRect ColourAreaView::areaRect() const
{
    return {0, 0, kAreaWidth, kAreaHeight};
}

QRect ColourAreaView::hueRect() const
{
    return {0, kAreaHeight + kHueGap, kAreaWidth, kHueHeight};
}

void ColourAreaView::setColour(const QColor& colour)
{
    m_colour = colour.toRgb();
    m_colour.setAlpha(255);
    // hsvHueF is -1 for greys, black and white; m_hue then stays where it was.
    if (const double hue = m_colour.hsvHueF(); hue >= 0) {
        m_hue = hue;
    }
    update();
}

void ColourAreaView::pickAt(const QPoint& point)
{
    // The strip's catching band starts half the gap above it, at row 246, and reaches past its
    // lower edge. A drag that began there goes on changing the hue wherever the pointer moves.
    if (hueRect().adjusted(0, -kHueGap / 2, 0, kHueGap).contains(point) || m_draggingHue) {
        m_hue = std::clamp(double(point.x()) / kAreaWidth, 0.0, 0.9999);
        const double s = std::max(0.0, double(m_colour.hsvSaturationF()));
        const double v = std::max(0.0, double(m_colour.valueF()));
        m_colour = QColor::fromHsvF(float(m_hue), float(s), float(v));
    } else {
        // Clamping lets a drag leave the area and still follow its edge. The point (150, 60) gives
        // saturation 0.5 and value 1 - 60/240 = 0.75.
        const double s = std::clamp(double(point.x()) / kAreaWidth, 0.0, 1.0);
        const double v = 1.0 - std::clamp(double(point.y()) / kAreaHeight, 0.0, 1.0);
        m_colour = QColor::fromHsvF(float(m_hue), float(s), float(v));
    }
    // Turns the HSV colour into plain opaque 8-bit RGB, the form in which the dialog compares it
    // with the palette. m_hue is not read back from it, as rounding would shift the hue and a grey
    // has none.
    m_colour = QColor::fromRgb(m_colour.rgb());
    update();
    Q_EMIT colourChanged(m_colour);
}

void ColourAreaView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect area = areaRect();
    // Pure hue first, then white fading out to the right, then black growing towards the bottom.
    // Black must come last: painted before the white, it would be lightened along the left edge.
    p.fillRect(area, QColor::fromHsvF(float(m_hue), 1.0f, 1.0f));
    QLinearGradient white(area.topLeft(), area.topRight());
    white.setColorAt(0, Qt::white);
    white.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(area, white);
    QLinearGradient black(area.topLeft(), area.bottomLeft());
    black.setColorAt(0, QColor(0, 0, 0, 0));
    black.setColorAt(1, Qt::black);
    p.fillRect(area, black);

    const QRect hue = hueRect();
    QLinearGradient strip(hue.topLeft(), hue.topRight());
    // Seven stops 60 degrees apart are enough, since between them only one RGB channel changes,
    // and it does so evenly.
    for (int i = 0; i <= 6; ++i) {
        strip.setColorAt(i / 6.0, QColor::fromHsvF(float(std::min(i / 6.0, 0.9999)), 1.0f, 1.0f));
    }
    p.fillRect(hue, strip);

    // The thumbs: filled with the current colour, ringed for contrast.
    const double s = std::max(0.0, double(m_colour.hsvSaturationF()));
    const double v = std::max(0.0, double(m_colour.valueF()));
    // The inverse of pickAt: saturation 0.5 and value 0.75 put the thumb at (150, 60). The hue
    // thumb uses m_hue, because a grey m_colour could not tell where it belongs.
    const QPointF areaThumb(s * kAreaWidth, (1.0 - v) * kAreaHeight);
    const QPointF hueThumb(m_hue * kAreaWidth, hue.center().y());
    for (const QPointF& at : {areaThumb, hueThumb}) {
        p.setPen(QPen(Qt::white, 2));
        p.setBrush(m_colour);
        p.drawEllipse(at, 9, 9);
        p.setPen(QPen(QColor(0, 0, 0, 90), 1));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(at, 10.5, 10.5);
    }
}

void ColourAreaView::mousePressEvent(QMouseEvent* event)
{
    m_draggingHue = false;
    m_draggingHue = hueRect().adjusted(0, -kHueGap / 2, 0, kHueGap).contains(event->position().toPoint());
    pickAt(event->position().toPoint());
}

void ColourAreaView::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton) {
        pickAt(event->position().toPoint());
    }
}

// ---------------------------------------------------------------- ColorPickerDialog

const QList<QRgb>& ColorPickerDialog::materialColors()
{
    // Built on the first call and kept, so the reference stays valid. Each entry is fully opaque,
    // which refreshSwatches relies on when it compares ARGB values.
    static const QList<QRgb> colours{
        0xFFF44336, 0xFFE91E63, 0xFF9C27B0, 0xFF673AB7, 0xFF3F51B5, 0xFF2196F3, 0xFF03A9F4,
        0xFF00BCD4, 0xFF009688, 0xFF4CAF50, 0xFF8BC34A, 0xFFCDDC39, 0xFFFFEB3B, 0xFFFFC107,
        0xFFFF9800, 0xFFFF5722, 0xFF795548, 0xFF9E9E9E, 0xFF607D8B,
    };
    return colours;
}

ColorPickerDialog::ColorPickerDialog(const QColor& initialColor, QWidget* parent)
    : QWidget(parent), m_selected(initialColor)
{
    setObjectName(QStringLiteral("colorPickerDialog"));
    const AppLocalizations l = AppLocalizations::of(this);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(boldLabel(l.text(l10n::key::materialColors)));
    auto* palette = new QWidget;
    palette->setMaximumWidth(kAreaWidth + 60);
    auto* flow = new FlowLayout(palette, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    for (const QRgb colour : materialColors()) {
        auto* swatch = new PaletteSwatch(colour);
        connect(swatch, &QAbstractButton::clicked, this,
                [this, colour] { setSelectedColor(QColor::fromRgba(colour)); });
        flow->addWidget(swatch);
        m_swatches << swatch;
    }
    column->addWidget(palette);
    column->addWidget(boldLabel(l.text(l10n::key::customColor)));
    m_area = new ColourAreaView(initialColor);
    connect(m_area, &ColourAreaView::colourChanged, this, [this](const QColor& c) {
        // The area already shows this colour; going through setSelectedColor would derive its hue
        // again from the rounded RGB.
        m_selected = c;
        refreshSwatches();
    });
    column->addWidget(m_area, 0, Qt::AlignHCenter);

    auto* title = new ThemedLabel(
        l.text(l10n::key::selectPrimaryColor), TextRole::bodyLarge,
        [](const AppTheme& t) { return t.scheme.onPrimary; }, 700);
    auto* cancel = new QPushButton(l.text(l10n::key::cancel));
    cancel->setObjectName(QStringLiteral("colorPickerCancel"));
    cancel->setProperty("variant", "text");
    connect(cancel, &QPushButton::clicked, this, [this] { closeRoute(this); });
    auto* select = new QPushButton(l.text(l10n::key::select));
    select->setObjectName(QStringLiteral("colorPickerSelect"));
    connect(select, &QPushButton::clicked, this, [this] { closeRoute(this, m_selected); });
    QWidget* body = transparentScrollArea(content);
    auto* dialog =
        new HeaderDialog(title, std::nullopt, body, QMargins(24, 20, 24, 8), QList<QWidget*>{cancel, select});
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(dialog);
    setMinimumWidth(kAreaWidth + 80);
    // Must come before selectedSwatch, which reads the marks set here.
    refreshSwatches();
    // The keys start on the colour in use, so that arrows and Tab move on from it.
    if (const int chosen = selectedSwatch(); chosen >= 0) {
        m_swatches[chosen]->setFocus(Qt::OtherFocusReason);
    }
}

void ColorPickerDialog::setSelectedColor(const QColor& colour)
{
    m_selected = colour;
    m_area->setColour(colour);
    refreshSwatches();
}

// Gives -1 for a colour that is not in the palette. The casts here and in refreshSwatches hold
// because only the constructor fills m_swatches, and only with PaletteSwatch.
int ColorPickerDialog::selectedSwatch() const
{
    for (int i = 0; i < m_swatches.size(); ++i) {
        if (static_cast<PaletteSwatch*>(m_swatches[i])->chosen()) {
            return i;
        }
    }
    return -1;
}

void ColorPickerDialog::refreshSwatches()
{
    for (QWidget* w : m_swatches) {
        auto* swatch = static_cast<PaletteSwatch*>(w);
        swatch->setChosen(swatch->colour() == m_selected.rgba());
    }
}

QCoro::Task<std::optional<QColor>> ColorPickerDialog::show(const QWidget* context, const QColor& initialColor)
{
    const RouteResult result = co_await showDialog(context, new ColorPickerDialog(initialColor));
    if (!result || result->typeId() != QMetaType::QColor) {
        co_return std::nullopt;
    }
    co_return result->value<QColor>();
}

QCoro::Task<void> pickAppColour(QWidget* context, SettingsViewModel* settings)
{
    if (!settings) {
        co_return;
    }
    // The dialog can stay open for a long time, and the settings model may be destroyed meanwhile;
    // the pointer then turns null and nothing is stored.
    QPointer<SettingsViewModel> model(settings);
    const std::optional<QColor> chosen = co_await ColorPickerDialog::show(context, settings->primaryColor());
    if (chosen && model) {
        co_await model->setPrimaryColor(*chosen);
    }
}

} // namespace quorvan
