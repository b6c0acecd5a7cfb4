/*
 * Builds a scrolling page from a tinted brand panel and a form column, and supplies the account
 * chip, error banner and switch link that go with it. The constructor assembles the parts once;
 * relayout then runs on each resize, choosing stacked or side-by-side panes by width and tighter
 * spacing by window height. With two panes the header moves out of the brand panel into the form,
 * which changes what the panel measures when it decides whether its watermark fits. Focus moving
 * within the body scrolls the page towards the focused field.
 */
#include "widgets/kit/auth_page_layout.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorvan {

namespace {

// Writes the alpha as a fraction from 0 to 1. QColor::name() would drop it, and the chip's
// background is translucent.
QString colorCss(const QColor& c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// The content has the only stretch factor, so it takes the width up to maxWidth; what is left over
// goes to the two spacers and centres it. The holder has no parent until the caller puts it in a
// layout.
QWidget* centredColumn(QWidget* content, int maxWidth)
{
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(16, 0, 16, 0);
    row->addStretch();
    content->setMaximumWidth(maxWidth);
    row->addWidget(content, 1);
    row->addStretch();
    return holder;
}

// The logo in the given colour: its red body takes the colour, the white letter stays white and
// the edges between them keep their blend.
QImage logoIn(const QColor& colour)
{
    // Keeps the result for the last colour asked for, so repaints do not recolour every pixel. The
    // statics have no lock, so calls belong on the GUI thread. An image that fails to load stays
    // null, and the painter checks for that.
    static QRgb cachedFor = 0;
    static QImage cached;
    if (!cached.isNull() && cachedFor == colour.rgba()) {
        return cached;
    }
    // This format has one unpremultiplied QRgb per pixel, which the cast of scanLine below relies
    // on.
    QImage logo = QImage(QStringLiteral(":/images/logo.png")).convertToFormat(QImage::Format_ARGB32);
    // The logo's own body colour; its green channel tells how far a pixel is towards white.
    constexpr int bodyGreen = 0x32;
    for (int y = 0; y < logo.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(logo.scanLine(y));
        for (int x = 0; x < logo.width(); ++x) {
            const QRgb px = line[x];
            // A green of 91 gives (91 - 50) / 205 = 0.2, so a colour channel of 100 becomes 100 +
            // 155 * 0.2 = 131. Greens below 50 clamp to 0 and take the plain colour. Alpha is
            // kept.
            const double w = std::clamp((qGreen(px) - bodyGreen) / double(255 - bodyGreen), 0.0, 1.0);
            const auto mix = [w](int c) { return int(std::lround(c + (255 - c) * w)); };
            line[x] = qRgba(mix(colour.red()), mix(colour.green()), mix(colour.blue()), qAlpha(px));
        }
    }
    cachedFor = colour.rgba();
    cached = logo;
    return cached;
}

// The brand panel: the tint, and over it the logo in the primary colour as a faint watermark,
// fitted to the panel's width (at most 480 px) and centred in the room above the switch link,
// which it leaves clear so the link reads on the plain tint. The logo frames the title and the
// heading; where the panel is too low for it to hold them (a short window), it is left out
// rather than drawn cut behind them.
class BrandPanel : public QWidget {
  public:
    void setClearBelow(QWidget* footer) { m_footer = footer; }
    void setFramed(QWidget* texts) { m_texts = texts; }

    // In a 600 by 700 panel without a footer the side is 480 and the logo starts at (60, 110). The
    // inset is 60, which leaves a body of 360 by 360; a text block 380 wide then gives an empty
    // rectangle, meaning no watermark. Sizes alone are compared, not positions.
    QRect watermarkRect() const
    {
        QRect room = rect();
        // The footer's geometry is in its parent's coordinates, so it has to be a direct child of
        // the panel. isVisibleTo also answers true before the window is shown.
        if (m_footer && m_footer->isVisibleTo(this)) {
            room.setBottom(m_footer->geometry().top() - 8);
        }
        // The outer max covers a footer so high up that the remaining room has a negative height.
        const int side = std::max(0, std::min({room.width(), 480, room.height()}));
        const QRect logo(room.left() + (room.width() - side) / 2, room.top() + (room.height() - side) / 2,
                         side, side);
        // The letters fit inside the tile's rounded body, not over its edge.
        const int inset = side / 8;
        const QRect body = logo.adjusted(inset, inset, -inset, -inset);
        const QRect texts = framedTexts();
        if (!texts.isEmpty() && (texts.width() > body.width() || texts.height() > body.height())) {
            return {};
        }
        return logo;
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The tint is filled at full painter opacity and before the early return, so it is there
        // even when the logo is left out.
        p.fillRect(rect(), AuthPageLayout::panelColor());
        const QImage logo = logoIn(currentTheme().scheme.primary);
        const QRect target = watermarkRect();
        if (logo.isNull() || target.isEmpty()) {
            return;
        }
        p.setOpacity(0.14);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, logo);
    }

  private:
    // Where the letters of the framed texts stand, in the panel's coordinates.
    QRect framedTexts() const
    {
        QRect out;
        if (!m_texts || !m_texts->isVisibleTo(this)) {
            return out;
        }
        // The search goes through all levels, so labels inside a header count while it is stacked
        // here. Once it moves to the form it is no longer a descendant and drops out of the
        // measure.
        for (const QLabel* label : m_texts->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(this) || label->text().isEmpty()) {
                continue;
            }
            // Measures the letters and not the label, whose box may be much wider than its text.
            // The result is in label coordinates, hence the shift by mapTo.
            const QRect letters = label->fontMetrics().boundingRect(
                label->contentsRect(), int(label->alignment()) | Qt::TextWordWrap, label->text());
            out |= letters.translated(label->mapTo(this, QPoint(0, 0)));
        }
        return out;
    }

    QPointer<QWidget> m_footer;
    QPointer<QWidget> m_texts;
};

} // namespace

// Splits at the NUL character and keeps empty parts: one marker gives two pieces, even when it
// stands at the start or end, and no marker gives one.
QStringList splitAtMarker(const QString& sentence)
{
    return sentence.split(QChar(u'\0'));
}

AuthPageLayout::AuthPageLayout(Options options, QWidget* parent) : QWidget(parent), m_options(options)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(m_scroll);

    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_brand = new BrandPanel;
    m_brand->setObjectName(QStringLiteral("authBrandPanel"));
    auto* brandColumn = new QVBoxLayout(m_brand);
    brandColumn->setContentsMargins(16, 16, 16, 4);
    auto* headerBlock = new QWidget;
    auto* headerColumn = new QVBoxLayout(headerBlock);
    m_headerColumn = headerColumn;
    headerColumn->setContentsMargins(0, 0, 0, 0);
    // This stretch and the closing one centre the title block vertically. relayout counts on the
    // closing one being the last item when it puts the header back.
    headerColumn->addStretch();
    m_title = new ThemedLabel(AppLocalizations::of(this).text(l10n::key::appTitle), TextRole::headlineMedium,
                              {}, 700);
    m_title->setAlignment(Qt::AlignCenter);
    headerColumn->addWidget(m_title);
    if (m_options.header) {
        headerColumn->addSpacing(20);
        headerColumn->addWidget(m_options.header);
    }
    headerColumn->addStretch();
    brandColumn->addWidget(centredColumn(headerBlock, 400), 1);
    static_cast<BrandPanel*>(m_brand)->setFramed(headerBlock);
    if (m_options.switchLink) {
        QWidget* link = centredColumn(m_options.switchLink, 400);
        brandColumn->addWidget(link);
        static_cast<BrandPanel*>(m_brand)->setClearBelow(link);
    }
    column->addWidget(m_brand, 1);

    m_formArea = new QWidget;
    m_formArea->setObjectName(QStringLiteral("authFormArea"));
    m_formLayout = new QVBoxLayout(m_formArea);
    m_formLayout->setContentsMargins(0, 24, 0, 16);
    // The leading stretch is item 0, so relayout can insert the header at index 1, ahead of the
    // body.
    m_formLayout->addStretch();
    if (m_options.body) {
        m_formLayout->addWidget(m_options.body);
    }
    m_formLayout->addStretch();
    m_formColumn = centredColumn(m_formArea, 400);
    column->addWidget(m_formColumn);
    m_pageLayout = column;
    m_scroll->setWidget(page);

    repaintOnThemeChange(m_brand);
    m_focusWatch = connect(qApp, &QApplication::focusChanged, this,
                           [this](QWidget*, QWidget* now) { followFocus(now); });
    // Comes last because relayout uses the layouts, the title and the form area made above.
    relayout();
}

AuthPageLayout::~AuthPageLayout()
{
    // The child widgets are deleted later, in the QWidget destructor, and losing focus there could
    // emit focusChanged. Cutting the connection now keeps followFocus from running on a partly
    // destroyed object.
    disconnect(m_focusWatch);
}

int AuthPageLayout::windowHeight() const
{
    const QWidget* top = window();
    return top && top != this ? top->height() : height();
}

void AuthPageLayout::followFocus(QWidget* focused)
{
    // Focus leaving the application, or landing outside the body, does not scroll. While a scroll
    // is queued, further focus changes are ignored.
    if (!focused || m_scrollPending || !m_options.body || !m_options.body->isAncestorOf(focused)) {
        return;
    }
    m_scrollPending = true;
    // Waits for the next turn of the event loop, so the positions are read after the current event
    // is done. The field may be gone by then, hence the QPointer.
    QTimer::singleShot(0, this, [this, field = QPointer<QWidget>(focused)] {
        m_scrollPending = false;
        QScrollBar* bar = m_scroll->verticalScrollBar();
        // The aim is the end of the page unless the field starts above that offset. With a maximum
        // of 300, a field at 200 gives a target of 184, and one at 400 keeps 300.
        int target = bar->maximum();
        int top = 0;
        int bottom = 0;
        if (field && m_scroll->widget()->isAncestorOf(field)) {
            top = field->mapTo(m_scroll->widget(), QPoint(0, 0)).y();
            bottom = top + field->height();
            // A form taller than the window: the end of the page would hide the field.
            if (top < target) {
                target = std::max(0, top - 16);
            }
        }
        const int shown = m_scroll->viewport()->height();
        // The whole field must be in view, not just its top. A page already at 300 still scrolls
        // back for a field at 200, because its top lies above the visible part.
        const bool fieldShown = !field || (top >= bar->value() && bottom <= bar->value() + shown);
        if (bar->value() >= target && fieldShown) {
            return;
        }
        motion::scrollTo(bar, target, 250);
    });
}

// Moves the panel's rectangle into this widget's coordinates. An empty one stays empty but may be
// shifted, so test it with isEmpty().
QRect AuthPageLayout::watermarkRect() const
{
    const QRect r = static_cast<const BrandPanel*>(m_brand)->watermarkRect();
    return r.translated(m_brand->mapTo(this, QPoint(0, 0)));
}

// Used both to paint the panel and to work out the switch link's contrast, so the two agree on the
// tint.
QColor AuthPageLayout::panelColor()
{
    const auto& scheme = currentTheme().scheme;
    QColor c = scheme.primaryContainer.isValid() ? scheme.primaryContainer : scheme.primary;
    c.setAlphaF(0.35);
    return c;
}

void AuthPageLayout::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void AuthPageLayout::relayout()
{
    // Without a twoPaneFrom the page stays stacked at any width.
    const bool twoPane = m_options.twoPaneFrom && width() >= *m_options.twoPaneFrom;
    // Widgets are moved only when the width crosses the limit, not on each resize.
    if (twoPane != m_twoPane) {
        m_twoPane = twoPane;
        m_pageLayout->setDirection(twoPane ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        m_pageLayout->setStretchFactor(m_brand, 1);
        // Side by side the two panes share the width equally. Stacked, the form keeps its own
        // height and the brand panel takes the spare room.
        m_pageLayout->setStretchFactor(m_formColumn, twoPane ? 1 : 0);
        m_formArea->setMaximumWidth(twoPane ? 440 : 400);
        if (m_options.header) {
            // Beside the panel the screen's own header leads the form; stacked, it sits under the title.
            if (twoPane) {
                m_formLayout->insertWidget(1, m_options.header);
            } else {
                // With the header gone the column holds stretch, title, gap, stretch. Index 4 - 1
                // = 3 puts it after the gap and before the closing stretch, where the constructor
                // had it.
                m_headerColumn->insertWidget(m_headerColumn->count() - 1, m_options.header);
            }
        }
    }
    // Desktop windows have no on-screen keyboard, so keyboard mode stays off.
    const int windowH = windowHeight();
    // A window 699 px high is compact, one of 700 px is not.
    const AuthLayoutInfo info{windowH < 700, false};
    const int minimum = m_options.minBodyHeightFactor ? int(windowH * *m_options.minBodyHeightFactor) : 0;
    m_formArea->setMinimumHeight(std::max(0, minimum));
    m_formLayout->setContentsMargins(0, info.compact ? 16 : 24, 0, info.compact ? 8 : 16);
    m_title->setRole(info.compact ? TextRole::headlineSmall : TextRole::headlineMedium);
    if (info.compact != m_info.compact || info.keyboardMode != m_info.keyboardMode) {
        // Stored before the signal, so a listener that causes another relayout finds no difference
        // and the signal does not repeat.
        m_info = info;
        Q_EMIT infoChanged(m_info);
    }
}

// An empty sentence becomes two empty pieces, so the chip shows the address alone. A sentence
// without a marker is one piece and shows no address.
AuthAccountChip::AuthAccountChip(const QString& email, const QString& sentence, QWidget* parent)
    : QFrame(parent), m_email(email),
      m_pieces(sentence.isEmpty() ? QStringList{QString(), QString()} : splitAtMarker(sentence))
{
    setObjectName(QStringLiteral("authAccountChip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(0);
    auto* icon = new IconLabel(QStringLiteral("account_circle"), 18);
    const auto tintIcon = [icon] { icon->setColor(currentTheme().primaryText); };
    tintIcon();
    // The icon is the connection's context, so the captured pointer is not used after the icon is
    // deleted.
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, icon, tintIcon);
    row->addWidget(icon);
    row->addSpacing(6);
    // On the chip's own surface, whatever the panel's text colour.
    const ThemeColor onSurface = [](const AppTheme& t) { return t.scheme.onSurface; };
    // The address goes between neighbouring pieces, so two pieces show it once. Empty pieces get
    // no label, which lets a sentence begin or end with the address.
    for (int i = 0; i < m_pieces.size(); ++i) {
        if (i > 0) {
            row->addWidget(new ThemedLabel(m_email, TextRole::bodyMedium, onSurface, 700));
        }
        if (!m_pieces[i].isEmpty()) {
            row->addWidget(new ThemedLabel(m_pieces[i], TextRole::bodyMedium, onSurface));
        }
    }
    styleWithTheme(this, [](const AppTheme& t) {
        QColor bg = t.scheme.surface;
        bg.setAlphaF(0.9);
        return QStringLiteral("#authAccountChip { background: %1; border-radius: %2px; }")
            .arg(colorCss(bg))
            .arg(currentAppearance().cornerRadius() > 0 ? 14 : 0);
    });
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

// Joining with the address reverses the split and gives the sentence as it reads on the chip,
// including the empty-sentence case.
QString AuthAccountChip::plainText() const
{
    return m_pieces.join(m_email);
}

// The colours are picked once, at construction, and the text keeps the captured one. Background
// and text fall back separately when the scheme lacks the container colours.
AuthErrorBanner::AuthErrorBanner(const QString& message, QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("authErrorBanner"));
    const auto& scheme = currentTheme().scheme;
    const QColor bg = scheme.errorContainer.isValid() ? scheme.errorContainer : scheme.error;
    const QColor fg = scheme.onErrorContainer.isValid() ? scheme.onErrorContainer : scheme.onError;
    setStyleSheet(QStringLiteral("#authErrorBanner { background: %1; border-radius: %2px; }")
                      .arg(colorCss(bg))
                      .arg(currentAppearance().cornerRadius()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    auto* icon = new IconLabel(QStringLiteral("error_outline"), 20);
    icon->setColor(scheme.error);
    // Aligned to the top, so the icon stays beside the first line when the message wraps.
    row->addWidget(icon, 0, Qt::AlignTop);
    m_text = new ThemedLabel(message, TextRole::bodyMedium, [fg](const AppTheme&) { return fg; });
    m_text->setObjectName(QStringLiteral("authErrorText"));
    m_text->setWordWrap(true);
    row->addWidget(m_text, 1);
}

QString AuthErrorBanner::message() const
{
    return m_text->text();
}

AuthSwitchLink::AuthSwitchLink(const QString& prompt, const QString& actionLabel,
                               std::function<void()> onPressed, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    // Both stand on the brand panel, whose tint takes contrast from the page's colours: each
    // takes the nearest tone of its colour that reads at 4.5:1 on the panel as it is seen.
    const auto onPanel = [](const QColor& colour) {
        // Contrast needs the colour that is really seen, so the translucent tint is first laid
        // over the window background.
        const QRgb seen = compositeOver(ColorF::fromQColor(AuthPageLayout::panelColor()),
                                        ColorF::fromQColor(currentTheme().windowBackground))
                              .toArgb();
        return QColor::fromRgba(readableOn(colour.rgba(), {seen}, 4.5));
    };
    // The colour function runs again with later themes, so it holds onPanel by value; a reference
    // to the local would dangle.
    auto* text = new ThemedLabel(prompt.trimmed(), TextRole::bodySmall, [onPanel](const AppTheme& t) {
        return onPanel(t.textColor(TextRole::bodySmall));
    });
    row->addWidget(text);
    auto* button = new QPushButton(actionLabel);
    button->setObjectName(QStringLiteral("authSwitchButton"));
    button->setProperty("variant", QStringLiteral("text"));
    styleWithTheme(button, [onPanel](const AppTheme& t) {
        return QStringLiteral("#authSwitchButton { color: %1; }").arg(onPanel(t.primaryText).name());
    });
    // The lambda keeps its own copy of the action. With an empty one the button stays enabled and
    // a click does nothing.
    connect(button, &QPushButton::clicked, this, [onPressed] {
        if (onPressed) {
            onPressed();
        }
    });
    row->addWidget(button);
}

} // namespace quorvan
