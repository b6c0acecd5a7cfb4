#pragma once

#include <QString>

#include <optional>

namespace quorvan {

// Where the encrypted attachment blobs an archive relies on are kept beside it. Blob names are
// checked by the callers (backup::isValidBlobName) before they reach a store. Synchronous: the
// archive writer calls it from its worker thread.
class BackupBlobStore {
  public:
    virtual ~BackupBlobStore() = default;
    // Stores the file's bytes under the name, replacing what was there; fails when the stored
    // copy does not match the file.
    virtual void put(const QString& name, const QString& sourcePath) = 0;
    // The byte length stored under the name, or none.
    virtual std::optional<qint64> sizeOf(const QString& name) = 0;
};

// The blobs as files of one folder; each copy goes through a ".partial" file and is compared
// by SHA-256 with its source before it takes its name.
class DirectoryBlobStore : public BackupBlobStore {
  public:
    explicit DirectoryBlobStore(QString folder) : m_folder(std::move(folder)) {}
    void put(const QString& name, const QString& sourcePath) override;
    std::optional<qint64> sizeOf(const QString& name) override;
    const QString& folder() const { return m_folder; }

  private:
    QString m_folder;
};

} // namespace quorvan
