#include "widgets/kit/snack_bar.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/color_math.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace quorvan {

namespace {

// Whether a colour would pass for the error colour (a red primary colour, the default one
// among them): same hue within 25 degrees, both clearly coloured.
bool readsAsError(const QColor& colour, const QColor& error)
{
    const double a = colour.hslHueF();
    const double b = error.hslHueF();
    if (a < 0 || b < 0 || colour.hslSaturationF() < 0.35 || error.hslSaturationF() < 0.35) {
        return false;
    }
    const double distance = std::abs(a - b);
    return std::min(distance, 1.0 - distance) * 360.0 < 25.0;
}

} // namespace

QColor goodNewsColor(const AppTheme& t)
{
    const QColor colour = readsAsError(t.scheme.primary, t.scheme.error)
                              ? (t.dark ? QColor(0xFF81C784) : QColor(0xFF2E7D32))
                              : t.scheme.primary;
    // Read as text on the page, a card or a field: a light preset colour (green, light blue)
    // takes the tone of its hue that reads there.
    return QColor::fromRgba(readableOn(
        colour.rgba(), {t.windowBackground.rgba(), t.cardColor.rgba(), t.scheme.surface.rgba()}, 4.5));
}

SnackColors snackColors(SnackKind kind, const AppTheme& t)
{
    const ColorScheme& s = t.scheme;
    switch (kind) {
    case SnackKind::info:
        return {s.surfaceContainerHighest, s.onSurface};
    case SnackKind::success:
        // Good news must not look like a failure: under a red primary colour it turns green.
        if (readsAsError(s.primary, s.error)) {
            const QColor green = goodNewsColor(t);
            return {green, QColor::fromRgba(bestContrastOn(green.rgba()))};
        }
        return {s.primary, s.onPrimary};
    case SnackKind::error:
        return {s.error, s.onError};
    case SnackKind::custom:
        break;
    }
    return {s.inverseSurface, s.onInverseSurface};
}

namespace {

// One snack bar: a filled card with the message (plain text) and an optional action.
class SnackBarView : public QWidget {
  public:
    SnackBarView(const SnackBarRequest& request, SnackBarHost* host)
        : m_kind(request.kind), m_behavior(request.behavior)
    {
        setObjectName(QStringLiteral("snackBar"));
        static const char* const kinds[] = {"info", "success", "error", "custom"};
        setProperty("snackKind", QString::fromLatin1(kinds[int(request.kind)]));
        repaintOnThemeChange(this);
        const SnackKind kind = m_kind;
        const auto foreground = [kind](const AppTheme& t) {
            return QStringLiteral("color: %1; background: transparent;")
                .arg(snackColors(kind, t).foreground.name());
        };
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 6, 8, 6);
        row->setSpacing(8);
        if (request.content) {
            // Texts of the content take the bar's foreground: a label made for the window's
            // background (light on dark) is unreadable on the bar's own colour otherwise.
            styleWithTheme(this, [kind](const AppTheme& t) {
                return QStringLiteral("QLabel { color: %1; }").arg(snackColors(kind, t).foreground.name());
            });
            row->addWidget(request.content, 1);
        } else {
            auto* label = new QLabel(request.message, this);
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            label->setObjectName(QStringLiteral("snackMessage"));
            styleWithTheme(label, foreground);
            label->setMinimumHeight(36);
            row->addWidget(label, 1);
        }
        if (request.action) {
            auto* button = new QPushButton(request.action->label, this);
            button->setProperty("variant", "text");
            button->setObjectName(QStringLiteral("snackAction"));
            styleWithTheme(button, [](const AppTheme& t) {
                return QStringLiteral("color: %1;").arg(t.scheme.inversePrimary.name());
            });
            auto onPressed = request.action->onPressed;
            QObject::connect(button, &QPushButton::clicked, host, [host, onPressed] {
                if (onPressed) {
                    onPressed();
                }
                host->closeCurrent();
            });
            row->addWidget(button);
            auto* close = new QToolButton(this);
            close->setText(QStringLiteral("\u2715"));
            close->setObjectName(QStringLiteral("snackClose"));
            close->setToolTip(plainToolTip(AppLocalizations::current().text(l10n::key::close)));
            styleWithTheme(close, foreground);
            QObject::connect(close, &QToolButton::clicked, host, [host] { host->closeCurrent(); });
            row->addWidget(close);
        }
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(snackColors(m_kind, currentTheme()).background);
        const double r = m_behavior == SnackBehavior::floating ? currentTheme().radius : 0.0;
        p.drawRoundedRect(rect(), r, r);
    }

  private:
    SnackKind m_kind;
    SnackBehavior m_behavior;
};

void enqueueOn(const QWidget* context, SnackBarRequest request)
{
    if (Navigator* nav = Navigator::of(context)) {
        nav->snackBars()->enqueue(std::move(request));
    } else if (request.content) {
        request.content->deleteLater();
    }
}

} // namespace

SnackBarHost::SnackBarHost(QWidget* host) : QObject(host), m_host(host)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SnackBarHost::closeCurrent);
    m_host->installEventFilter(this);
}

void SnackBarHost::enqueue(SnackBarRequest request)
{
    if (request.content) {
        request.content->hide();
        request.content->setParent(m_host);
    }
    m_queue.enqueue(std::move(request));
    if (!m_current) {
        showNext();
    } else if (m_currentStanding && !m_queue.last().standing) {
        setStandingAside();
    } else if (m_currentIsOffer) {
        closeCurrent();
    }
}

void SnackBarHost::setStandingAside()
{
    m_timer.stop();
    SnackBarRequest standing = std::move(*m_currentStanding);
    m_currentStanding.reset();
    // The content outlives the bar that showed it: it is shown again in a new one.
    if (standing.content) {
        standing.content->hide();
        standing.content->setParent(m_host);
    }
    m_current->hide();
    m_current->deleteLater();
    m_current = nullptr;
    m_queue.enqueue(std::move(standing));
    Q_EMIT closed();
    showNext();
}

void SnackBarHost::showNext()
{
    // A custom snack bar whose content its owner withdrew while it waited (a progress notice whose
    // work ended first) has nothing left to say: it would show as an empty bar for its whole time.
    m_queue.removeIf(
        [](const SnackBarRequest& waiting) { return waiting.kind == SnackKind::custom && !waiting.content; });
    if (m_queue.isEmpty()) {
        return;
    }
    // Standing bars wait behind every notice.
    const auto notice = std::find_if(m_queue.begin(), m_queue.end(),
                                     [](const SnackBarRequest& waiting) { return !waiting.standing; });
    SnackBarRequest request = std::move(notice != m_queue.end() ? *notice : m_queue.front());
    m_queue.erase(notice != m_queue.end() ? notice : m_queue.begin());
    auto* view = new SnackBarView(request, this);
    view->setParent(m_host);
    if (request.content) {
        request.content->show();
    }
    m_current = view;
    m_currentBehavior = request.behavior;
    m_currentIsOffer = request.action && !request.actionWaits;
    place();
    view->show();
    view->raise();
    // A custom snack bar with an action waits for the user, and so does a standing one.
    if (request.standing) {
        m_currentStanding = std::move(request);
    } else if (!(request.kind == SnackKind::custom && request.action && request.actionWaits)) {
        m_timer.start(static_cast<int>(request.durationMs * m_timeScale));
    }
    Q_EMIT shown(view);
}

void SnackBarHost::closeCurrent()
{
    m_timer.stop();
    m_currentStanding.reset();
    m_currentIsOffer = false;
    if (!m_current) {
        return;
    }
    m_current->hide();
    m_current->deleteLater();
    m_current = nullptr;
    Q_EMIT closed();
    showNext();
}

void SnackBarHost::raise()
{
    if (m_current) {
        m_current->raise();
    }
}

void SnackBarHost::place()
{
    if (!m_current) {
        return;
    }
    const QRect area = m_host->rect();
    if (m_currentBehavior == SnackBehavior::fixed) {
        const int h = m_current->heightForWidth(area.width()) > 0 ? m_current->heightForWidth(area.width())
                                                                  : m_current->sizeHint().height();
        m_current->setGeometry(0, area.height() - h, area.width(), h);
        return;
    }
    const int w = std::min(area.width() - 32, 560);
    const int hfw = m_current->heightForWidth(w);
    const int h = hfw > 0 ? hfw : m_current->sizeHint().height();
    const int x = (area.width() - w) / 2;
    // Above the buttons at the foot of what it would cover (a bottom bar's Add, a form's Save),
    // so the notice never hides the control reached for next; never lifted more than a bar's height.
    const int rest = area.height() - h - 16;
    const int highest = std::max(0, rest - 120);
    int y = rest;
    for (int pass = 0; pass < 3; ++pass) {
        const QRect bar(x, y, w, h);
        int top = y;
        for (QAbstractButton* b : m_host->findChildren<QAbstractButton*>()) {
            if (!b->isVisible() || m_current->isAncestorOf(b)) {
                continue;
            }
            const QRect r(b->mapTo(m_host, QPoint(0, 0)), b->size());
            if (r.intersects(bar) && r.top() - h - 8 >= highest) {
                top = std::min(top, r.top() - h - 8);
            }
        }
        if (top == y) {
            break;
        }
        y = top;
    }
    m_current->setGeometry(x, y, w, h);
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_host && event->type() == QEvent::Resize) {
        place();
    }
    return false;
}

void AppSnackBar::show(const QWidget* context, const QString& message)
{
    enqueueOn(context,
              SnackBarRequest{SnackKind::info, message, {}, std::nullopt, SnackBehavior::floating, 4000});
}

void AppSnackBar::showSuccess(const QWidget* context, const QString& message, SnackBehavior behavior)
{
    enqueueOn(context, SnackBarRequest{SnackKind::success, message, {}, std::nullopt, behavior, 4000});
}

void AppSnackBar::showError(const QWidget* context, const QString& message)
{
    enqueueOn(context,
              SnackBarRequest{SnackKind::error, message, {}, std::nullopt, SnackBehavior::floating, 4000});
}

void AppSnackBar::showErrorContent(QWidget* content, const QWidget* context, int durationMs)
{
    enqueueOn(context, SnackBarRequest{SnackKind::error, QString(), content, std::nullopt,
                                       SnackBehavior::floating, durationMs});
}

void AppSnackBar::showCustom(QWidget* content, const QWidget* context, std::optional<SnackAction> action,
                             int durationMs)
{
    enqueueOn(context, SnackBarRequest{SnackKind::custom, QString(), content, std::move(action),
                                       SnackBehavior::floating, durationMs});
}

void AppSnackBar::showOffer(QWidget* content, const QWidget* context, SnackAction action, int durationMs)
{
    SnackBarRequest request{SnackKind::custom,       QString(), content, std::move(action),
                            SnackBehavior::floating, durationMs};
    request.actionWaits = false;
    enqueueOn(context, std::move(request));
}

void AppSnackBar::showStanding(QWidget* content, const QWidget* context)
{
    SnackBarRequest request{SnackKind::custom, QString(), content, std::nullopt, SnackBehavior::floating, 0};
    request.standing = true;
    enqueueOn(context, std::move(request));
}

} // namespace quorvan
