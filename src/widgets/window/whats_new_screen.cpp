/*
 * Builds the paged release notes and runs them as a route over the whole window. The static entry
 * point wraps a screen in the route and waits for it; Skip and the button on the last page both
 * end in the closed signal, which closes the route and lets the waiting caller go on. All pages
 * are built once, in the constructor, with their texts localized at that moment. After that, page,
 * dots and buttons change together in setIndex, so a new way of turning pages has to go through
 * it.
 */
#include "widgets/window/whats_new_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace quorvan {

namespace {

// Goes through the language that is current at the time of the call; a page already built keeps
// the text it got.
QString localized(const QString& text)
{
    return localizeWhatsNewText(AppLocalizations::current(), text);
}

// Page dots: the current one long and in the primary colour; a new current dot grows while the
// old one shrinks, over 250 ms.
class Dots : public QWidget {
  public:
    Dots(int count, QWidget* parent) : QWidget(parent), m_count(count)
    {
        setFixedHeight(8);
        m_move.setDuration(250);
        // The animation writes back into m_position, which is a fraction while the dots move;
        // painting works from that and not from m_current.
        QObject::connect(&m_move, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            m_position = v.toDouble();
            update();
        });
    }
    // Stopping first leaves m_position where the last frame put it, so a quick second step goes on
    // from there without a jump: stopped at 0.6 on the way to page 1, the dots then run from 0.6
    // to 2. A hidden widget, disabled motion or an unchanged index sets the position directly.
    void setCurrent(int index)
    {
        m_move.stop();
        if (motion::enabled() && isVisible() && index != m_current) {
            m_move.setStartValue(m_position);
            m_move.setEndValue(double(index));
            m_move.start();
        } else {
            m_position = index;
        }
        m_current = index;
        update();
    }
    QSize sizeHint() const override { return {m_count * 16 + 16, 8}; }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = currentTheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Each dot takes 8 pixels plus a 4 pixel gap on both sides, and the 16 extra pixels of the
        // long dot are shared out by weight. Three dots give 64 pixels. The weights add up to 1
        // during a move too, so the row stays centred; sizeHint uses the same sum.
        const int total = m_count * 8 + 16 + m_count * 8;
        double x = (width() - total) / 2.0;
        const double radius = currentAppearance().cornerRadius() == 0 ? 0 : 4;
        QColor rest = theme.scheme.onSurface;
        rest.setAlphaF(0.2);
        const QColor current = theme.scheme.primary;
        for (int i = 0; i < m_count; ++i) {
            // 1 for the current dot, 0 for the others, in between while the dots move.
            const double weight = std::clamp(1.0 - std::abs(i - m_position), 0.0, 1.0);
            // Halfway between pages 0 and 1 both dots have weight 0.5 and are 16 wide; at rest the
            // widths are 24 and 8.
            const double w = 8 + 16 * weight;
            const auto mix = [weight](float a, float b) { return a + (b - a) * float(weight); };
            p.setBrush(
                QColor::fromRgbF(mix(rest.redF(), current.redF()), mix(rest.greenF(), current.greenF()),
                                 mix(rest.blueF(), current.blueF()), mix(rest.alphaF(), current.alphaF())));
            x += 4;
            p.drawRoundedRect(QRectF(x, 0, w, 8), radius, radius);
            x += w + 4;
        }
    }

  private:
    int m_count;
    int m_current = 0;
    double m_position = 0;
    QVariantAnimation m_move;
};

// A route that covers the whole window.
class FullScreenRoute : public OverlayRoute {
  public:
    using OverlayRoute::OverlayRoute;

  protected:
    // The content's preferred size is ignored, so the screen is stretched over the full area.
    QRect contentGeometry(const QRect& area, const QSize&) const override { return area; }
};

} // namespace

// The order matters: m_pages is filled before pageCount() is asked for, and setIndex(0) comes last
// because it uses the stack, the dots and both buttons, which have no value until they are created
// here.
WhatsNewScreen::WhatsNewScreen(QList<WhatsNewPage> pages, QWidget* parent)
    : QWidget(parent), m_pages(std::move(pages)), m_stack(new QStackedWidget)
{
    setObjectName(QStringLiteral("whatsNewScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(16, 8, 8, 8);
    bar->addWidget(
        new ThemedLabel(AppLocalizations::current().text(l10n::key::whatsNewTitle), TextRole::titleLarge));
    bar->addStretch(1);
    m_skip = new QPushButton(AppLocalizations::current().text(l10n::key::whatsNewSkip));
    m_skip->setProperty("variant", QStringLiteral("text"));
    connect(m_skip, &QPushButton::clicked, this, &WhatsNewScreen::closed);
    bar->addWidget(m_skip);
    layout->addLayout(bar);
    for (const WhatsNewPage& page : m_pages) {
        m_stack->addWidget(pageView(page));
    }
    layout->addWidget(m_stack, 1);
    m_dots = new Dots(pageCount(), this);
    layout->addWidget(m_dots);
    layout->addSpacing(16);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(24, 0, 24, 24);
    // Created without a label; setIndex(0) below gives it "next" or, for a single page, "done".
    m_next = new PrimaryButton(
        QString(), [this] { next(); }, QString(), false);
    m_next->setMaxLines(1);
    bottom->addWidget(m_next);
    layout->addLayout(bottom);
    setIndex(0);
}

QWidget* WhatsNewScreen::pageView(const WhatsNewPage& page)
{
    auto* scroll = new QScrollArea;
    // Lets the body follow the width of the viewport, so the wrapped labels break to the window
    // and only the height has to scroll.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(32, 24, 32, 24);
    column->setSpacing(0);
    column->addWidget(new ThemedLabel(localized(page.title), TextRole::titleLarge, {}, 700));
    column->addSpacing(16);
    for (const WhatsNewBlock& block : page.blocks) {
        if (const auto* paragraph = std::get_if<WhatsNewParagraph>(&block)) {
            auto* text = new ThemedLabel(localized(paragraph->text), TextRole::bodyLarge);
            text->setWordWrap(true);
            column->addWidget(text);
        } else {
            // Whatever is not a paragraph is taken for a bullet list; std::get would throw on a
            // third kind of block, so a new kind needs its own branch before this one.
            for (const QString& item : std::get<WhatsNewBulletList>(block).items) {
                auto* row = new QHBoxLayout;
                row->setSpacing(10);
                auto* dot = new ThemedLabel(QStringLiteral("\u25CF"), TextRole::bodySmall,
                                            [](const AppTheme& t) { return t.scheme.primary; });
                // Aligned to the top so that the bullet stays beside the first line of an item
                // that wraps.
                row->addWidget(dot, 0, Qt::AlignTop);
                auto* text = new ThemedLabel(localized(item), TextRole::bodyLarge);
                text->setWordWrap(true);
                row->addWidget(text, 1);
                column->addLayout(row);
                column->addSpacing(8);
            }
        }
        column->addSpacing(12);
    }
    // Takes up the spare height, which keeps a short page at the top.
    column->addStretch(1);
    scroll->setWidget(body);
    return scroll;
}

// Expects an index from 0 to pageCount() - 1. The index is stored first because isLast() reads it
// when the buttons are updated below.
void WhatsNewScreen::setIndex(int index)
{
    m_index = index;
    motion::slideToPage(m_stack, index, 300);
    // The cast holds because the constructor puts nothing but a Dots into m_dots.
    static_cast<Dots*>(m_dots)->setCurrent(index);
    m_skip->setVisible(!isLast());
    m_next->setText(
        AppLocalizations::current().text(isLast() ? l10n::key::whatsNewDone : l10n::key::whatsNewNext));
}

void WhatsNewScreen::next()
{
    if (isLast()) {
        Q_EMIT closed();
    } else {
        setIndex(m_index + 1);
    }
}

void WhatsNewScreen::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), currentTheme().windowBackground);
}

// Completes at once, showing nothing, when the context has no navigator or there are no pages. The
// context is used only before the wait, so it need not outlive the screen.
QCoro::Task<> WhatsNewScreen::show(QWidget* context, QList<WhatsNewPage> pages)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator || pages.isEmpty()) {
        co_return;
    }
    auto* screen = new WhatsNewScreen(std::move(pages));
    auto* route = new FullScreenRoute(screen);
    route->setBarrierDismissible(false);
    // The guard turns null when the route is destroyed, so a late closed signal cannot reach a
    // dead route.
    QPointer<OverlayRoute> guard(route);
    connect(screen, &WhatsNewScreen::closed, route, [guard] {
        if (guard) {
            guard->close(QVariant());
        }
    });
    co_await navigator->open(route);
}

} // namespace quorvan
