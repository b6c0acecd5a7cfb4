#include "foundation/utils/json_input.h"
#include "fuzz_target.h"
#include "services/backup/backup_blob_store.h"
#include "services/backup/backup_reader.h"
#include "services/backup/backup_tables.h"
#include "services/backup/zip_archive.h"

#include <QFileInfo>

using namespace quorvan;

namespace {

// External blobs as an archive from outside may claim them: every name has one size.
class FixedBlobStore : public BackupBlobStore {
  public:
    void put(const QString&, const QString&) override {}
    std::optional<qint64> sizeOf(const QString& name) override
    {
        return name.size() % 2 == 0 ? std::optional<qint64>(3) : std::nullopt;
    }
};

} // namespace

// Backup archives as read from a folder or a picked file: the ZIP container, the metadata, the
// manifest (sealed under a fixed key, and its layout read as plain JSON), the verification and
// the row layout of every table member (their bytes read as plain JSON).
QUORVAN_FUZZ_TARGET(backup_archive)
{
    static const QByteArray key(32, '\x17');
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const auto peek = backup::peekArchiveBytes(bytes);
    if (peek && peek->metadata) {
        fuzz::refusing([&] {
            const auto metadata = backup::parseMetadata(*peek->metadata);
            backup::schemaVersionOf(metadata);
            backup::infoFrom(QFileInfo(QStringLiteral("Quorvan_backup_x_2024-01-01_00-00-00.quorvan.zip")),
                             metadata, *peek, backup::tryManifest(peek->manifest, key));
        });
    }
    if (peek && peek->manifest) {
        fuzz::refusing([&] {
            auto plain = parseJsonInput<nlohmann::ordered_json>(*peek->manifest);
            if (plain.is_object()) {
                backup::Manifest::fromJson(std::move(plain));
            }
        });
    }
    FixedBlobStore blobs;
    fuzz::refusing([&] { backup::verifyArchiveBytes(bytes, key, blobs); });
    fuzz::refusing([&] {
        const auto reader = ZipReader::openBuffer(bytes);
        for (const QString& member : backup::tableMembers()) {
            if (const auto m = reader->find(member)) {
                fuzz::refusing([&] { backup::parseMember(member, reader->readAll(*m, 1 << 20)); });
            }
        }
    });
    return 0;
}
