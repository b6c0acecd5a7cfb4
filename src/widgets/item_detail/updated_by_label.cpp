/*
 * Composes the line that tells when an item last changed and by which device, and shows it in a
 * rounded box. The text comes from one static function, fed with the box's stored values and the
 * current device names. When those names change, the box composes the line again and, if it
 * differs, updates its label and emits textChanged. The collapsed side panel's indicator starts
 * from the same text and follows that signal.
 */
#include "widgets/item_detail/updated_by_label.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/device_label_resolver.h"
#include "services/app/device_labels.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/app_status.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>

namespace quorvan {

QString formatUpdatedAt(qint64 milliseconds, const QString& dateFormat, const AppLocalizations& l10n,
                        const QString& localeName)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
    return DateFormatting::formatDateTime(local, dateFormat, l10n.text(l10n::key::dateTimeAt), localeName);
}

QString ItemUpdatedBox::describe(const std::optional<QString>& deviceId, const std::optional<QString>& label,
                                 std::optional<qint64> lastModified, const QString& dateFormat,
                                 const AppLocalizations& l10n, const QString& localeName,
                                 const DeviceLabelResolver& devices)
{
    // A missing time gives the "unknown" text even when the device or label is known.
    if (!lastModified) {
        return l10n.text(l10n::key::itemUpdatedUnknown);
    }
    const QString when = formatUpdatedAt(*lastModified, dateFormat, l10n, localeName);
    std::optional<QString> name;
    // An empty label counts as missing. The name is the first one found: this label, the contact
    // email, then the device's own label below.
    if (label && !label->isEmpty()) {
        name = label;
    } else {
        name = devices.contactEmailFor(deviceId);
    }
    // With no device id the line gives just the time, even if a label was passed.
    if (!deviceId || deviceId->isEmpty()) {
        return l10n.format(l10n::key::shareUpdatedAt, when);
    }
    return l10n.format(l10n::key::itemUpdatedByAt, name ? *name : devices.label(*deviceId), when);
}

ItemUpdatedBox::ItemUpdatedBox(DeviceLabels& devices, std::optional<QString> deviceId,
                               std::optional<qint64> lastModified, std::optional<QString> label,
                               const QString& dateFormat, QWidget* parent)
    : QWidget(parent), m_devices(devices), m_deviceId(std::move(deviceId)), m_lastModified(lastModified),
      m_label(std::move(label)), m_dateFormat(dateFormat)
{
    setObjectName(QStringLiteral("itemUpdatedBox"));
    m_text = describeNow();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    row->addStretch(1);
    auto* icon = new IconLabel(QStringLiteral("history"), 16);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    row->addWidget(icon);
    m_line = new ThemedLabel(m_text, TextRole::bodySmall,
                             [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    m_line->setObjectName(QStringLiteral("updatedText"));
    m_line->setAlignment(Qt::AlignCenter);
    // A side panel can be narrower than the line: it wraps rather than running out of the panel.
    m_line->setWordWrap(true);
    row->addWidget(m_line);
    row->addStretch(1);
    // Only a reference to the device labels is kept, so they must outlive the box.
    connect(&m_devices, &DeviceLabels::changed, this, &ItemUpdatedBox::refresh);
}

QString ItemUpdatedBox::describeNow() const
{
    return describe(m_deviceId, m_label, m_lastModified, m_dateFormat, AppLocalizations::of(this),
                    uiLanguage(), m_devices.resolver());
}

void ItemUpdatedBox::refresh()
{
    const QString text = describeNow();
    // A change that concerns another device leaves the line as it was, and listeners are not
    // disturbed.
    if (text == m_text) {
        return;
    }
    // Stored before the signal goes out, so a slot that calls text() gets the new line.
    m_text = text;
    m_line->setText(m_text);
    Q_EMIT textChanged(m_text);
}

void ItemUpdatedBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = currentTheme().scheme.surfaceContainerHighest;
    fill.setAlphaF(0.4);
    p.setBrush(fill);
    const double radius = currentAppearance().cornerRadius();
    p.drawRoundedRect(rect(), radius, radius);
}

SidePanelIndicator updatedIndicator(const ItemUpdatedBox& box)
{
    SidePanelIndicator out;
    out.icon = QStringLiteral("history");
    out.label = box.text();
    if (const auto lastModified = box.lastModified()) {
        // Worked out once, when the indicator is made; followLabel renews the label, not this
        // caption.
        out.caption = formatSyncRelative(*lastModified, AppLocalizations::current());
    }
    // The box may be gone when this is called, hence the weak pointer. `view` is the connection's
    // context, so the link ends when either side is destroyed.
    out.followLabel = [source = QPointer<const ItemUpdatedBox>(&box)](
                          QObject* view, std::function<void(const QString&)> relabel) {
        if (source) {
            QObject::connect(source, &ItemUpdatedBox::textChanged, view, std::move(relabel));
        }
    };
    return out;
}

} // namespace quorvan
