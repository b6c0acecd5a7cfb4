#pragma once

#include "widgets/common/side_panel_layout.h"

#include <QString>
#include <QWidget>

#include <optional>

namespace quorvan {

class AppLocalizations;
class DeviceLabelResolver;

// The date and time of a change in the user's date format: "<date> at <time>", 12-hour when
// the format contains "h:mm a".
QString formatUpdatedAt(qint64 milliseconds, const QString& dateFormat, const AppLocalizations& l10n,
                        const QString& localeName);

// Who last changed an item and when.
class ItemUpdatedBox : public QWidget {
    Q_OBJECT
  public:
    ItemUpdatedBox(std::optional<QString> deviceId, std::optional<qint64> lastModified,
                   std::optional<QString> label, const QString& dateFormat, QWidget* parent = nullptr);

    static QString describe(const std::optional<QString>& deviceId, const std::optional<QString>& label,
                            std::optional<qint64> lastModified, const QString& dateFormat,
                            const AppLocalizations& l10n, const QString& localeName,
                            const DeviceLabelResolver& devices);
    QString text() const { return m_text; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_text;
};

// The collapsed side panel's line for the same.
SidePanelIndicator updatedIndicator(const std::optional<QString>& deviceId,
                                    const std::optional<QString>& label, std::optional<qint64> lastModified,
                                    const QString& dateFormat, const AppLocalizations& l10n);

} // namespace quorvan
