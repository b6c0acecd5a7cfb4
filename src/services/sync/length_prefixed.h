#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string_view>

namespace quorvan::sync {

// Texts as 4-byte big-endian length plus UTF-8 bytes each, concatenated: the byte form that
// signatures and derivations bind, so that no two different lists give the same bytes.
inline void appendLengthPrefix(QByteArray& out, qsizetype size)
{
    const auto n = quint32(size);
    out.append(char((n >> 24) & 0xff))
        .append(char((n >> 16) & 0xff))
        .append(char((n >> 8) & 0xff))
        .append(char(n & 0xff));
}

inline void appendLengthPrefixed(QByteArray& out, const QByteArray& utf8)
{
    appendLengthPrefix(out, utf8.size());
    out.append(utf8);
}

inline QByteArray lengthPrefixed(const QStringList& texts)
{
    QByteArray out;
    for (const QString& t : texts) {
        appendLengthPrefixed(out, t.toUtf8());
    }
    return out;
}

inline QString labelText(std::string_view label)
{
    return QString::fromLatin1(label.data(), qsizetype(label.size()));
}

} // namespace quorvan::sync
