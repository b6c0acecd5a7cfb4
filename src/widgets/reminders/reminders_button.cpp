/*
 * Draws the bell with its count badge and animates its shake as a small state machine. A run
 * begins in startShake(), then nextSwing() plays the swing forward, the finished handler plays it
 * backward and starts the pause, and the pause timer calls nextSwing() again until the run's time
 * is up. m_shake holds what the owner asked for, m_running whether a run is in progress; muting
 * ends a run without clearing m_shake.
 */
#include "widgets/reminders/reminders_button.h"

#include "foundation/l10n/app_localizations.h"
#include "widgets/kit/format_utils.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace quorvan {

namespace {

constexpr int kSwingMs = 500;
constexpr int kPauseMs = 1000;
// Checked only before a swing: one cycle is 500 ms out, 500 ms back and a 1000 ms pause, so swings
// start near 0, 2, 4, 6 and 8 s and the check near 10 s ends the run.
constexpr qint64 kRunMs = 10000;
constexpr int kIconSize = 24;
constexpr int kPadding = 12;

} // namespace

RemindersButton::RemindersButton(std::function<void()> onTap, QWidget* parent) : QToolButton(parent)
{
    setObjectName(QStringLiteral("remindersButton"));
    setCursor(Qt::PointingHandCursor);
    m_elapsed.start();
    m_swing.setStartValue(0.0);
    m_swing.setEndValue(1.0);
    m_swing.setEasingCurve(QEasingCurve::InElastic);
    connect(&m_swing, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(&m_swing, &QVariantAnimation::finished, this, [this] {
        if (!m_running) {
            return;
        }
        // start() on a backward animation begins at the end value, so the second half retraces the
        // first.
        if (m_forward) {
            m_forward = false;
            m_swing.setDirection(QAbstractAnimation::Backward);
            m_swing.setDuration(std::max(1, int(kSwingMs * m_timeScale)));
            m_swing.start();
            return;
        }
        if (!isVisible()) {
            stopShake();
            return;
        }
        // The floor of 1 ms matters for tiny scales: with 0.0001, 1000 * 0.0001 is 0.1, which
        // int() cuts to 0.
        m_pause.start(std::max(1, int(kPauseMs * m_timeScale)));
    });
    m_pause.setSingleShot(true);
    connect(&m_pause, &QTimer::timeout, this, &RemindersButton::nextSwing);
    connect(this, &QToolButton::clicked, this, [onTap = std::move(onTap)] {
        if (onTap) {
            onTap();
        }
    });
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] { update(); });
    refresh();
}

QString RemindersButton::badgeText(int count)
{
    return count >= 100 ? FormatUtils::localizeDigits(QStringLiteral("99+"))
                        : FormatUtils::localizeInt(count);
}

void RemindersButton::setCount(int count)
{
    m_count = std::max(0, count);
    refresh();
}

void RemindersButton::setMuted(bool muted)
{
    m_muted = muted;
    if (muted) {
        stopShake();
    }
    refresh();
}

void RemindersButton::setShake(bool shake)
{
    if (shake == m_shake) {
        return;
    }
    m_shake = shake;
    if (shake) {
        startShake();
    } else {
        stopShake();
    }
}

qint64 RemindersButton::nowMs() const
{
    return m_clock ? m_clock() : m_elapsed.elapsed();
}

void RemindersButton::startShake()
{
    // Does nothing while a run is in progress, so its start time stays put; a hidden button waits
    // for showEvent() to try again.
    if (!m_shake || m_muted || m_running || !isVisible()) {
        return;
    }
    m_running = true;
    m_runStart = nowMs();
    nextSwing();
}

void RemindersButton::nextSwing()
{
    if (!m_running) {
        return;
    }
    if (!isVisible() || nowMs() - m_runStart >= kRunMs) {
        stopShake();
        return;
    }
    m_forward = true;
    m_swing.setDirection(QAbstractAnimation::Forward);
    m_swing.setDuration(std::max(1, int(kSwingMs * m_timeScale)));
    m_swing.start();
}

void RemindersButton::stopShake()
{
    m_running = false;
    m_swing.stop();
    m_pause.stop();
    update();
}

double RemindersButton::angle() const
{
    if (!m_running) {
        return 0.0;
    }
    const double v = m_swing.currentValue().toDouble();
    // As v goes from 0 to 1 the sine makes two full periods and is 0 at both ends. At v = 0.125 it
    // is sin(pi / 2) = 1, a tilt of 0.2 rad or about 11.5 degrees; easing values outside 0 to 1
    // still stay within that.
    return 0.2 * std::sin(4.0 * std::numbers::pi * v);
}

void RemindersButton::refresh()
{
    const AppLocalizations l = AppLocalizations::of(this);
    setToolTip(FormatUtils::localizeDigits(l.format(l10n::key::upcomingEventsCount, m_count)));
    setVisible(shows());
    updateGeometry();
    update();
}

QSize RemindersButton::sizeHint() const
{
    return QSize(kIconSize + 2 * kPadding, kIconSize + 2 * kPadding);
}

void RemindersButton::showEvent(QShowEvent* event)
{
    QToolButton::showEvent(event);
    startShake();
}

void RemindersButton::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = currentAppearance().cornerRadius();
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(underMouse() ? theme.scheme.primaryContainer.darker(108) : theme.scheme.primaryContainer);
    p.drawRoundedRect(box, radius, radius);

    const QIcon icon =
        materialIcon(m_muted ? QStringLiteral("notifications_off") : QStringLiteral("notifications_active"),
                     theme.scheme.onPrimaryContainer, kIconSize);
    p.save();
    // With the origin at the centre the icon turns about its own middle; restore() undoes this so
    // the badge stays upright.
    p.translate(rect().center());
    p.rotate(angle() * 180.0 / std::numbers::pi);
    icon.paint(&p, QRect(-kIconSize / 2, -kIconSize / 2, kIconSize, kIconSize));
    p.restore();

    if (m_count > 0) {
        QFont f = font();
        f.setPixelSize(10);
        f.setBold(true);
        p.setFont(f);
        const QString text = badgeText(m_count);
        // Text 7 px wide gives 15, raised to 16, which is a circle with radius 8; text 20 px wide
        // gives a 28 px pill.
        const int w = std::max(16, QFontMetrics(f).horizontalAdvance(text) + 8);
        const QRectF badge(width() - w - 2, 2, w, 16);
        p.setBrush(theme.scheme.error);
        p.drawRoundedRect(badge, 8, 8);
        p.setPen(theme.scheme.onError);
        p.drawText(badge, Qt::AlignCenter, text);
    }
}

} // namespace quorvan
