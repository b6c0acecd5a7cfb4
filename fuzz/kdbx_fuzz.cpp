#include "fuzz_target.h"
#include "services/import_export/kdbx/kdbx_byte_reader.h"
#include "services/import_export/kdbx/kdbx_credentials.h"
#include "services/import_export/kdbx/kdbx_entry_parser.h"
#include "services/import_export/kdbx/kdbx_header.h"
#include "services/import_export/kdbx/kdbx_protected_stream.h"
#include "services/import_export/kdbx/kdbx_reader.h"
#include "services/import_export/kdbx/kdbx_stream_layers.h"
#include "services/import_export/kdbx/kdbx_variant_dictionary.h"

#include <QBuffer>

using namespace quorvan;

namespace {

// Key derivation is left out on purpose: a well-formed header may ask for a billion rounds, which
// is a slow file rather than a fault. Every stage around it is fed outside bytes directly.
QByteArray readThrough(KdbxLayerDevice& top)
{
    return top.readAllOrThrow();
}

} // namespace

// Picked database files and key files: the outer header with its parameter dictionary, the
// version 3 and 4 block layers with gzip behind them, the document with its protected values,
// and XML or hex key files. The first byte chooses the stage.
QUORVAN_FUZZ_TARGET(kdbx)
{
    if (size == 0) {
        return 0;
    }
    const int stage = data[0] % 5;
    const QByteArray bytes = fuzz::bytesOf(data + 1, size - 1);
    fuzz::refusing([&] {
        switch (stage) {
        case 0: {
            KdbxReader::looksLikeKdbx(bytes);
            KdbxByteReader reader(bytes);
            KdbxHeader::parse(reader);
            break;
        }
        case 1: {
            KdbxVariantDictionary::parse(bytes);
            break;
        }
        case 2: {
            QBuffer source;
            source.setData(bytes);
            source.open(QIODevice::ReadOnly);
            KdbxHashedBlockDevice blocks(&source);
            KdbxGzipDevice gzip(&blocks, qint64(1) << 24);
            readThrough(gzip);
            break;
        }
        case 3: {
            QBuffer source;
            source.setData(bytes);
            source.open(QIODevice::ReadOnly);
            KdbxHmacBlockDevice blocks(&source, QByteArray(64, '\x5a'));
            readThrough(blocks);
            break;
        }
        case 4: {
            KdbxPayload payload(bytes, KdbxProtectedStream::create(3, QByteArray(64, '\x11')));
            KdbxEntryParser().parse(payload, QStringLiteral("fuzz")).toItems([] {
                return QStringLiteral("id");
            });
            KdbxCredentials::xmlKeyFileData(bytes);
            KdbxCredentials::decodeHex(bytes.left(64));
            break;
        }
        }
    });
    return 0;
}
