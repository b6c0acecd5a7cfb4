#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::sync {

// The JSON object a sealed package carries (text keys, any values), written in key order.
using Payload = nlohmann::ordered_json;

// The payload field that carries bytes (a file chunk's) as a Base64 text.
inline constexpr std::string_view kPayloadBytesField = "data";

// What a package is sealed around: the payload's fields and, when given, bytes that travel as
// its last field, kPayloadBytesField. Those are Base64-encoded straight into the payload's text
// while it is sealed rather than going through the JSON value (see bulk_json_field.h).
struct OutgoingPayload {
    OutgoingPayload(Payload payloadFields) : fields(std::move(payloadFields)) {}
    OutgoingPayload(Payload payloadFields, QByteArray payloadBytes)
        : fields(std::move(payloadFields)), bytes(std::move(payloadBytes))
    {
    }
    // The payload's JSON text, the same as that of the fields with the bytes' field added last.
    std::string text() const;

    Payload fields;
    std::optional<QByteArray> bytes;
};

// A package or control form that is not of the expected shape (a missing or mistyped key, not
// JSON, too large). Refused before anything is verified or changed.
class SyncFormatError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// A package that does not prove who sealed it, for whom, or for which request. The reason is
// one of the short codes below; the server names it in its refusal.
class PackageAuthException : public QuorvanError {
  public:
    explicit PackageAuthException(const QString& reason)
        : QuorvanError(QStringLiteral("PackageAuthException: ") + reason), m_reason(reason)
    {
    }
    const QString& reason() const { return m_reason; }
    QString toString() const { return message(); }

    static inline const QString senderMismatch = QStringLiteral("sender_mismatch");
    static inline const QString recipientMismatch = QStringLiteral("recipient_mismatch");
    static inline const QString unsigned_ = QStringLiteral("unsigned");
    static inline const QString noSenderKey = QStringLiteral("no_sender_key");
    static inline const QString noRequestId = QStringLiteral("no_request_id");
    static inline const QString badSignature = QStringLiteral("bad_signature");
    static inline const QString requestMismatch = QStringLiteral("request_mismatch");

  private:
    QString m_reason;
};

// Purpose texts: what a signature is for (direction and route). Not part of the package:
// signer and verifier each derive it, so a package replayed on another route or in the other
// direction fails its signature.
struct PackagePurpose {
    static QString request(const QString& path) { return QStringLiteral("request ") + normalise(path); }
    static QString response(const QString& path) { return QStringLiteral("response ") + normalise(path); }
    static QString normalise(const QString& path)
    {
        return path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    }
};

// One sealed request or reply between two devices. Byte fields are the standard Base64 texts
// that travel, because the signature covers exactly those texts. The ciphertext, which can be
// hundreds of kilobytes, stays in the UTF-8 bytes it travels in rather than as a QString.
struct SyncPackage {
    static constexpr const char* kAlgorithm = "rsa-pss-sha256";
    // Upper bound of a package's JSON text; a larger body is refused unread.
    static constexpr qsizetype kMaxJsonBytes = 16 * 1024 * 1024;
    // Upper bound of a package's text whose ciphertext cannot be taken out past the JSON parser,
    // which holds several times a long string's length while reading it. A package as written
    // here always lets it be taken out; one that does not is a sender's own doing.
    static constexpr qsizetype kMaxWholeJsonBytes = 1024 * 1024;
    // Members a package's text may hold: its eleven fields, with room for fields a later
    // version adds. The package travels before its signature is checked.
    static constexpr std::size_t kMaxJsonItems = 32;
    // Members and elements of a small form around one package (a control notice, a route's
    // request): a few texts and the package.
    static constexpr std::size_t kMaxFormItems = 64;
    // Members and elements of a route's plain request form: a pairing confirmation lists the
    // bridge of every sharing contact, as the bridges reply does.
    static constexpr std::size_t kMaxRequestFormItems = 4096;
    // Members and elements of a verified package's payload: a page of changes fills the ceiling
    // with members of no less than sixteen bytes each.
    static constexpr std::size_t kMaxPayloadItems = std::size_t(kMaxJsonBytes) / 16;

    QString senderDeviceId;
    QString recipientDeviceId;
    QString encryptedSessionKey;
    QString nonce;
    QByteArray ciphertext;
    QString mac;
    qint64 timestamp = 0;
    QString requestId;
    QString alg;
    qint64 keyVersion = 0;
    QString signature;

    // Throws SyncFormatError for a missing or mistyped required key. For nlohmann::json and
    // ordered_json alike: a package read as the one is never copied into the other.
    template <class Json> static SyncPackage fromJson(const Json& object);
    // Parses a received JSON text (size-limited, nesting-limited) and reads it.
    static SyncPackage fromJsonText(const QByteArray& text);
    // The same without the size limit; none when the text is not a JSON object, or when it is
    // larger than kMaxWholeJsonBytes and its ciphertext cannot be taken out.
    // The ciphertext shares the text's buffer.
    static std::optional<SyncPackage> readText(const QByteArray& text);
    nlohmann::ordered_json toJson() const;
    QByteArray toJsonText() const;
    QByteArray signedBytes(const QString& purpose) const;
    // The same bytes in three parts (the fields before the ciphertext, the ciphertext, the
    // rest), so that a large ciphertext is hashed where it stands rather than copied.
    QList<QByteArray> signedParts(const QString& purpose) const;
    SyncPackage withSignature(const QString& newSignature) const;

    bool operator==(const SyncPackage&) const = default;
};

// The form in which hello, goodbye, unpair and rekey travel: the package, and the sender's
// countersignature with its previous key while the recipient may not know its current one.
struct ControlForm {
    SyncPackage package;
    std::optional<QString> previousKeySignature;
    std::optional<QString> syncPublicKey; // rekey only

    template <class Json> static ControlForm fromJson(const Json& object);
    static ControlForm fromJsonText(const QByteArray& text);
    nlohmann::ordered_json toJson() const;
};

} // namespace quorvan::sync
