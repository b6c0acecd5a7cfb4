/*
 * Decodes the binary form of the parameter list and answers typed lookups on it. parse() reads a
 * two-byte version, then entries of type, name length, name, value length and value until a zero
 * type byte. Integers of each width are widened to qint64, so a lookup needn't know how a number
 * was stored. A lookup gives nothing both for a missing name and for a value of another kind.
 */
#include "services/import_export/kdbx/kdbx_variant_dictionary.h"

#include "services/import_export/kdbx/kdbx_byte_reader.h"
#include "services/import_export/kdbx/kdbx_errors.h"

#include <QStringDecoder>

namespace quorvan {

namespace {

QString strictUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() does its work only on conversion to QString, so the type must be spelled out: with
    // auto, hasError() would be asked before anything was decoded.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw KdbxFormatException(QStringLiteral("malformed UTF-8 in a KDF parameter name"));
    }
    return text;
}

// The little-endian helpers get a bare pointer and can't see the length, so this check has to run
// before them.
void requireSize(const QString& name, const QByteArray& value, int size)
{
    if (value.size() != size) {
        throw KdbxFormatException(
            QStringLiteral("\"%1\" has %2 bytes, expected %3").arg(name).arg(value.size()).arg(size));
    }
}

} // namespace

KdbxVariantDictionary KdbxVariantDictionary::parse(const QByteArray& bytes)
{
    KdbxByteReader reader(bytes);
    const quint16 version = reader.readUint16();
    // Only the high byte, the major version, has to match: 0x0100 and 0x0105 are read, 0x0200 is
    // refused.
    if ((version >> 8) != 1) {
        throw KdbxUnsupportedException(
            KdbxUnsupportedException::Feature::formatVersion,
            QStringLiteral("VariantDictionary 0x%1").arg(version, 4, 16, QLatin1Char('0')),
            QStringLiteral("unsupported variant dictionary version 0x%1").arg(version, 0, 16));
    }
    KdbxVariantDictionary dict;
    for (;;) {
        const quint8 type = reader.readUint8();
        // The end marker is this single byte, with no name or value behind it.
        if (type == 0) {
            break;
        }
        const qint32 nameLength = reader.readInt32();
        if (nameLength < 0) {
            throw KdbxFormatException(QStringLiteral("negative name length"));
        }
        const QString name = strictUtf8(reader.readBytes(nameLength));
        const qint32 valueLength = reader.readInt32();
        if (valueLength < 0) {
            throw KdbxFormatException(QStringLiteral("negative value length"));
        }
        const QByteArray value = reader.readBytes(valueLength);
        switch (type) {
        case 0x04:
            requireSize(name, value, 4);
            // Widened without a sign: FF FF FF FF gives 4294967295 here, but -1 under type 0x0C.
            dict.set(name, qint64(kdbxLe32(value.constData())));
            break;
        case 0x05:
        case 0x0D:
            requireSize(name, value, 8);
            dict.set(name, qint64(kdbxLe64(value.constData())));
            break;
        case 0x08:
            requireSize(name, value, 1);
            dict.set(name, value[0] != 0);
            break;
        case 0x0C:
            requireSize(name, value, 4);
            dict.set(name, qint64(qint32(kdbxLe32(value.constData()))));
            break;
        case 0x18:
            // Unlike names, text values are decoded leniently; malformed bytes become replacement
            // characters.
            dict.set(name, QString::fromUtf8(value));
            break;
        default:
            // Byte strings and types not listed above are both kept raw, so an unknown type
            // doesn't fail the parse and can be read through bytes().
            dict.set(name, value);
            break;
        }
    }
    return dict;
}

void KdbxVariantDictionary::set(const QString& name, Value value)
{
    for (auto& entry : m_entries) {
        if (entry.first == name) {
            // The new value may be of another kind: an integer replaced by text is no longer found
            // by integer().
            entry.second = std::move(value);
            return;
        }
    }
    m_entries.append({name, std::move(value)});
}

// The pointer leads into m_entries, so it mustn't be kept across a call to set().
const KdbxVariantDictionary::Value* KdbxVariantDictionary::find(const QString& name) const
{
    for (const auto& entry : m_entries) {
        if (entry.first == name) {
            return &entry.second;
        }
    }
    return nullptr;
}

std::optional<qint64> KdbxVariantDictionary::integer(const QString& name) const
{
    const Value* v = find(name);
    // A bool is a separate alternative, so a flag isn't returned as 0 or 1.
    if (v != nullptr && std::holds_alternative<qint64>(*v)) {
        return std::get<qint64>(*v);
    }
    return std::nullopt;
}

std::optional<QByteArray> KdbxVariantDictionary::bytes(const QString& name) const
{
    const Value* v = find(name);
    if (v != nullptr && std::holds_alternative<QByteArray>(*v)) {
        return std::get<QByteArray>(*v);
    }
    return std::nullopt;
}

} // namespace quorvan
