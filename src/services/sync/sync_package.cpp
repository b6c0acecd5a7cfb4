/*
 * Converts sealed packages and control forms to and from JSON and lays out the bytes a signature
 * covers. Incoming package text goes through readText, which takes the ciphertext past the JSON
 * parser, and then through fromJson, which checks the fields. A control form is parsed whole and
 * hands its inner object to that same fromJson. Missing or wrongly typed fields raise
 * SyncFormatError, while cryptographic checks are left to the callers.
 */
#include "services/sync/sync_package.h"

#include "foundation/crypto/purpose_labels.h"
#include "foundation/utils/json_input.h"
#include "services/sync/bulk_json_field.h"
#include "services/sync/length_prefixed.h"

namespace quorvan::sync {

namespace {

// Checks presence and type only; an empty text passes.
template <class Json> QString requiredText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        throw SyncFormatError(QStringLiteral("package: \"%1\" must be a text").arg(QLatin1String(key)));
    }
    return QString::fromStdString(it->template get<std::string>());
}

// Keeps the text's bytes as they are, without a detour through QString and without decoding
// Base64.
template <class Json> QByteArray requiredBytes(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        throw SyncFormatError(QStringLiteral("package: \"%1\" must be a text").arg(QLatin1String(key)));
    }
    const auto& text = it->template get_ref<const std::string&>();
    return QByteArray(text.data(), qsizetype(text.size()));
}

// Absent and null both give a null QString, but a value of another type is still refused.
template <class Json> QString optionalText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw SyncFormatError(QStringLiteral("package: \"%1\" must be a text").arg(QLatin1String(key)));
    }
    return QString::fromStdString(it->template get<std::string>());
}

// The bytes of `part`, a view into `whole`, as an array that shares whole's buffer rather than
// copying it (any change to either copies first). A package's ciphertext is nearly all of its
// text: a copy of it was a second allocation of the text's size for every package read.
QByteArray sharedPart(QByteArray whole, std::string_view part)
{
    auto* header = whole.data_ptr().d_ptr();
    const char* begin = whole.constData();
    // Sharing needs a counted buffer and a part that lies wholly inside it. An array over raw data
    // has no header, and a view from elsewhere points outside the range; both are copied instead.
    if (!header || part.data() < begin || part.data() + part.size() > begin + whole.size()) {
        return QByteArray(part.data(), qsizetype(part.size()));
    }
    // The pointer built below takes over a reference without adding one. Without this increment
    // the buffer would be released once too often and freed while still in use.
    header->ref();
    // The shared array has no terminating zero of its own, as the rest of the text follows it, so
    // readers must go by its size.
    return QByteArray(
        QByteArray::DataPointer(header, const_cast<char*>(part.data()), qsizetype(part.size())));
}

nlohmann::json parseObject(const QByteArray& text, const char* what)
{
    // The size is checked before the parser does any work on the text.
    if (text.size() > SyncPackage::kMaxJsonBytes) {
        throw SyncFormatError(QStringLiteral("%1 too large").arg(QLatin1String(what)));
    }
    auto json = parseJsonInput<nlohmann::json>(
        text, JsonLimits(std::size_t(SyncPackage::kMaxJsonBytes), SyncPackage::kMaxFormItems));
    if (!json.is_object()) {
        throw SyncFormatError(QStringLiteral("%1 is not a JSON object").arg(QLatin1String(what)));
    }
    return json;
}

} // namespace

template <class Json> SyncPackage SyncPackage::fromJson(const Json& object)
{
    if (!object.is_object()) {
        throw SyncFormatError(QStringLiteral("package is not a JSON object"));
    }
    SyncPackage p;
    p.senderDeviceId = requiredText(object, "senderDeviceId");
    p.recipientDeviceId = requiredText(object, "recipientDeviceId");
    p.encryptedSessionKey = requiredText(object, "encryptedSessionKey");
    p.nonce = requiredText(object, "nonce");
    p.ciphertext = requiredBytes(object, "ciphertext");
    p.mac = requiredText(object, "mac");
    const auto ts = object.find("timestamp");
    // A number written with a fraction is refused even when it is whole: 5 is accepted, 5.0 is
    // not. The same rule holds for keyVersion.
    const auto tsValue = ts == object.end() || ts->is_number_float() ? std::nullopt : jsonInt64(*ts);
    if (!tsValue) {
        throw SyncFormatError(QStringLiteral("package: \"timestamp\" must be an integer"));
    }
    p.timestamp = *tsValue;
    p.requestId = optionalText(object, "requestId");
    p.alg = optionalText(object, "alg");
    p.signature = optionalText(object, "signature");
    const auto kv = object.find("keyVersion");
    // When the key is absent or null, the member keeps its default value.
    if (kv != object.end() && !kv->is_null()) {
        const auto v = kv->is_number_float() ? std::nullopt : jsonInt64(*kv);
        if (!v) {
            throw SyncFormatError(QStringLiteral("package: \"keyVersion\" must be an integer"));
        }
        p.keyVersion = *v;
    }
    return p;
}

// The template is defined in this source file, so other sources can link only against the two JSON
// types instantiated here. A further type needs its own line.
template SyncPackage SyncPackage::fromJson(const nlohmann::json&);
template SyncPackage SyncPackage::fromJson(const nlohmann::ordered_json&);

std::string OutgoingPayload::text() const
{
    return bytes ? dumpWithBase64Field(fields, kPayloadBytesField, *bytes) : dumpWithBulkLast(fields);
}

// Returns no value only when the text is not a JSON object; a bad field inside an object still
// throws from fromJson.
std::optional<SyncPackage> SyncPackage::readText(const QByteArray& text)
{
    // The ciphertext, nearly all of a file chunk's package, is taken out past the JSON parser.
    const BulkParsed<nlohmann::json> parsed = parseWithBulkField<nlohmann::json>(
        std::string_view(text.constData(), std::size_t(text.size())), "ciphertext",
        JsonLimits(std::size_t(kMaxJsonBytes), kMaxJsonItems), std::size_t(kMaxWholeJsonBytes));
    if (!parsed.object.is_object()) {
        return std::nullopt;
    }
    SyncPackage p = fromJson(parsed.object);
    // fromJson demands a ciphertext text even when the field was taken out, so what it read is
    // replaced here. The result shares the buffer of the input, which keeps the whole package text
    // in memory as long as the ciphertext lives.
    if (parsed.field) {
        p.ciphertext = sharedPart(text, *parsed.field);
    }
    return p;
}

SyncPackage SyncPackage::fromJsonText(const QByteArray& text)
{
    if (text.size() > kMaxJsonBytes) {
        throw SyncFormatError(QStringLiteral("package too large"));
    }
    auto package = readText(text);
    if (!package) {
        throw SyncFormatError(QStringLiteral("package is not a JSON object"));
    }
    return std::move(*package);
}

// ordered_json writes the keys in the order they are set. Optional texts are written even when
// empty.
nlohmann::ordered_json SyncPackage::toJson() const
{
    nlohmann::ordered_json j;
    j["senderDeviceId"] = senderDeviceId.toStdString();
    j["recipientDeviceId"] = recipientDeviceId.toStdString();
    j["encryptedSessionKey"] = encryptedSessionKey.toStdString();
    j["nonce"] = nonce.toStdString();
    j["ciphertext"] = std::string(ciphertext.constData(), size_t(ciphertext.size()));
    j["mac"] = mac.toStdString();
    j["timestamp"] = timestamp;
    j["requestId"] = requestId.toStdString();
    j["alg"] = alg.toStdString();
    j["keyVersion"] = keyVersion;
    j["signature"] = signature.toStdString();
    return j;
}

QByteArray SyncPackage::toJsonText() const
{
    // dump() throws on strings that are not valid UTF-8, so the ciphertext has to be text at this
    // point, not raw bytes.
    return QByteArray::fromStdString(toJson().dump());
}

// Signer and verifier must build identical bytes, so field order, number format and prefixes are
// fixed. The lengths keep field borders apart: without them "ab" with "c" and "a" with "bc" would
// give the same bytes. The signature itself is not included.
QList<QByteArray> SyncPackage::signedParts(const QString& purpose) const
{
    QByteArray head = lengthPrefixed({labelText(labels::kSyncPackage), alg, QString::number(keyVersion),
                                      purpose, senderDeviceId, recipientDeviceId, QString::number(timestamp),
                                      requestId, encryptedSessionKey, nonce});
    // The ciphertext's bytes are already the UTF-8 of its text.
    appendLengthPrefix(head, ciphertext.size());
    // The head ends with the ciphertext's length, so the ciphertext can stand as its own part,
    // sharing its buffer instead of being copied into the head.
    QByteArray tail;
    appendLengthPrefixed(tail, mac.toUtf8());
    return {head, ciphertext, tail};
}

QByteArray SyncPackage::signedBytes(const QString& purpose) const
{
    // Joining copies the ciphertext; signedParts gives the same bytes in pieces without that copy.
    return signedParts(purpose).join();
}

SyncPackage SyncPackage::withSignature(const QString& newSignature) const
{
    // The signature is outside the signed parts, so setting it leaves the signed bytes unchanged.
    SyncPackage copy = *this;
    copy.signature = newSignature;
    return copy;
}

template <class Json> ControlForm ControlForm::fromJson(const Json& object)
{
    if (!object.is_object()) {
        throw SyncFormatError(QStringLiteral("control form is not a JSON object"));
    }
    const auto pkg = object.find("package");
    if (pkg == object.end() || !pkg->is_object()) {
        throw SyncFormatError(QStringLiteral("control form: \"package\" must be an object"));
    }
    ControlForm form;
    form.package = SyncPackage::fromJson(*pkg);
    // Each key is paired with the address of its member, so both optional fields follow one rule:
    // absent, null and empty text all leave the member unset.
    for (const auto& [key, target] : {std::pair{"previousKeySignature", &form.previousKeySignature},
                                      std::pair{"syncPublicKey", &form.syncPublicKey}}) {
        const QString value = optionalText(object, key);
        if (!value.isEmpty()) {
            *target = value;
        }
    }
    return form;
}

template ControlForm ControlForm::fromJson(const nlohmann::json&);
template ControlForm ControlForm::fromJson(const nlohmann::ordered_json&);

ControlForm ControlForm::fromJsonText(const QByteArray& text)
{
    // Unlike a package text, the form goes through the parser whole, ciphertext included, under
    // the item limit for forms.
    return fromJson(parseObject(text, "control form"));
}

nlohmann::ordered_json ControlForm::toJson() const
{
    nlohmann::ordered_json j;
    j["package"] = package.toJson();
    // Unset members are left out rather than written as null or empty, which matches how fromJson
    // reads them.
    if (previousKeySignature) {
        j["previousKeySignature"] = previousKeySignature->toStdString();
    }
    if (syncPublicKey) {
        j["syncPublicKey"] = syncPublicKey->toStdString();
    }
    return j;
}

} // namespace quorvan::sync
