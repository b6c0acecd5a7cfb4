#pragma once

// The two questions a restore asks: which of the backups found in a folder to restore, and
// whether to replace the vault at all.

#include "services/backup/backup_format.h"
#include "widgets/backups/backup_tiles.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QList>

#include <utility>

#include <optional>

namespace quorvan {

// One backup of the picker: a restore icon (a warning when it needs a newer application), its
// time, and below it the device, the size, the newer-version note and the account. A backup that
// needs a newer application cannot be chosen.
class BackupPickerRow : public QAbstractButton {
    Q_OBJECT
  public:
    BackupPickerRow(const backup::BackupInfo& info, const BackupDeviceLabel& label,
                    QWidget* parent = nullptr);

    QString subtitle() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_subtitle;
};

struct BackupRestoreDialogs {
    // The house dialog listing the backups in their order, each with the label of its device;
    // the backup chosen, or none when cancelled or dismissed.
    static QCoro::Task<std::optional<backup::BackupInfo>>
    pickBackup(QWidget* context, QList<std::pair<backup::BackupInfo, BackupDeviceLabel>> backups);
    // Asks on an error band whether to replace every item with the backup's; true only when
    // the user chose to restore.
    static QCoro::Task<bool> confirmRestore(QWidget* context);
};

} // namespace quorvan
