#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorvan {

// What the user gave to open a database: a master password, the bytes of a key file, or both.
struct KdbxCredentials {
    std::optional<QString> password;
    std::optional<QByteArray> keyFile;

    // SHA-256 over the password hash and the key-file component, in that order. The caller wipes
    // the result.
    QByteArray compositeKey() const;
    // Overwrites the password and key-file bytes held here.
    void wipe();

    // The key-file component: an XML key file's key, a 32-byte file as is, 64 hex digits
    // decoded, otherwise SHA-256 of the whole file.
    static QByteArray keyFileHash(const QByteArray& bytes);
    static std::optional<QByteArray> xmlKeyFileData(const QByteArray& bytes);
    static std::optional<QByteArray> decodeHex(const QByteArray& text);
};

} // namespace quorvan
