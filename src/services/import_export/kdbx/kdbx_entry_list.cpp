/*
 * Packs entries into byte blocks and finds them again through 32-bit references. store() writes an
 * entry as one record and returns its reference; append() adds that to the list, while fill() puts
 * it in a place reserved earlier. Changes go through writable(), which first separates this list
 * from copies sharing its storage. at() walks a record in the order store() wrote it, so the two
 * must change together.
 */
#include "services/import_export/kdbx/kdbx_entry_list.h"

#include "foundation/crypto/secret_key.h"
#include "services/import_export/kdbx/kdbx_errors.h"

#include <cstring>

namespace quorvan {

namespace {

// A reference names a block and an offset inside it. Blocks are small so that the unused end
// of the last one costs little; an entry larger than a block gets a block of its own.
constexpr int kOffsetBits = 14;
constexpr qsizetype kBlockSize = qsizetype(1) << kOffsetBits;
// The 18 bits left number the block: 262144 blocks of 16 KiB, 4 GiB in all.
constexpr qsizetype kMaxBlocks = qsizetype(1) << (32 - kOffsetBits);
// No real reference has this value: it would mean offset 16383, but a record takes at least 2
// bytes, so offsets in a block end at 16382.
constexpr quint32 kPlaceholder = ~quint32(0);

void putLength(QByteArray& out, quint64 value)
{
    // Seven bits go into each byte, lowest first, and the top bit says that more follow: 300
    // becomes AC 02.
    while (value >= 0x80) {
        out.append(char(quint8(value) | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

// Moves `at` past the length. It stops only at a byte without the top bit, so `at` must point at
// something putLength() wrote.
quint64 takeLength(const char*& at)
{
    quint64 value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = quint8(*at++);
        value |= quint64(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
}

void putText(QByteArray& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    putLength(out, quint64(utf8.size()));
    out.append(utf8);
}

QString takeText(const char*& at)
{
    const auto size = qsizetype(takeLength(at));
    const QString text = QString::fromUtf8(at, size);
    at += size;
    return text;
}

} // namespace

KdbxEntryList::Storage::~Storage()
{
    for (QByteArray& block : blocks) {
        secureWipe(block);
    }
}

KdbxEntryList::Storage& KdbxEntryList::writable()
{
    if (!m_storage) {
        m_storage = std::make_shared<Storage>();
    } else if (m_storage.use_count() > 1) {
        // Copying the storage duplicates the references, but the byte arrays stay shared until one
        // is written to.
        m_storage = std::make_shared<Storage>(*m_storage);
        // The last block is shared with the copy: start a new one rather than write into it.
        m_storage->used = kBlockSize;
    }
    return *m_storage;
}

// Layout of an entry: its total size, the name, then per field its kind, a custom field's
// label and the value; sizes are variable-length integers.
quint32 KdbxEntryList::store(const KdbxEntry& entry)
{
    QByteArray body;
    putText(body, entry.name);
    for (const KdbxField& field : entry.fields) {
        body.append(char(field.kind));
        if (field.kind == KdbxFieldKind::custom) {
            putText(body, field.label);
        }
        putText(body, field.value);
    }
    QByteArray record;
    putLength(record, quint64(body.size()));
    record.append(body);
    secureWipe(body);

    Storage& s = writable();
    const bool ownBlock = record.size() > kBlockSize;
    // A record is never split over two blocks, so one that does not fit leaves the rest of the
    // current block unused.
    if (ownBlock || s.blocks.isEmpty() || s.used + record.size() > kBlockSize) {
        if (s.blocks.size() >= kMaxBlocks) {
            secureWipe(record);
            throw KdbxUnsupportedException(KdbxUnsupportedException::Feature::tooManyEntries, QString(),
                                           QStringLiteral("the database has too many entries to import"));
        }
        s.blocks.append(QByteArray(ownBlock ? record.size() : kBlockSize, Qt::Uninitialized));
        s.used = 0;
    }
    const qsizetype offset = ownBlock ? 0 : s.used;
    std::memcpy(s.blocks.last().data() + offset, record.constData(), size_t(record.size()));
    // Marking an entry's own block as full sends the next record to a new block. Its offset is 0,
    // so a reference can name it however large it is.
    s.used = ownBlock ? kBlockSize : s.used + record.size();
    secureWipe(record);
    // Block 3 at offset 100 gives 3 * 16384 + 100 = 49252.
    return (quint32(s.blocks.size() - 1) << kOffsetBits) | quint32(offset);
}

KdbxEntry KdbxEntryList::at(qsizetype i) const
{
    const quint32 ref = m_storage->refs.at(size_t(i));
    KdbxEntry entry;
    // An unfilled place decodes as an entry without name or fields; isPlaceholder() tells it from
    // a stored one.
    if (ref == kPlaceholder) {
        return entry;
    }
    const char* at = m_storage->blocks.at(ref >> kOffsetBits).constData() + (ref & (kBlockSize - 1));
    const auto size = qsizetype(takeLength(at));
    // The field count is not stored, so the record's size is what ends the loop; other records or
    // unset bytes may follow.
    const char* end = at + size;
    entry.name = takeText(at);
    while (at < end) {
        KdbxField field;
        field.kind = KdbxFieldKind(quint8(*at++));
        if (field.kind == KdbxFieldKind::custom) {
            field.label = takeText(at);
        }
        field.value = takeText(at);
        entry.fields.append(std::move(field));
    }
    return entry;
}

void KdbxEntryList::append(const KdbxEntry& entry)
{
    // store() goes first: it creates or separates the storage used on the next line, and if it
    // throws, no reference is added.
    const quint32 ref = store(entry);
    m_storage->refs.push_back(ref);
}

void KdbxEntryList::appendPlaceholder()
{
    writable().refs.push_back(kPlaceholder);
}

void KdbxEntryList::fill(qsizetype i, const KdbxEntry& entry)
{
    const quint32 ref = store(entry);
    m_storage->refs.at(size_t(i)) = ref;
}

bool KdbxEntryList::isPlaceholder(qsizetype i) const
{
    return m_storage->refs.at(size_t(i)) == kPlaceholder;
}

// Only references move: keep({2, 0}) leaves old entry 2 followed by old entry 0. The bytes of
// entries left out stay in their blocks until the storage is destroyed.
void KdbxEntryList::keep(const std::vector<qsizetype>& indices)
{
    Storage& s = writable();
    std::vector<quint32> kept;
    kept.reserve(indices.size());
    for (const qsizetype i : indices) {
        kept.push_back(s.refs.at(size_t(i)));
    }
    s.refs = std::move(kept);
}

} // namespace quorvan
