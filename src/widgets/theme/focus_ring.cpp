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

FocusRing*& ringInstance()
{
    static FocusRing* ring = nullptr;
    return ring;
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

} // namespace

FocusRing::FocusRing()
{
    setObjectName(QStringLiteral("focusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, qOverload<>(&QWidget::update));
}

void FocusRing::install()
{
    if (ringInstance() || !qApp) {
        return;
    }
    ringInstance() = new FocusRing;
    // Focus-in events carry the reason (keyboard or pointer); losing the focus altogether does not
    // send one to a new widget.
    qApp->installEventFilter(ringInstance());
    QObject::connect(qApp, &QApplication::focusChanged, ringInstance(), [](QWidget*, QWidget* now) {
        if (!now) {
            ringInstance()->follow(nullptr, Qt::OtherFocusReason);
        }
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
        delete ringInstance();
        ringInstance() = nullptr;
    });
}

FocusRing* FocusRing::instance()
{
    return ringInstance();
}

void FocusRing::follow(QWidget* now, Qt::FocusReason reason)
{
    watchChain(false);
    m_target = nullptr;
    // A field inside a combo box or spin box stands for its owner.
    if (now && now->parentWidget() && isField(now->parentWidget()) && qobject_cast<QLineEdit*>(now)) {
        now = now->parentWidget();
    }
    const bool show = now && now->window() && now->window() != this &&
                      (isField(now) || (qobject_cast<QAbstractButton*>(now) && keyboardReason(reason)));
    if (!show) {
        hide();
        setParent(nullptr);
        return;
    }
    m_target = now;
    setParent(now->window());
    watchChain(true);
    place();
}

void FocusRing::place()
{
    QWidget* target = m_target;
    if (!target || !parentWidget() || !target->isVisible()) {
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
    if (event->type() == QEvent::FocusIn && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->hasFocus() || widget == QApplication::focusWidget()) {
            follow(widget, static_cast<QFocusEvent*>(event)->reason());
        }
        return false;
    }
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
