#include "widgets/theme/focus_ring.h"

#include "widgets/theme/theme_manager.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace quorvan {

namespace {

constexpr int kGap = 3;
constexpr int kWidth = 2;
constexpr const char* kRingedProperty = "quorvanFocusRing";

QString trackerName()
{
    return QStringLiteral("focusRingTracker");
}

bool isField(const QWidget* w)
{
    return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
           qobject_cast<const QTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QComboBox*>(w);
}

bool keyboardReason(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
           reason == Qt::ShortcutFocusReason;
}

// The control the ring surrounds once the focus moved to `now`, or null when none shows it.
QWidget* ringedControl(QWidget* now, Qt::FocusReason reason)
{
    // A field inside a combo box or spin box stands for its owner.
    if (now && now->parentWidget() && isField(now->parentWidget()) && qobject_cast<QLineEdit*>(now)) {
        now = now->parentWidget();
    }
    const bool control =
        qobject_cast<QAbstractButton*>(now) || (now && now->property(kRingedProperty).toBool());
    const bool show = now && now->window() && (isField(now) || (control && keyboardReason(reason)));
    return show ? now : nullptr;
}

} // namespace

// Hands each focus move to the ring of the window it happened in, making that ring when a
// control first shows it. It keeps no window or ring: a window deleted takes its ring along.
class FocusRingTracker : public QObject {
  public:
    explicit FocusRingTracker(QObject* parent) : QObject(parent) { setObjectName(trackerName()); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::FocusIn || !watched->isWidgetType()) {
            return false;
        }
        auto* widget = static_cast<QWidget*>(watched);
        if (!widget->hasFocus() && widget != QApplication::focusWidget()) {
            return false;
        }
        QWidget* window = widget->window();
        QWidget* control = ringedControl(widget, static_cast<QFocusEvent*>(event)->reason());
        FocusRing* ring = FocusRing::of(window);
        if (!ring && control) {
            ring = new FocusRing(window);
        }
        if (ring) {
            ring->follow(control);
        }
        return false;
    }
};

FocusRing::FocusRing(QWidget* window) : QWidget(window)
{
    setObjectName(QStringLiteral("focusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, qOverload<>(&QWidget::update));
    // Focus-in events carry the reason (keyboard or pointer) but reach only the window that takes
    // the focus: the focus leaving this window, or the application, hides the ring here.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (!now || now->window() != parentWidget()) {
            follow(nullptr);
        }
    });
}

void FocusRing::install()
{
    if (!qApp || qApp->findChild<QObject*>(trackerName(), Qt::FindDirectChildrenOnly)) {
        return;
    }
    qApp->installEventFilter(new FocusRingTracker(qApp));
}

void FocusRing::ringOnKeyboardFocus(QWidget* control)
{
    control->setProperty(kRingedProperty, true);
}

void FocusRing::focusFromKeyboard(QWidget* control)
{
    QWidget* target = control;
    while (target->focusProxy()) {
        target = target->focusProxy();
    }
    const FocusRing* ring = of(target->window());
    if (target->hasFocus() && !(ring && ring->target() == ringedControl(target, Qt::TabFocusReason))) {
        // A focus-in is sent only on a change: the one that came without a keyboard reason is
        // taken back so that this one brings the ring.
        target->clearFocus();
    }
    target->setFocus(Qt::TabFocusReason);
}

FocusRing* FocusRing::of(const QWidget* window)
{
    return window ? window->findChild<FocusRing*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void FocusRing::follow(QWidget* control)
{
    watchChain(false);
    m_target = control;
    if (!control) {
        hide();
        return;
    }
    watchChain(true);
    place();
}

void FocusRing::place()
{
    QWidget* target = m_target;
    // A control moved into another window leaves this ring; that window's ring takes it on focus.
    if (!target || !parentWidget() || !target->isVisible() || !parentWidget()->isAncestorOf(target)) {
        hide();
        return;
    }
    const QPoint at = target->mapTo(parentWidget(), QPoint(0, 0));
    setGeometry(
        QRect(at, target->size()).adjusted(-kGap - kWidth, -kGap - kWidth, kGap + kWidth, kGap + kWidth));
    // Only the band around the control: it never covers what it surrounds.
    const QRegion outer(rect());
    const QRegion inner(rect().adjusted(kGap + kWidth, kGap + kWidth, -kGap - kWidth, -kGap - kWidth));
    setMask(outer.subtracted(inner));
    show();
    raise();
    update();
}

void FocusRing::watchChain(bool on)
{
    for (const QPointer<QWidget>& w : std::as_const(m_chain)) {
        if (w) {
            w->removeEventFilter(this);
        }
    }
    m_chain.clear();
    if (!on) {
        return;
    }
    for (QWidget* w = m_target; w && w != parentWidget(); w = w->parentWidget()) {
        w->installEventFilter(this);
        m_chain.append(w);
    }
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_chain.contains(qobject_cast<QWidget*>(watched))) {
        return false;
    }
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
        place();
        break;
    default:
        break;
    }
    return false;
}

void FocusRing::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor colour = currentTheme().scheme.primary;
    p.setPen(QPen(colour, kWidth));
    p.setBrush(Qt::NoBrush);
    const double r = std::max(currentAppearance().cornerRadius(), 2.0) + kGap;
    const QRectF band = QRectF(rect()).adjusted(kWidth / 2.0, kWidth / 2.0, -kWidth / 2.0, -kWidth / 2.0);
    p.drawRoundedRect(band, r, r);
}

} // namespace quorvan
