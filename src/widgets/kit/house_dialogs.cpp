/*
 * Builds the modal dialogs of the widget kit and the coroutines that show them and hand back how
 * they ended. AppDialog and HeaderDialog stack a heading, the content and an optional
 * DialogActionRow in one column and paint their own rounded background; ConfirmationDialog fills a
 * HeaderDialog with ready-made parts, and OfflineAlertWidget is shown as the content of an
 * AppDialog. A click on a dialogButton passes its value to closeRoute, and the awaited showDialog
 * yields the RouteResult. Size changes travel outwards: a button's layout request reaches the row,
 * then the dialog's column and, in a HeaderDialog, OverlayRoute::relayoutAround.
 */
#include "widgets/kit/house_dialogs.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/button_text.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvan {

namespace {

// The widget owns the effect and can hold just one, so a second call replaces the first. With a
// blur of 24 and a drop of 6 the shadow can reach 18 pixels above the widget and 30 below it.
void addShadow(QWidget* w)
{
    auto* shadow = new QGraphicsDropShadowEffect(w);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 70));
    w->setGraphicsEffect(shadow);
}

// A dialog's buttons at its end, in one line while they fit and one under another, each at the
// end, when they do not: a narrow window at a large scale squeezed them into one line until their
// labels were cut at both ends. The row tells the dialog the height its width needs, so a dialog
// placed by its height for width makes room for the stacked buttons; the buttons sit in an inner
// widget so that the row, not a layout of its own, answers that.
class DialogActionRow : public QWidget {
  public:
    // Adding the buttons to the layout makes m_inner their parent, so the row owns them from then
    // on. m_actions keeps plain pointers in display order and relies on the buttons living as long
    // as the row.
    DialogActionRow(const QList<QWidget*>& actions, QMargins padding, QWidget* parent)
        : QWidget(parent), m_actions(actions), m_inner(new QWidget(this)),
          m_layout(new QBoxLayout(QBoxLayout::LeftToRight, m_inner))
    {
        setObjectName(QStringLiteral("dialogActions"));
        m_layout->setContentsMargins(padding);
        m_layout->setSpacing(8);
        // The stretch takes the spare room ahead of the buttons, which pushes them to the end of
        // the line.
        m_layout->addStretch(1);
        for (QWidget* a : actions) {
            m_layout->addWidget(a);
        }
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // A button shown, hidden or relabelled later asks its own layout for room: the row passes
        // that on to the dialog and places its buttons again.
        m_inner->installEventFilter(this);
    }

    QSize sizeHint() const override
    {
        const int line = lineWidth();
        return {line, heightForWidth(line)};
    }
    // The narrowest useful row is as wide as its widest button plus the padding. With two or more
    // buttons that is below lineWidth(), so the height returned is the stacked one; with a single
    // button the two widths are equal and it stays in line.
    QSize minimumSizeHint() const override
    {
        const QMargins m = m_layout->contentsMargins();
        int widest = 0;
        for (const QWidget* a : shown()) {
            widest = std::max(widest, a->sizeHint().width());
        }
        const int width = m.left() + m.right() + widest;
        return {width, heightForWidth(width)};
    }
    bool hasHeightForWidth() const override { return true; }
    // Must use the same test as arrange(), or the room asked for would not match the placement.
    // Two buttons 80 and 100 wide and 36 high, with padding 16, 8, 16, 16 and spacing 8, need 32 +
    // 8 + 180 = 220 in one line: at 220 the height is 24 + 36 = 60, at 219 they stack to 24 + 36 +
    // 8 + 36 = 104.
    int heightForWidth(int width) const override
    {
        const QMargins m = m_layout->contentsMargins();
        const bool stacked = width < lineWidth();
        int height = 0;
        for (const QWidget* a : shown()) {
            const int h = a->sizeHint().height();
            // Stacked heights add up, with a gap before each button but the first; in one line the
            // tallest button decides.
            height = stacked ? height + h + (height > 0 ? m_layout->spacing() : 0) : std::max(height, h);
        }
        return m.top() + m.bottom() + height;
    }

  protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        arrange();
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_inner && event->type() == QEvent::LayoutRequest) {
            // The row has no layout of its own, so it must tell its parent's layout by hand that
            // its size hints changed. The event then goes on to m_inner as usual.
            updateGeometry();
            arrange();
        }
        return QWidget::eventFilter(watched, event);
    }

  private:
    // Picks the direction for the present width and stretches m_inner over the whole row. It runs
    // on each resize and on each layout request of m_inner, so it has to settle when nothing
    // changed.
    void arrange()
    {
        const bool stacked = width() < lineWidth();
        const auto direction = stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
        // Changing the alignment invalidates the layout, which posts a new layout request to
        // m_inner and leads back here through eventFilter(). Acting only on a change of direction
        // ends that loop after one more pass.
        if (m_layout->direction() != direction) {
            m_layout->setDirection(direction);
            for (QWidget* a : m_actions) {
                // In a column a button without an alignment would be stretched to the full width;
                // in a line the alignment is cleared again.
                m_layout->setAlignment(a, stacked ? Qt::AlignRight : Qt::Alignment());
            }
        }
        if (m_inner->geometry() != rect()) {
            m_inner->setGeometry(rect());
        }
    }
    QList<const QWidget*> shown() const
    {
        QList<const QWidget*> out;
        for (const QWidget* a : m_actions) {
            // isHidden() rather than isVisible(): before the dialog is on screen no button is
            // visible yet, but its size is already needed.
            if (!a->isHidden()) {
                out << a;
            }
        }
        return out;
    }
    // The width the buttons take in one line.
    int lineWidth() const
    {
        const QMargins m = m_layout->contentsMargins();
        const QList<const QWidget*> buttons = shown();
        int width = m.left() + m.right() + m_layout->spacing() * std::max(0, int(buttons.size()) - 1);
        for (const QWidget* a : buttons) {
            width += a->sizeHint().width();
        }
        return width;
    }

    QList<QWidget*> m_actions;
    // Declared before m_layout, because members are initialised in declaration order and the
    // layout is constructed on this widget.
    QWidget* m_inner;
    QBoxLayout* m_layout;
};

QWidget* actionRow(const QList<QWidget*>& actions, QMargins padding, QWidget* parent)
{
    return new DialogActionRow(actions, padding, parent);
}

// Call only from the paintEvent() of `w`, since it opens a painter on that widget. Without a pen
// the fill has no outline.
void fillRounded(QWidget* w, const QColor& color, double radius)
{
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(w->rect()), radius, radius);
}

} // namespace

QPushButton* dialogButton(const QString& label, const QVariant& value, ButtonTone tone, QWidget* parent)
{
    auto* button = new QPushButton(literalMnemonic(label), parent);
    button->setProperty("variant", "text");
    if (tone == ButtonTone::muted) {
        button->setProperty("tone", "muted");
    } else if (tone == ButtonTone::destructive) {
        button->setProperty("tone", "destructive");
    }
    button->setCursor(Qt::PointingHandCursor);
    // The button is also the context of the connection, so the captured pointer can't outlive it.
    // The value is captured by copy and is what the code awaiting the dialog receives.
    QObject::connect(button, &QPushButton::clicked, button, [button, value] { closeRoute(button, value); });
    return button;
}

// ---- AppDialog ----

AppDialog::AppDialog(const QString& title, QWidget* titleWidget, QWidget* content,
                     const QList<QWidget*>& actions, std::optional<QMargins> contentPadding, bool scrollable,
                     QWidget* parent)
    : QWidget(parent), m_contentPadding(contentPadding.value_or(defaultContentPadding(!actions.isEmpty())))
{
    setObjectName(QStringLiteral("appDialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* body = new QWidget;
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);
    // A title widget wins over the title text; with neither, no heading holder is added and the
    // content starts at the top.
    QWidget* heading = titleWidget;
    if (!heading && !title.isEmpty()) {
        heading = new ThemedLabel(title, TextRole::titleMedium, {}, 600);
        static_cast<QLabel*>(heading)->setWordWrap(true);
    }
    if (heading) {
        auto* holder = new QWidget;
        auto* hl = new QVBoxLayout(holder);
        hl->setContentsMargins(24, 24, 24, 0);
        hl->addWidget(heading);
        bodyLayout->addWidget(holder);
    }
    auto* contentHolder = new QWidget;
    auto* cl = new QVBoxLayout(contentHolder);
    cl->setContentsMargins(m_contentPadding);
    cl->addWidget(content);
    bodyLayout->addWidget(contentHolder, 1);
    // Only heading and content go into the scroll area. The action row is added to the outer
    // column below, so the buttons stay in view while a long body scrolls.
    if (scrollable) {
        column->addWidget(transparentScrollArea(body), 1);
    } else {
        column->addWidget(body, 1);
    }
    if (!actions.isEmpty()) {
        column->addWidget(actionRow(actions, QMargins(16, 8, 16, 16), this));
    }
    addShadow(this);
    repaintOnThemeChange(this);
}

double AppDialog::cornerRadius(const Appearance& appearance)
{
    return appearance.roundedOnlyRadius();
}

QMargins AppDialog::defaultContentPadding(bool hasActions)
{
    // With actions the bottom padding is 0, because the action row brings 8 pixels of its own
    // above the buttons.
    return QMargins(24, 16, 24, hasActions ? 0 : 24);
}

void AppDialog::paintEvent(QPaintEvent*)
{
    // A radius given through setCornerRadius() wins; otherwise it is worked out from the
    // appearance at each paint.
    fillRounded(this, HeaderDialog::bodyColor(), m_radius.value_or(cornerRadius(currentAppearance())));
}

QCoro::Task<RouteResult> AppDialog::show(const QWidget* context, const QString& title, QWidget* content,
                                         const QList<QWidget*>& actions, bool barrierDismissible,
                                         bool scrollable)
{
    return showDialog(context, new AppDialog(title, nullptr, content, actions, std::nullopt, scrollable),
                      barrierDismissible);
}

// ---- DialogHeader ----

DialogHeader::DialogHeader(QWidget* title, std::optional<QColor> color, QWidget* parent)
    : QWidget(parent), m_color(color)
{
    setObjectName(QStringLiteral("dialogHeader"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->addWidget(title);
    repaintOnThemeChange(this);
}

QColor DialogHeader::fillColor() const
{
    return m_color.value_or(currentTheme().scheme.primary);
}

void DialogHeader::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const double r = m_radius;
    // Square bottom edge, so no hairline shows between the band and the body.
    path.addRoundedRect(QRectF(0, 0, width(), height() + r + 1), r, r);
    p.setClipRect(rect());
    p.fillPath(path, fillColor());
}

// ---- HeaderDialog ----

namespace {

// Screen readers announce header dialogs (and the confirmations built on them) as alerts.
QAccessibleInterface* alertAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("quorvan::HeaderDialog") && object && object->isWidgetType()) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::AlertMessage);
    }
    return nullptr;
}

} // namespace

HeaderDialog::HeaderDialog(QWidget* title, std::optional<QColor> headerColor, QWidget* content,
                           QMargins contentPadding, const QList<QWidget*>& actions,
                           std::optional<QMargins> actionsPadding, QWidget* parent)
    : QWidget(parent)
{
    // A static initialiser runs once, so the factory is installed with the first header dialog and
    // not again for later ones.
    static const bool alertRoleInstalled = [] {
        QAccessible::installFactory(alertAccessible);
        return true;
    }();
    Q_UNUSED(alertRoleInstalled);
    setObjectName(QStringLiteral("headerDialog"));
    const double radius = shape(currentAppearance());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_header = new DialogHeader(title, headerColor, this);
    // The band covers the top of the body, so it takes the same radius; a smaller one would let it
    // stick out past the body's rounded corners.
    m_header->setTopRadius(radius);
    column->addWidget(m_header);
    m_appliedPadding = scaledContentPadding(contentPadding, currentAppearance().appScale);
    auto* holder = new QWidget(this);
    auto* hl = new QVBoxLayout(holder);
    hl->setContentsMargins(m_appliedPadding);
    hl->addWidget(content);
    column->addWidget(holder, 1);
    if (!actions.isEmpty()) {
        column->addWidget(actionRow(actions, actionsPadding.value_or(QMargins(24, 0, 24, 24)), this));
    }
    addShadow(this);
    repaintOnThemeChange(this);
}

QColor HeaderDialog::bodyColor()
{
    return currentTheme().scheme.surfaceContainerHigh;
}

double HeaderDialog::shape(const Appearance& appearance)
{
    return appearance.cornerRadius();
}

QMargins HeaderDialog::scaledContentPadding(QMargins padding, double textScale)
{
    // Scales below 1 count as 1 and above 2 as 2, so padding never grows and never drops below a
    // third. At 1.5 the factor is 1 - 0.5 * 2 / 3 = 0.667 and a side padding of 24 becomes 16; at
    // 2 it becomes 8. Top and bottom stay as given.
    const double s = std::clamp(textScale, 1.0, 2.0);
    const double factor = 1.0 - (s - 1.0) * 2.0 / 3.0;
    return QMargins(static_cast<int>(std::lround(padding.left() * factor)), padding.top(),
                    static_cast<int>(std::lround(padding.right() * factor)), padding.bottom());
}

bool HeaderDialog::event(QEvent* event)
{
    // The base class handles the event first, and its answer is returned unchanged; the relayout
    // is an extra step after it.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest) {
        OverlayRoute::relayoutAround(this);
    }
    return handled;
}

void HeaderDialog::paintEvent(QPaintEvent*)
{
    fillRounded(this, bodyColor(), shape(currentAppearance()));
}

// ---- ConfirmationDialog ----

namespace {

QWidget* confirmationTitle(const QString& title)
{
    auto* label = new ThemedLabel(
        title, TextRole::bodyLarge, [](const AppTheme& t) { return t.scheme.onPrimary; }, 700);
    label->setWordWrap(true);
    return label;
}

QWidget* confirmationMessage(const QString& message)
{
    auto* label = new ThemedLabel(message, TextRole::bodyMedium);
    label->setWordWrap(true);
    // A wrapping label can shrink to a very narrow column, so this floor keeps the message
    // readable. With side paddings of 24 the dialog is then at least 328 wide.
    label->setMinimumWidth(280);
    return label;
}

QList<QWidget*> confirmationActions(const QString& confirmLabel, std::function<void()> onConfirm,
                                    bool destructive)
{
    QPushButton* cancel =
        dialogButton(AppLocalizations::current().text(l10n::key::cancel), false, ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* confirm = new QPushButton(literalMnemonic(confirmLabel));
    confirm->setObjectName(QStringLiteral("confirmButton"));
    confirm->setProperty("variant", "text");
    if (destructive) {
        confirm->setProperty("tone", "destructive");
    }
    // With a callback, the click leaves the dialog open and the callback decides what happens
    // next, closing included. Without one, the dialog closes with true, the counterpart of the
    // cancel button's false.
    QObject::connect(confirm, &QPushButton::clicked, confirm, [confirm, onConfirm] {
        if (onConfirm) {
            onConfirm();
        } else {
            closeRoute(confirm, true);
        }
    });
    return {cancel, confirm};
}

} // namespace

ConfirmationDialog::ConfirmationDialog(const QString& title, const QString& message,
                                       const QString& confirmLabel, std::function<void()> onConfirm,
                                       bool isDestructive, QWidget* parent)
    : HeaderDialog(
          confirmationTitle(title), std::nullopt, confirmationMessage(message), QMargins(24, 24, 24, 24),
          confirmationActions(confirmLabel, std::move(onConfirm), isDestructive), std::nullopt, parent)
{
    setObjectName(QStringLiteral("confirmationDialog"));
}

// The reference parameters are read only while the dialog is built, before the coroutine suspends.
// Keep it so: a caller's temporaries may be gone by the time it resumes.
QCoro::Task<std::optional<bool>> ConfirmationDialog::show(const QWidget* context, const QString& title,
                                                          const QString& message, const QString& confirmLabel,
                                                          bool isDestructive)
{
    const RouteResult result =
        co_await showDialog(context, new ConfirmationDialog(title, message, confirmLabel, {}, isDestructive));
    // No result, or one that can't be read as a bool, becomes none, so callers can tell a
    // dismissal from a pressed cancel button.
    if (!result || !result->canConvert<bool>()) {
        co_return std::nullopt;
    }
    co_return result->toBool();
}

// ---- OfflineAlertWidget ----

OfflineAlertWidget::OfflineAlertWidget(const QString& message, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("offlineAlert"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    auto* icon = new IconLabel(QStringLiteral("cloud_off"), 24);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.error; });
    // Aligned to the top so the icon stays beside the title when the message wraps over several
    // lines.
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    const ThemeColor onContainer = [](const AppTheme& t) { return t.scheme.onErrorContainer; };
    column->addWidget(new ThemedLabel(AppLocalizations::current().text(l10n::key::offlineTitle),
                                      TextRole::bodyMedium, onContainer, 700));
    auto* text = new ThemedLabel(message, TextRole::bodyMedium, onContainer);
    text->setPixelSize(12);
    text->setWordWrap(true);
    column->addWidget(text);
    row->addLayout(column, 1);
    repaintOnThemeChange(this);
}

void OfflineAlertWidget::paintEvent(QPaintEvent*)
{
    fillRounded(this, currentTheme().scheme.errorContainer, HeaderDialog::shape(currentAppearance()));
}

QCoro::Task<void> OfflineAlertWidget::show(const QWidget* context, const QString& message)
{
    auto* dialog =
        new AppDialog(QString(), nullptr, new OfflineAlertWidget(message),
                      {dialogButton(AppLocalizations::current().text(l10n::key::ok), QVariant(true))});
    // The setter stores the radius without asking for a repaint, so it is called before the dialog
    // is shown. It gives the dialog the same radius the notice inside it paints with.
    dialog->setCornerRadius(HeaderDialog::shape(currentAppearance()));
    co_await showDialog(context, dialog, true);
}

} // namespace quorvan
