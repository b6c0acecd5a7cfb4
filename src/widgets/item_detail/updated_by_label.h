#pragma once

#include "widgets/kit/side_panel_layout.h"

#include <QString>
#include <QWidget>

#include <optional>

namespace quorvan {

class AppLocalizations;
class DeviceLabelResolver;
class DeviceLabels;
class ThemedLabel;

// The date and time of a change in the user's date format: "<date> at <time>", 12-hour when
// the format contains "h:mm a".
QString formatUpdatedAt(qint64 milliseconds, const QString& dateFormat, const AppLocalizations& l10n,
                        const QString& localeName);

// Who last changed an item and when. The line follows `devices`: a device whose name becomes
// known later (this device's is read as the application starts) is named from then on.
class ItemUpdatedBox : public QWidget {
    Q_OBJECT
  public:
    ItemUpdatedBox(DeviceLabels& devices, std::optional<QString> deviceId, std::optional<qint64> lastModified,
                   std::optional<QString> label, const QString& dateFormat, QWidget* parent = nullptr);

    static QString describe(const std::optional<QString>& deviceId, const std::optional<QString>& label,
                            std::optional<qint64> lastModified, const QString& dateFormat,
                            const AppLocalizations& l10n, const QString& localeName,
                            const DeviceLabelResolver& devices);
    QString text() const { return m_text; }
    std::optional<qint64> lastModified() const { return m_lastModified; }

  Q_SIGNALS:
    void textChanged(const QString& text);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString describeNow() const;
    void refresh();

    DeviceLabels& m_devices;
    std::optional<QString> m_deviceId;
    std::optional<qint64> m_lastModified;
    std::optional<QString> m_label;
    QString m_dateFormat;
    QString m_text;
    ThemedLabel* m_line = nullptr;
};

// The collapsed side panel's line for the box; its label follows the box's text.
SidePanelIndicator updatedIndicator(const ItemUpdatedBox& box);

} // namespace quorvan
