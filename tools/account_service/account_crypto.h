#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Primitives of the local account service. Kept apart from the application's crypto so the
// service stays a stand-in for a remote peer, not a copy of the client.
namespace quorvan::account_service {

QByteArray randomBytes(int count);
QByteArray sha256(const QByteArray& data);
QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

QByteArray base64Url(const QByteArray& data);
QString base32Encode(const QByteArray& data);
std::optional<QByteArray> base32Decode(const QString& text);

// Six-digit time-based code (HMAC-SHA1, 30-second steps).
QString totpCode(const QByteArray& secret, qint64 unixSeconds);

// RSA-PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt over `message`.
bool verifyPssSha256(const QByteArray& publicKeyPem, const QByteArray& message, const QByteArray& signature);

} // namespace quorvan::account_service
