#include "widgets/kit/navigation.h"

#include "widgets/kit/snack_bar.h"
#include "widgets/kit/tab_chain.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroFuture>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPromise>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvan {

namespace {
constexpr const char* kNavigatorProperty = "quorvanNavigator";
constexpr const char* kEscapeProperty = "quorvanPressOnEscape";

bool isEnterKey(const QEvent* event)
{
    if (event->type() != QEvent::KeyPress) {
        return false;
    }
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// A control with a meaning of its own for Enter (a field sending its form, a list opening its
// row) passes the key on to its parents after acting on it: the route must not act a second time.
bool takesEnterItself(const QObject* target)
{
    if (qobject_cast<const QLineEdit*>(target) || qobject_cast<const QAbstractSpinBox*>(target) ||
        qobject_cast<const QComboBox*>(target) || qobject_cast<const QAbstractItemView*>(target)) {
        return true;
    }
    if (const auto* text = qobject_cast<const QTextEdit*>(target)) {
        return !text->isReadOnly();
    }
    if (const auto* text = qobject_cast<const QPlainTextEdit*>(target)) {
        return !text->isReadOnly();
    }
    return false;
}

// Watches the events of the whole application with one `Filter`, made the first time.
template <class Filter> void installOnApplication()
{
    static QPointer<Filter> installed;
    if (!installed && qApp) {
        installed = new Filter(qApp);
        qApp->installEventFilter(installed);
    }
}

// A button Enter presses as Space does, as on the system's own desktops: a push, tool or text
// button, or a row that acts as one. A check box or radio button keeps Space for that; Enter on
// one in a dialog runs the dialog's main action.
bool enterPresses(const QObject* target)
{
    const auto* button = qobject_cast<const QAbstractButton*>(target);
    return button && !qobject_cast<const QCheckBox*>(button) && !qobject_cast<const QRadioButton*>(button);
}

// Enter across the application. A focused button takes it as it takes Space, in a dialog or
// not: Qt's own buttons take it only inside a QDialog. It also remembers which widget an Enter
// was delivered to. A field that ignores Enter after starting its flow passes the key on to its
// parents, and by then the flow may have moved the keys to another control (disabling the field
// moves them to the next button): a route must press only a button the key was meant for, never
// one that got the focus while the key was on its way.
class EnterKey : public QObject {
  public:
    using QObject::QObject;

    static QObject* last() { return s_target; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!isEnterKey(event) || !watched->isWidgetType()) {
            return false;
        }
        // The first delivery goes to the focus widget; the parents it propagates to do not have
        // the focus.
        auto* widget = static_cast<QWidget*>(watched);
        if (widget == QApplication::focusWidget()) {
            s_target = widget;
        }
        const auto* key = static_cast<const QKeyEvent*>(event);
        if (!enterPresses(widget) || widget != widget->window()->focusWidget() || !widget->isEnabled() ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            return false;
        }
        // Held down, the key presses once, as Space does.
        if (!key->isAutoRepeat()) {
            static_cast<QAbstractButton*>(widget)->click();
        }
        return true;
    }

  private:
    static inline QPointer<QObject> s_target;
};

// The control the user last pressed with the pointer: the opener of what that press opens. An
// icon button or a tile takes no focus from a click, and the keys were elsewhere (the navigation
// rail) when it opened a dialog. A key press forgets it: from then on the widget with the keys is
// the opener.
class LastPressed : public QObject {
  public:
    using QObject::QObject;

    static QWidget* control() { return s_control; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            s_control = nullptr;
            return false;
        }
        if (event->type() != QEvent::MouseButtonPress || !watched->isWidgetType()) {
            return false;
        }
        auto* widget = static_cast<QWidget*>(watched);
        const auto* press = static_cast<const QMouseEvent*>(event);
        // A press no widget took travels on to the parents: the first widget it reached counts.
        if (press->timestamp() == s_time && s_leaf && widget->isAncestorOf(s_leaf)) {
            return false;
        }
        s_leaf = widget;
        s_time = press->timestamp();
        // An entry of a menu opens what the menu's own button opened the menu for.
        if (widget->window()->windowType() == Qt::Popup) {
            return false;
        }
        QWidget* control = widget;
        while (!control->isWindow() && control->focusPolicy() == Qt::NoFocus) {
            control = control->parentWidget();
        }
        s_control = control->isWindow() ? nullptr : control;
        return false;
    }

  private:
    static inline QPointer<QWidget> s_control;
    static inline QPointer<QWidget> s_leaf;
    static inline quint64 s_time = 0;
};

} // namespace

// ---- PageStack ----

PageStack::PageStack(QWidget* parent) : QStackedWidget(parent) {}

void PageStack::push(QWidget* page)
{
    setCurrentIndex(addWidget(page));
    Q_EMIT pagesChanged();
}

bool PageStack::pop()
{
    if (count() <= 1) {
        return false;
    }
    QWidget* top = widget(count() - 1);
    setCurrentIndex(count() - 2);
    removeAndDelete(top);
    Q_EMIT pagesChanged();
    return true;
}

void PageStack::replace(QWidget* page)
{
    QWidget* old = count() > 0 ? widget(count() - 1) : nullptr;
    setCurrentIndex(addWidget(page));
    if (old) {
        removeAndDelete(old);
    }
    Q_EMIT pagesChanged();
}

void PageStack::popToFirst()
{
    if (count() <= 1) {
        return;
    }
    setCurrentIndex(0);
    while (count() > 1) {
        removeAndDelete(widget(count() - 1));
    }
    Q_EMIT pagesChanged();
}

void PageStack::removeAndDelete(QWidget* page)
{
    removeWidget(page);
    page->hide();
    page->deleteLater();
}

// ---- OverlayRoute ----

OverlayRoute::OverlayRoute(QWidget* content, QWidget* parent) : QWidget(parent), m_content(content)
{
    // Taking the content in forgets the field it focused while it was on its own (one whose data
    // was ready at once); the navigator gives that field the keys when the route shows.
    QWidget* chosen = content->focusWidget();
    m_chosenFocus = chosen != content ? chosen : nullptr;
    m_content->setParent(this);
    setFocusPolicy(Qt::StrongFocus);
    installOnApplication<EnterKey>();
}

OverlayRoute::~OverlayRoute()
{
    // A route torn down with its window still completes whoever awaits it.
    if (!m_finished) {
        m_finished = true;
        Q_EMIT finished(QVariant(), true);
    }
}

void OverlayRoute::close(const QVariant& value)
{
    finish(value, false);
}

void OverlayRoute::dismiss()
{
    finish(QVariant(), true);
}

void OverlayRoute::finish(const QVariant& value, bool dismissed)
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    // Hiding moves the focus along our own tab chain, which stays inside this route: the keys
    // would go on to a widget no longer shown. The navigator hands the focus back instead.
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
        focused->clearFocus();
    }
    hide();
    Q_EMIT finished(value, dismissed);
    deleteLater();
}

OverlayRoute* OverlayRoute::enclosing(const QWidget* view)
{
    for (QWidget* w = const_cast<QWidget*>(view); w; w = w->parentWidget()) {
        if (auto* route = qobject_cast<OverlayRoute*>(w)) {
            return route;
        }
    }
    return nullptr;
}

void OverlayRoute::relayout()
{
    if (QWidget* host = parentWidget()) {
        setGeometry(host->rect());
    }
    const QSize hint = m_content->sizeHint().expandedTo(m_content->minimumSizeHint());
    m_content->setGeometry(contentGeometry(rect(), hint));
}

void OverlayRoute::paintEvent(QPaintEvent*)
{
    if (m_barrier.alpha() > 0) {
        QPainter p(this);
        p.fillRect(rect(), m_barrier);
    }
}

void OverlayRoute::mousePressEvent(QMouseEvent* event)
{
    if (!m_content->geometry().contains(event->position().toPoint()) && m_dismissible) {
        dismiss();
    }
    event->accept();
}

void OverlayRoute::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        if (m_dismissible) {
            dismiss();
        } else {
            for (QAbstractButton* button : m_content->findChildren<QAbstractButton*>()) {
                if (button->property(kEscapeProperty).toBool() && button->isVisibleTo(this) &&
                    button->isEnabled()) {
                    button->click();
                    break;
                }
            }
        }
        event->accept();
        return;
    }
    // Enter on a focused button pressed it before it got here (EnterKey). Elsewhere (a check box,
    // a text to read, the route itself) it runs the route's main action, the button marked as its
    // default, as a click on it would.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        QObject* target = EnterKey::last();
        if (QPushButton* main = defaultButton();
            main && target && (target == this || isAncestorOf(qobject_cast<QWidget*>(target))) &&
            !enterPresses(target) && !takesEnterItself(target)) {
            event->accept();
            main->click();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

QPushButton* OverlayRoute::defaultButton() const
{
    for (QPushButton* button : m_content->findChildren<QPushButton*>()) {
        if (button->isDefault() && button->isVisibleTo(this) && button->isEnabled()) {
            return button;
        }
    }
    return nullptr;
}

QList<QWidget*> OverlayRoute::tabChain() const
{
    return quorvan::tabChain(m_content);
}

bool OverlayRoute::focusNextPrevChild(bool next)
{
    // The window's own focus widget: the window need not be the active one.
    QWidget* focused = window()->focusWidget();
    if (!m_finished && isVisible() && focused && focused != this && isAncestorOf(focused) &&
        (!focused->isEnabled() || !focused->isVisible())) {
        parkFocus(focused);
        return true;
    }
    moveAlongTabChain(tabChain(), next);
    return true;
}

void OverlayRoute::parkFocus(QWidget* control)
{
    if (m_parked) {
        m_parked->removeEventFilter(this);
    }
    m_parked = control;
    control->installEventFilter(this);
    setFocus(Qt::OtherFocusReason);
}

bool OverlayRoute::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_parked && (event->type() == QEvent::EnabledChange || event->type() == QEvent::Show)) {
        // Back once the flow is over, if nothing else took the keys meanwhile.
        QWidget* control = m_parked;
        if (control->isEnabled() && control->isVisibleTo(this) && window()->focusWidget() == this) {
            control->removeEventFilter(this);
            m_parked = nullptr;
            control->setFocus(Qt::OtherFocusReason);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void OverlayRoute::relayoutAround(const QWidget* content)
{
    if (OverlayRoute* route = enclosing(content); route && route->content() == content) {
        route->relayout();
    }
}

// ---- Route kinds ----

DialogRoute::DialogRoute(QWidget* content, double verticalAlignment, QWidget* parent)
    : OverlayRoute(content, parent), m_alignment(verticalAlignment)
{
    setBarrierColor(QColor(0, 0, 0, 138));
}

QRect DialogRoute::contentGeometry(const QRect& area, const QSize& hint) const
{
    if (m_sizeForArea) {
        const QSize size = m_sizeForArea(area.size()).boundedTo(area.size()).expandedTo(QSize(0, 0));
        return {area.left() + (area.width() - size.width()) / 2,
                area.top() + (area.height() - size.height()) / 2, size.width(), size.height()};
    }
    const QRect inner = area.adjusted(40, 24, -40, -24);
    const int w = std::min({std::max(hint.width(), 280), m_maxSize.width(), inner.width()});
    int h = std::min({hint.height(), m_maxSize.height(), inner.height()});
    if (content()->hasHeightForWidth()) {
        h = std::min({std::max(h, content()->heightForWidth(w)), m_maxSize.height(), inner.height()});
    }
    const int x = inner.left() + (inner.width() - w) / 2;
    const int y = inner.top() + static_cast<int>((inner.height() - h) * (m_alignment + 1.0) / 2.0);
    return {x, y, w, h};
}

BottomSheetRoute::BottomSheetRoute(QWidget* content, QWidget* parent) : OverlayRoute(wrap(content), parent)
{
    setBarrierColor(QColor(0, 0, 0, 138));
}

namespace {

// The sheet's surface: rounded top corners, a drag handle, then the content.
class SheetFrame : public QWidget {
  public:
    explicit SheetFrame(QWidget* content)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 22, 0, 0);
        layout->addWidget(content);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& t = currentTheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double r = std::max(t.radius, 0.0);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0, 0, 0, r), r, r);
        p.fillPath(path, t.scheme.surfaceContainerLow);
        QColor handle = t.scheme.onSurfaceVariant;
        handle.setAlphaF(0.4f);
        p.setPen(Qt::NoPen);
        p.setBrush(handle);
        p.drawRoundedRect(QRectF(width() / 2.0 - 16, 9, 32, 4), 2, 2);
    }
};

} // namespace

QWidget* BottomSheetRoute::wrap(QWidget* content)
{
    return new SheetFrame(content);
}

int BottomSheetRoute::sheetWidth(int areaWidth)
{
    return std::min(areaWidth, 640);
}

QRect BottomSheetRoute::contentGeometry(const QRect& area, const QSize& hint) const
{
    const int w = sheetWidth(area.width());
    int h = hint.height();
    if (content()->hasHeightForWidth()) {
        h = std::max(h, content()->heightForWidth(w));
    }
    h = std::min(h, area.height());
    return {area.left() + (area.width() - w) / 2, area.bottom() + 1 - h, w, h};
}

PopoverRoute::PopoverRoute(QWidget* content, QWidget* anchor, int gap, QWidget* parent)
    : OverlayRoute(content, parent), m_anchor(anchor), m_gap(gap)
{
    setBarrierColor(Qt::transparent);
}

QRect PopoverRoute::contentGeometry(const QRect& area, const QSize& hint) const
{
    QPoint at(area.left() + 8, area.top() + 8);
    if (m_anchor && parentWidget()) {
        at = m_anchor->mapTo(parentWidget(), QPoint(0, m_anchor->height() + m_gap));
    }
    // A card of a set width is placed at that width, not at the width its content would like,
    // so that one anchored near the right edge stays inside the window.
    const int w = std::min(std::clamp(hint.width(), content()->minimumWidth(), content()->maximumWidth()),
                           area.width() - 16);
    int h = hint.height();
    if (content()->hasHeightForWidth()) {
        h = std::max(h, content()->heightForWidth(w));
    }
    // An anchor near the foot of the window (the status bar) opens its panel above itself.
    if (m_anchor && parentWidget()) {
        const int below = area.bottom() - at.y() - 8;
        const int anchorTop = m_anchor->mapTo(parentWidget(), QPoint(0, 0)).y();
        const int above = anchorTop - m_gap - area.top() - 8;
        if (h > below && above > below) {
            h = std::min(h, above);
            at.setY(anchorTop - m_gap - h);
        }
    }
    h = std::min(h, area.bottom() - at.y() - 8);
    const int x = std::clamp(at.x(), area.left() + 8, std::max(area.left() + 8, area.right() - 8 - w));
    return {x, at.y(), w, std::max(h, 40)};
}

DrawerRoute::DrawerRoute(QWidget* content, int width, QWidget* parent)
    : OverlayRoute(content, parent), m_width(width)
{
    setBarrierColor(QColor(0, 0, 0, 138));
}

QRect DrawerRoute::contentGeometry(const QRect& area, const QSize&) const
{
    const int w = std::min(m_width, area.width() - 56);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    return {rtl ? area.right() + 1 - w : area.left(), area.top(), w, area.height()};
}

// ---- Navigator ----

Navigator::Navigator(QWidget* host) : QObject(host), m_host(host)
{
    m_host->setProperty(kNavigatorProperty, QVariant::fromValue(static_cast<QObject*>(this)));
    m_pages = new PageStack(m_host);
    auto* layout = qobject_cast<QVBoxLayout*>(m_host->layout());
    if (!layout) {
        layout = new QVBoxLayout(m_host);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(m_pages);
    m_snackBars = new SnackBarHost(m_host);
    m_host->installEventFilter(this);
    installOnApplication<EnterKey>();
    installOnApplication<LastPressed>();
    // An open route is modal: the pages beneath keep no keyboard focus, even when one of them asks
    // for it later (a form focusing its first field from the event loop), so keys never type into
    // a field the route covers.
    connect(qApp, &QApplication::focusChanged, this,
            [this, pages = QPointer<PageStack>(m_pages)](QWidget*, QWidget* now) {
                if (now && now != m_returnFocus) {
                    // The keys went elsewhere before the opener could take them back.
                    waitToReturnFocus(nullptr, Qt::OtherFocusReason);
                }
                if (now && pages && pages->isAncestorOf(now)) {
                    if (OverlayRoute* top = topRoute()) {
                        focusRoute(top);
                    }
                }
            });
}

Navigator::~Navigator()
{
    if (m_host) {
        m_host->setProperty(kNavigatorProperty, QVariant());
    }
}

Navigator* Navigator::of(const QWidget* view)
{
    for (const QWidget* w = view; w; w = w->parentWidget()) {
        const QVariant v = w->property(kNavigatorProperty);
        if (v.isValid()) {
            return qobject_cast<Navigator*>(v.value<QObject*>());
        }
    }
    return nullptr;
}

Navigator* Navigator::outermost(const QWidget* view)
{
    Navigator* found = nullptr;
    for (Navigator* nav = of(view); nav; nav = of(nav->host()->parentWidget())) {
        found = nav;
    }
    return found;
}

QCoro::Task<RouteResult> Navigator::open(OverlayRoute* route)
{
    // The answer travels through a promise fulfilled at once when the route finishes, also from
    // its destructor: awaiting the signal itself would queue the resumption on an object that is
    // gone when the route dies with its window, and the caller would never resume.
    auto answer = std::make_shared<QPromise<RouteResult>>();
    answer->start();
    connect(
        route, &OverlayRoute::finished, route,
        [answer](const QVariant& value, bool dismissed) {
            answer->addResult(dismissed ? RouteResult() : RouteResult(value));
            answer->finish();
        },
        Qt::DirectConnection);
    const QFuture<RouteResult> result = answer->future();
    // The control that opened the route: the keys go back there when the last route closes, as
    // they came (with the focus ring when the keyboard had brought them there).
    QPointer<QWidget> returnFocus = QApplication::focusWidget();
    if (QWidget* pressed = LastPressed::control(); pressed && pressed->isVisible()) {
        returnFocus = pressed;
    }
    const FocusRing* ring = returnFocus ? FocusRing::of(returnFocus->window()) : nullptr;
    const Qt::FocusReason returnReason =
        ring && ring->target() && ring->target() == returnFocus ? Qt::TabFocusReason : Qt::OtherFocusReason;
    route->setParent(m_host);
    m_routes.append(route);
    connect(route, &OverlayRoute::finished, this, [this, route, returnFocus, returnReason] {
        m_routes.removeAll(route);
        m_routes.removeAll(nullptr);
        if (!m_routes.isEmpty() && m_routes.last()) {
            // Back to the control of the route beneath that had the keys, else to the one its
            // screen chose, not to the route itself.
            OverlayRoute* below = m_routes.last();
            if (returnFocus && below->isAncestorOf(returnFocus) && returnFocus->isVisible() &&
                returnFocus->isEnabled()) {
                returnFocus->setFocus(returnReason);
            } else {
                focusRoute(below);
            }
        } else if (returnFocus && returnFocus->isVisible() && returnFocus->isEnabled()) {
            returnFocus->setFocus(returnReason);
        } else {
            // The flow the opener started may still hold it disabled or out of sight.
            waitToReturnFocus(returnFocus, returnReason);
        }
        Q_EMIT routesChanged();
    });
    route->relayout();
    route->show();
    route->raise();
    m_snackBars->raise();
    focusRoute(route);
    Q_EMIT routesChanged();
    co_return co_await result;
}

void Navigator::focusRoute(OverlayRoute* route)
{
    if (QWidget* focused = QApplication::focusWidget(); focused && route->content()->isAncestorOf(focused)) {
        return;
    }
    // Where the route's screen put the keys last (the field a widget beneath took them from), or
    // the field it chose before it showed.
    for (QWidget* last : {route->content()->focusWidget(), route->chosenFocus()}) {
        if (last && last != route->content() && route->content()->isAncestorOf(last) &&
            last->isVisibleTo(route) && last->isEnabled() && last->focusPolicy() != Qt::NoFocus) {
            last->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    // Not merely the next widget of the focus chain: that is often a label or a row holding the
    // controls, and a dialog would open with nothing taking the keys.
    const QList<QWidget*> chain = route->tabChain();
    if (chain.isEmpty()) {
        route->setFocus();
        return;
    }
    // A dialog that opens on buttons (or a check box) opens on its main action, as the system's
    // own dialogs do: Enter then does what the filled button says, not what Cancel says.
    QWidget* first = chain.first();
    if (QPushButton* main = route->defaultButton(); main && qobject_cast<QAbstractButton*>(first)) {
        first = main;
    }
    first->setFocus(Qt::TabFocusReason);
}

void Navigator::present(OverlayRoute* route)
{
    m_tasks.start(open(route), "showing a route");
}

void Navigator::present(QCoro::Task<> dialog)
{
    m_tasks.start(std::move(dialog), "showing a dialog");
}

int Navigator::openRouteCount() const
{
    return static_cast<int>(
        std::count_if(m_routes.begin(), m_routes.end(),
                      [](const QPointer<OverlayRoute>& r) { return r && !r->isFinished(); }));
}

OverlayRoute* Navigator::topRoute() const
{
    for (auto it = m_routes.rbegin(); it != m_routes.rend(); ++it) {
        if (*it && !(*it)->isFinished()) {
            return *it;
        }
    }
    return nullptr;
}

bool Navigator::isTopmost(const QWidget* view) const
{
    return openRouteCount() == 0 && isUnderPagesOnly(view);
}

bool Navigator::isUnderPagesOnly(const QWidget* view) const
{
    const bool dialogOpen =
        std::any_of(m_routes.begin(), m_routes.end(),
                    [](const QPointer<OverlayRoute>& r) { return r && !r->isFinished() && !r->isPage(); });
    if (dialogOpen) {
        return false;
    }
    const QWidget* page = m_pages->currentWidget();
    return page &&
           (view == page || page->isAncestorOf(view) || view == m_host || view->isAncestorOf(m_pages));
}

void Navigator::waitToReturnFocus(QWidget* opener, Qt::FocusReason reason)
{
    if (m_returnFocus) {
        m_returnFocus->removeEventFilter(this);
    }
    m_returnFocus = opener;
    m_returnReason = reason;
    if (opener) {
        opener->installEventFilter(this);
    }
}

bool Navigator::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_returnFocus &&
        (event->type() == QEvent::EnabledChange || event->type() == QEvent::Show)) {
        QWidget* opener = m_returnFocus;
        if (opener->isVisible() && opener->isEnabled()) {
            waitToReturnFocus(nullptr, Qt::OtherFocusReason);
            if (openRouteCount() == 0 && !opener->window()->focusWidget()) {
                opener->setFocus(m_returnReason);
            }
        }
        return false;
    }
    if (watched == m_host && event->type() == QEvent::Resize) {
        for (const auto& route : m_routes) {
            if (route) {
                route->relayout();
            }
        }
    }
    return false;
}

// ---- Shorthands ----

namespace {

QCoro::Task<RouteResult> openOn(const QWidget* context, OverlayRoute* route)
{
    Navigator* nav = Navigator::of(context);
    if (!nav) {
        delete route;
        co_return std::nullopt;
    }
    co_return co_await nav->open(route);
}

} // namespace

QCoro::Task<RouteResult> showDialog(const QWidget* context, QWidget* content, bool barrierDismissible)
{
    auto* route = new DialogRoute(content);
    route->setBarrierDismissible(barrierDismissible);
    return openOn(context, route);
}

void pressOnEscape(QAbstractButton* button)
{
    button->setProperty(kEscapeProperty, true);
}

QCoro::Task<RouteResult> showBottomSheet(const QWidget* context, QWidget* content)
{
    return openOn(context, new BottomSheetRoute(content));
}

QCoro::Task<RouteResult> showPopover(QWidget* anchor, QWidget* content)
{
    return openOn(anchor, new PopoverRoute(content, anchor));
}

QCoro::Task<RouteResult> showDrawer(const QWidget* context, QWidget* content)
{
    return openOn(context, new DrawerRoute(content));
}

void closeRoute(const QWidget* inside, const QVariant& value)
{
    if (OverlayRoute* route = OverlayRoute::enclosing(inside)) {
        route->close(value);
    }
}

} // namespace quorvan
