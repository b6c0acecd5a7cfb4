#include "foundation/crypto/file_blob_format.h"
#include "fuzz_target.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

using namespace quorvan;

// Encrypted file containers as stored on disk and received from peers, opened with a fixed key.
QUORVAN_FUZZ_TARGET(file_container)
{
    static const QString path =
        QDir::temp().filePath(QStringLiteral("quorvan-fuzz-%1.bin").arg(QCoreApplication::applicationPid()));
    static const QByteArray key(32, '\x42');
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return 0;
        }
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    fuzz::refusing([&] { FileBlobFormat::decryptFile(std::nullopt, key, path); });
    fuzz::refusing([&] { FileBlobFormat::readCipherRange(0, path); });
    return 0;
}
