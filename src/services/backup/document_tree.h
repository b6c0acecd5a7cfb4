#pragma once

// Backup sets in a document tree: a folder named by a "content://" URI whose files are reached
// through a folder-access channel rather than through paths. The channel is our own small
// method interface ("hasAccess", "list", "findDir", "ensureDir", "write", "read", "delete",
// "rename"); LocalFolderChannel answers it over local folders, which is what a tree maps to on
// this platform (no system document-tree service exists here).

#include "services/backup/backup_blob_store.h"
#include "services/backup/backup_destination.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace quorvan {

// Method calls with maps of text keys, one at a time; failures are thrown.
class FolderAccessChannel {
  public:
    virtual ~FolderAccessChannel() = default;
    virtual QVariant invoke(const QString& method, const QVariantMap& arguments) = 0;
};

// Trees "content://local/<absolute path>" over the local file system.
class LocalFolderChannel : public FolderAccessChannel {
  public:
    static QString uriOf(const QString& path);
    static QString pathOf(const QString& uri); // throws for a URI this channel does not serve
    QVariant invoke(const QString& method, const QVariantMap& arguments) override;
};

struct DocumentTreeEntry {
    QString name;
    QString uri;
    qint64 size = 0;
    bool isDir = false;
};

struct DocumentTreeWrite {
    QString uri;
    QString sha256;
};

class DocumentTree {
  public:
    explicit DocumentTree(FolderAccessChannel& channel) : m_channel(channel) {}
    bool hasAccess(const QString& tree);
    QList<DocumentTreeEntry> list(const QString& dir);
    std::optional<QString> findDir(const QString& tree, const QStringList& segments);
    std::optional<QString> ensureDir(const QString& tree, const QStringList& segments);
    DocumentTreeWrite write(const QString& dir, const QString& name, const QString& source);
    void read(const QString& uri, const QString& target);
    bool remove(const QString& uri);
    std::optional<QString> rename(const QString& uri, const QString& name);

  private:
    FolderAccessChannel& m_channel;
};

class DocumentTreeBackupDestination : public BackupDestination {
  public:
    // `cacheFolder`: the local mirror of the set's archives.
    DocumentTreeBackupDestination(FolderAccessChannel& channel, QString treeUri, QStringList names,
                                  QString cacheFolder);

    QCoro::Task<backup::BackupInfo> write(BackupService& service) override;
    QCoro::Task<QList<backup::BackupInfo>> list(BackupService& service,
                                                QHash<QString, backup::BackupInfo> known = {}) override;
    QCoro::Task<QString> prepareRestore(BackupService& service, backup::BackupInfo info) override;
    void endRestore() override;
    qint64 size() override;

    // Uploads through "<name>.partial", compares digests, then renames.
    QString upload(const QString& dirUri, const QString& name, const QString& localPath);

  protected:
    void deleteArchive(const backup::BackupInfo& info) override;
    void deleteFile(const QString& name) override;
    void deleteBlob(const QString& name) override;
    QStringList blobNames() override;
    QSet<QString> fileNames() override;
    int archiveCount() override;
    void writeMarker(const QString& archiveName) override;
    void removeSet() override;
    void deleteLeftovers() override;

  private:
    QString setDir();
    QString blobDirUri();
    QList<DocumentTreeEntry> entries();
    QList<DocumentTreeEntry> blobEntries();
    QString restoreDir() const { return m_cacheFolder + QStringLiteral(".restore"); }

    DocumentTree m_tree;
    QString m_treeUri;
    QStringList m_names;
    QString m_cacheFolder;
};

// The blob store of a tree destination: sizes as listed when it was made, kept up to date by put.
class TreeBlobStore : public BackupBlobStore {
  public:
    TreeBlobStore(DocumentTreeBackupDestination& destination, DocumentTree& tree, QString blobDir,
                  const QList<DocumentTreeEntry>& entries);
    void put(const QString& name, const QString& sourcePath) override;
    std::optional<qint64> sizeOf(const QString& name) override;

  private:
    DocumentTreeBackupDestination& m_destination;
    DocumentTree& m_tree;
    QString m_blobDir;
    QHash<QString, DocumentTreeEntry> m_entries;
};

} // namespace quorvan
