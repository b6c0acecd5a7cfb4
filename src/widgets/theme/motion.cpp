/*
 * Runs short one-shot animations on Qt widgets, all obeying one process-wide switch: with it off,
 * each function goes straight to the end state or does nothing. Fades and page slides hang their
 * animation on an effect or overlay that is removed when the animation finishes. Scrolls and folds
 * work on the widget itself and find a predecessor by object name, so a new request replaces the
 * running one. Every animation is a child of what it drives and dies with it.
 */
#include "widgets/theme/motion.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVariantAnimation>

#include <algorithm>

namespace quorvan::motion {

namespace {

bool g_enabled = true;

// Two pictures of a stack, old and new, drawn side by side at the animation's offset.
class PageSlide : public QWidget {
  public:
    PageSlide(QWidget* parent, QPixmap from, QPixmap to, bool forward)
        : QWidget(parent), m_from(std::move(from)), m_to(std::move(to)), m_forward(forward)
    {
        // The pictures lie over the live page, so clicks have to pass through to it while they
        // slide.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setProgress(double progress)
    {
        m_progress = progress;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // At width 400 and progress 0.25, forward draws the old page at -100 and the new one at
        // 300; backward draws them at 100 and -300. At progress 1 the new page sits at 0.
        const int shift = static_cast<int>(width() * m_progress) * (m_forward ? -1 : 1);
        const int incoming = m_forward ? width() : -width();
        p.drawPixmap(shift, 0, m_from);
        p.drawPixmap(shift + incoming, 0, m_to);
    }

  private:
    QPixmap m_from;
    QPixmap m_to;
    bool m_forward;
    double m_progress = 0;
};

} // namespace

bool enabled()
{
    return g_enabled;
}

void setEnabled(bool on)
{
    g_enabled = on;
}

void fadeIn(QWidget* widget, int durationMs)
{
    if (!g_enabled || !widget) {
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0.0);
    // The widget owns the effect and deletes any earlier one here, so a second fade also ends the
    // first, whose animation is a child of its effect.
    widget->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", effect);
    animation->setDuration(durationMs);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The effect costs a render pass per paint: drop it once the widget is fully shown.
    QObject::connect(animation, &QPropertyAnimation::finished, widget, [widget = QPointer<QWidget>(widget)] {
        if (widget) {
            widget->setGraphicsEffect(nullptr);
        }
    });
    animation->start();
}

void crossFadeWindows(int durationMs)
{
    if (!g_enabled) {
        return;
    }
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        const Qt::WindowType type = window->windowType();
        // An empty window gives no picture to fade; popups and tooltips are passed over.
        if (!window->isVisible() || window->size().isEmpty() || type == Qt::Popup || type == Qt::ToolTip) {
            continue;
        }
        auto* cover = new QLabel(window);
        cover->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Grabbed while the cover is still hidden, so the picture does not contain the cover
        // itself.
        cover->setPixmap(window->grab());
        cover->setGeometry(window->rect());
        cover->show();
        cover->raise();
        auto* effect = new QGraphicsOpacityEffect(cover);
        cover->setGraphicsEffect(effect);
        auto* animation = new QPropertyAnimation(effect, "opacity", cover);
        animation->setDuration(durationMs);
        animation->setStartValue(1.0);
        animation->setEndValue(0.0);
        // Deleting the cover takes the effect and the animation with it, as both are its children.
        QObject::connect(animation, &QPropertyAnimation::finished, cover, &QObject::deleteLater);
        animation->start();
    }
}

void slideToPage(QStackedWidget* stack, int index, int durationMs)
{
    const int from = stack->currentIndex();
    if (!g_enabled || !stack->isVisible() || from < 0 || from == index || stack->size().isEmpty()) {
        stack->setCurrentIndex(index);
        return;
    }
    // The old page has to be grabbed before the switch and the new one after it.
    const QPixmap before = stack->currentWidget()->grab();
    stack->setCurrentIndex(index);
    QWidget* page = stack->currentWidget();
    // A page that was never shown may not have the stack's size yet, and the grab uses the size it
    // has.
    page->resize(stack->size());
    const QPixmap after = page->grab();
    // In left-to-right text, going from page 1 to 2 is forward and the new page enters from the
    // right; in right-to-left text the same step enters from the left.
    const bool forward = (index > from) == (stack->layoutDirection() == Qt::LeftToRight);
    auto* slide = new PageSlide(stack, before, after, forward);
    slide->setGeometry(stack->rect());
    slide->show();
    slide->raise();
    auto* animation = new QVariantAnimation(slide);
    animation->setDuration(durationMs);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::InOutCubic);
    QObject::connect(animation, &QVariantAnimation::valueChanged, slide,
                     [slide](const QVariant& v) { slide->setProgress(v.toDouble()); });
    QObject::connect(animation, &QVariantAnimation::finished, slide, &QObject::deleteLater);
    animation->start();
}

void scrollTo(QScrollBar* bar, int value, int durationMs, QEasingCurve::Type easing)
{
    // With a range of 0 to 1000, a request for 1200 becomes 1000, so the curve ends at the limit
    // instead of being cut off there, and a bar already at its end needs no animation.
    value = std::clamp(value, bar->minimum(), bar->maximum());
    // One scroll at a time: a newer request takes over from where the bar is now.
    for (auto* running : bar->findChildren<QPropertyAnimation*>(QStringLiteral("motionScroll"))) {
        running->stop();
        running->deleteLater();
    }
    if (!g_enabled || value == bar->value()) {
        bar->setValue(value);
        return;
    }
    auto* animation = new QPropertyAnimation(bar, "value", bar);
    // The search above finds only animations of this name, so others on the bar keep running.
    animation->setObjectName(QStringLiteral("motionScroll"));
    animation->setDuration(durationMs);
    animation->setEasingCurve(easing);
    animation->setStartValue(bar->value());
    animation->setEndValue(value);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void foldHeight(QWidget* widget, int from, int to, int durationMs, std::function<void()> done)
{
    const QString name = QStringLiteral("foldHeightAnimation");
    if (auto* running = widget->findChild<QVariantAnimation*>(name, Qt::FindDirectChildrenOnly)) {
        running->stop();
        // Deleted at once so that the next call cannot find it again. Stopping before the end
        // emits no finished signal, so the `done` of a replaced fold is not called.
        delete running;
    }
    const auto finish = [widget, done = std::move(done)] {
        // The limit is lifted before `done` runs, so the callback sees the widget without it. When
        // nothing is animated, both happen before foldHeight() returns.
        widget->setMaximumHeight(QWIDGETSIZE_MAX);
        if (done) {
            done();
        }
    };
    if (!g_enabled || durationMs <= 0 || from == to) {
        finish();
        return;
    }
    auto* animation = new QVariantAnimation(widget);
    animation->setObjectName(name);
    animation->setDuration(durationMs);
    animation->setEasingCurve(QEasingCurve::InOutCubic);
    animation->setStartValue(from);
    animation->setEndValue(to);
    widget->setMaximumHeight(from);
    QObject::connect(animation, &QVariantAnimation::valueChanged, widget,
                     [widget](const QVariant& value) { widget->setMaximumHeight(value.toInt()); });
    QObject::connect(animation, &QVariantAnimation::finished, widget, finish);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace quorvan::motion
