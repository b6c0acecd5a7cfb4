#pragma once

// A place automatic backups can live: the application's own backup folder or a folder the
// user chose (a plain path, or a document tree reached through the folder-access channel).
// Turns it into the destination of one backup set and lists the set folders inside it.

#include "services/backup/backup_destination.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace quorvan {

class FolderAccessChannel;

struct BackupFolder {
    QString path;
    std::optional<QString> bookmark;
    std::optional<QString> label;

    static bool isDocumentTreePath(const QString& path)
    {
        return path.startsWith(QStringLiteral("content://"));
    }
    bool isDocumentTree() const { return isDocumentTreePath(path); }
};

class BackupFolderAccess {
  public:
    // `channel` serves document trees; it must outlive this object.
    explicit BackupFolderAccess(FolderAccessChannel& channel) : m_channel(channel) {}

    // The folder when it can be reached now, else none.
    std::optional<BackupFolder> open(const BackupFolder& folder) const;
    // The destination of the set the segments name inside the folder.
    std::unique_ptr<BackupDestination> destination(const BackupFolder& folder,
                                                   const QStringList& segments) const;
    // The folders directly inside the folder the segments name; empty when it cannot be read.
    QStringList subfolders(const BackupFolder& folder, const QStringList& segments) const;

  private:
    FolderAccessChannel& m_channel;
};

// 16 lower-case hexadecimal digits: the name of a backup set folder.
bool isBackupSetId(const QString& name);

} // namespace quorvan
