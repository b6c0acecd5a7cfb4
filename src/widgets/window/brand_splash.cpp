/*
 * Draws the start-up splash: the rounded logo centred on a light or dark background, with an
 * optional notice under it. BootSplash keeps one of three states and, when it changes, swaps in a
 * newly built BrandSplash; the database's upgrade signal and setFailed() drive those changes. The
 * background rests on one process-wide brightness value, which has to be sampled while the
 * application palette is still the platform's.
 */
#include "widgets/window/brand_splash.h"

#include "database/db/app_database.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// Empty means not sampled yet, which a plain bool could not tell apart from a light desktop.
std::optional<bool>& platformDark()
{
    static std::optional<bool> dark;
    return dark;
}

QColor onSurfaceVariant(const AppTheme& t)
{
    return t.scheme.onSurfaceVariant.isValid() ? t.scheme.onSurfaceVariant : t.scheme.onSurface;
}

// Returns a column without a parent: `leading` and both labels become its children, and the caller
// has to place it in a layout. BootSplash::texts() finds the labels by the object names set here,
// so a name must change in both places.
QWidget* noticeColumn(QWidget* leading, const QString& title, const QString& message, double messageOpacity)
{
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 0);
    layout->setSpacing(12);
    layout->addWidget(leading, 0, Qt::AlignHCenter);
    auto* titleLabel = new ThemedLabel(title, TextRole::titleMedium);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setObjectName(QStringLiteral("splashTitle"));
    auto* messageLabel = new ThemedLabel(message, TextRole::bodySmall);
    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setWordWrap(true);
    messageLabel->setOpacity(messageOpacity);
    messageLabel->setObjectName(QStringLiteral("splashMessage"));
    layout->addWidget(titleLabel);
    layout->addWidget(messageLabel);
    return column;
}

} // namespace

void notePlatformBrightness()
{
    // Only the first call samples, so a later one cannot overwrite the platform's answer with the
    // application's own palette. Lightness runs from 0 to 255: a window colour of #202020 gives 32
    // and counts as dark, #F0F0F0 gives 240 and counts as light.
    if (!platformDark()) {
        const QColor window = QApplication::palette().color(QPalette::Window);
        platformDark() = window.lightness() < 128;
    }
}

bool platformPrefersDark()
{
    notePlatformBrightness();
    return *platformDark();
}

QPixmap appLogo(int size, double radius, qreal devicePixelRatio)
{
    const QImage source(QStringLiteral(":/images/logo.png"));
    // Allocated in device pixels but painted in logical ones: size 100 at ratio 2 gives 200 x 200
    // pixels, while the painter still works in a 100 x 100 square.
    QPixmap out(QSize(size, size) * devicePixelRatio);
    out.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap has undefined content and the clip leaves the corners unpainted, so they must
    // be cleared first.
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), radius, radius);
    p.setClipPath(clip);
    p.drawImage(QRectF(0, 0, size, size), source);
    return out;
}

// The splash can show before start-up has chosen a catalogue: then its own English texts serve.
QString textOr(std::string_view key, const char* fallback)
{
    const std::optional<AppLocalizations> catalogue = AppLocalizations::maybeOf(nullptr);
    return catalogue ? catalogue->text(key) : QString::fromUtf8(fallback);
}

BrandSplash::BrandSplash(QWidget* child, QWidget* parent) : QWidget(parent), m_child(child)
{
    setObjectName(QStringLiteral("brandSplash"));
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* logo = new QLabel;
    logo->setObjectName(QStringLiteral("brandLogo"));
    logo->setPixmap(appLogo(100, 8, devicePixelRatioF()));
    logo->setFixedSize(100, 100);
    layout->addWidget(logo, 0, Qt::AlignHCenter);
    if (child) {
        layout->addWidget(child, 0, Qt::AlignHCenter);
    }
    layout->addStretch(1);
    if (!parent || parent->layoutDirection() == Qt::LeftToRight) {
        setLayoutDirection(Qt::LeftToRight);
    }
}

QColor BrandSplash::backgroundColor() const
{
    return platformPrefersDark() ? QColor::fromRgba(0xFF111214) : QColor::fromRgba(0xFFF6F6F9);
}

void BrandSplash::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), backgroundColor());
}

BootSplash::BootSplash(db::AppDatabase* database, QWidget* parent)
    : QWidget(parent), m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("bootSplash"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    if (database) {
        // Failure is final: an upgrade signal that arrives after setFailed() must not replace the
        // failure notice.
        connect(database, &db::AppDatabase::isUpgradingChanged, this, [this](bool upgrading) {
            if (m_state != State::failed) {
                show(upgrading ? State::migrating : State::plain);
            }
        });
    }
    show(database && database->isUpgrading() ? State::migrating : State::plain);
}

void BootSplash::setFailed()
{
    show(State::failed);
}

void BootSplash::show(State state)
{
    // m_state starts as plain, so comparing states alone would make the first show(State::plain)
    // return with nothing built; the m_splash test lets it through. Later, a repeated state keeps
    // the widgets already on screen.
    if (m_splash && state == m_state) {
        return;
    }
    m_state = state;
    QWidget* child = nullptr;
    if (state == State::migrating) {
        auto* spinner = new BusySpinner(32, 3);
        spinner->setColor(onSurfaceVariant(currentTheme()));
        spinner->setObjectName(QStringLiteral("migrationSpinner"));
        child = noticeColumn(
            spinner, textOr(l10n::key::upgradingDatabase, "Upgrading database…"),
            textOr(l10n::key::upgradingDatabaseSubtitle, "This can take a moment. Please keep the app open."),
            0.7);
    } else if (state == State::failed) {
        auto* icon = new IconLabel(QStringLiteral("error_outline"), 48);
        icon->setColorRule([](const AppTheme& t) { return t.scheme.error; });
        child = noticeColumn(
            icon, textOr(l10n::key::startupFailedTitle, "Something went wrong"),
            textOr(l10n::key::startupFailedMessage, "The app could not start. Please try again."), 1.0);
    }
    auto* next = new BrandSplash(child);
    if (m_splash) {
        // The layout hands back the item that held the old splash; it is ours to delete.
        delete m_layout->replaceWidget(m_splash, next);
        m_splash->deleteLater();
    } else {
        m_layout->addWidget(next);
    }
    m_splash = next;
}

// Reads the labels of the current splash, title first. In the plain state there is no notice
// column, so the list is empty.
QStringList BootSplash::texts() const
{
    QStringList out;
    if (!m_splash) {
        return out;
    }
    for (const char* name : {"splashTitle", "splashMessage"}) {
        if (auto* label = m_splash->findChild<QLabel*>(QString::fromLatin1(name))) {
            out << label->text();
        }
    }
    return out;
}

} // namespace quorvan
