/*
 * Builds the sentence that tells when an item changed and through whom, and shows it either in a
 * tinted, rounded box or as the label of a side panel indicator. Both go through describe, which
 * keeps their wording the same. The box composes its sentence once, in the constructor, and paints
 * its own background behind the child labels.
 */
#include "widgets/common/updated_by_label.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/device_label_resolver.h"
#include "widgets/common/app_status.h"
#include "widgets/common/format_utils.h"
#include "widgets/common/themed_label.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPainter>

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
    // The time decides first: without it the line says "unknown", even when a device or a label is
    // given.
    if (!lastModified) {
        return l10n.text(l10n::key::itemUpdatedUnknown);
    }
    const QString when = formatUpdatedAt(*lastModified, dateFormat, l10n, localeName);
    std::optional<QString> name;
    // An empty label counts as none. The order of names is this label, then the contact's email
    // for the device, then the device's own label below.
    if (label && !label->isEmpty()) {
        name = label;
    } else {
        name = devices.contactEmailFor(deviceId);
    }
    // Without a device id the line carries the time alone, and a name found above is dropped.
    if (!deviceId || deviceId->isEmpty()) {
        return l10n.format(l10n::key::shareUpdatedAt, when);
    }
    return l10n.format(l10n::key::itemUpdatedByAt, name ? *name : devices.label(*deviceId), when);
}

ItemUpdatedBox::ItemUpdatedBox(std::optional<QString> deviceId, std::optional<qint64> lastModified,
                               std::optional<QString> label, const QString& dateFormat, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("itemUpdatedBox"));
    // Mind the order: the constructor takes lastModified before label, describe takes label before
    // lastModified.
    m_text = describe(deviceId, label, lastModified, dateFormat, AppLocalizations::of(this), uiLanguage(),
                      DeviceLabelResolver::current());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    // Equal stretches on both sides keep the icon and the text centred together.
    row->addStretch(1);
    auto* icon = new IconLabel(QStringLiteral("history"), 16);
    icon->setColor(currentTheme().scheme.onSurfaceVariant);
    row->addWidget(icon);
    auto* text = new ThemedLabel(m_text, TextRole::bodySmall,
                                 [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    text->setObjectName(QStringLiteral("updatedText"));
    text->setAlignment(Qt::AlignCenter);
    // A side panel can be narrower than the line: it wraps rather than running out of the panel.
    text->setWordWrap(true);
    row->addWidget(text);
    row->addStretch(1);
}

void ItemUpdatedBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = currentTheme().scheme.surfaceContainerHighest;
    // At 40 % opacity the surface behind the box shows through.
    fill.setAlphaF(0.4);
    p.setBrush(fill);
    const double radius = currentAppearance().cornerRadius();
    p.drawRoundedRect(rect(), radius, radius);
}

SidePanelIndicator updatedIndicator(const std::optional<QString>& deviceId,
                                    const std::optional<QString>& label, std::optional<qint64> lastModified,
                                    const QString& dateFormat, const AppLocalizations& l10n)
{
    SidePanelIndicator out;
    out.icon = QStringLiteral("history");
    out.label = ItemUpdatedBox::describe(deviceId, label, lastModified, dateFormat, l10n, uiLanguage(),
                                         DeviceLabelResolver::current());
    // The caption adds how long ago the change was; with no time known it keeps its default.
    if (lastModified) {
        out.caption = formatSyncRelative(*lastModified, AppLocalizations::current());
    }
    return out;
}

} // namespace quorvan
