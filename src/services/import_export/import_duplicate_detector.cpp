/*
 * Tells whether a parsed item matches one in the vault by comparing ids and normalized text
 * signatures. build decrypts the vault's items and feeds them to addVaultItem, which fills the two
 * sets; isDuplicate then forms the same signatures for a parsed item and looks them up. Both sides
 * must go through the same signature methods, or equal items would stop matching. isDuplicate adds
 * nothing to the sets, so an item checked earlier does not make a later one a duplicate.
 */
#include "services/import_export/import_duplicate_detector.h"

#include "foundation/utils/json_input.h"
#include "services/import_export/import_export_log.h"
#include "store/repositories/items_repository.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

namespace quorvan {

namespace {

// Null gives an empty string, a string comes without its quotes, and other values give their JSON
// text, so the number 42 becomes "42".
QString jsonString(const nlohmann::json& value)
{
    if (value.is_null()) {
        return {};
    }
    return value.is_string() ? QString::fromStdString(value.get<std::string>())
                             : QString::fromStdString(value.dump());
}

} // namespace

// Also collapses inner whitespace, so "  My   Bank " and "my bank" compare equal.
QString ImportDuplicateDetector::normalize(const QString& text)
{
    return text.simplified().toLower();
}

QString ImportDuplicateDetector::normalizeHost(const QString& text)
{
    QString host = text.trimmed().toLower();
    if (host.isEmpty()) {
        return host;
    }
    static const QRegularExpression scheme(QStringLiteral("^[a-z][a-z0-9+.-]*://"));
    host.remove(scheme);
    if (const qsizetype at = host.indexOf(QLatin1Char('@')); at >= 0) {
        host = host.mid(at + 1);
    }
    // The scheme has to be gone by now, since cutting at the first slash and colon would otherwise
    // leave only "https". A user part has to be gone too, or "bob:pw@host" would shrink to "bob".
    host =
        host.section(QLatin1Char('/'), 0, 0).section(QLatin1Char('?'), 0, 0).section(QLatin1Char(':'), 0, 0);
    if (host.startsWith(QLatin1String("www."))) {
        host = host.mid(4);
    }
    return host;
}

// The type is part of the signature, so items of different types may share a name without
// matching. A missing or blank name gives no signature, which keeps unnamed items from matching
// one another.
std::optional<QString> ImportDuplicateDetector::nameSignature(const QString& type,
                                                              const std::optional<QString>& name)
{
    const QString normalized = normalize(name.value_or(QString()));
    if (normalized.isEmpty()) {
        return std::nullopt;
    }
    return QStringLiteral("n:") + canonicalItemType(type) + QLatin1Char('|') + normalized;
}

// Needs both parts; with the user name alone, accounts on different sites would look the same. The
// "c:" prefix keeps these apart from the "n:" name signatures in the shared set.
std::optional<QString> ImportDuplicateDetector::credentialSignature(const QString& website,
                                                                    const QString& username)
{
    const QString host = normalizeHost(website);
    const QString user = normalize(username);
    if (host.isEmpty() || user.isEmpty()) {
        return std::nullopt;
    }
    return QStringLiteral("c:") + host + QLatin1Char('|') + user;
}

// Accepts a bare array of fields, an object with a "fields" array, or a flat object of names and
// values, from which only strings are taken. Text that does not parse, or is a lone value, gives
// an empty result.
QHash<QString, QString> ImportDuplicateDetector::fieldsOf(const QByteArray& payload)
{
    QHash<QString, QString> out;
    const auto json = parseJsonInput<nlohmann::json>(payload);
    if (json.is_discarded()) {
        return out;
    }
    // Points into json instead of copying, so it is valid only as long as json lives.
    const nlohmann::json* list = nullptr;
    if (json.is_array()) {
        list = &json;
    } else if (json.is_object() && json.contains("fields") && json["fields"].is_array()) {
        list = &json["fields"];
    } else if (json.is_object()) {
        for (const auto& [name, value] : json.items()) {
            if (value.is_string()) {
                out.insert(QString::fromStdString(name), QString::fromStdString(value.get<std::string>()));
            }
        }
        return out;
    } else {
        return out;
    }
    for (const auto& element : *list) {
        if (!element.is_object()) {
            continue;
        }
        const QString key = element.contains("key") ? jsonString(element["key"]) : QString();
        if (!key.isEmpty()) {
            // When a key occurs twice, the later element replaces the earlier one.
            out.insert(key, element.contains("value") ? jsonString(element["value"]) : QString());
        }
    }
    return out;
}

// The id is recorded even when neither signature can be formed, so such an item can still be
// matched by id.
void ImportDuplicateDetector::addVaultItem(const QString& id, const QString& type,
                                           const std::optional<QString>& name,
                                           const QHash<QString, QString>& fields)
{
    m_existingIds.insert(id);
    if (const auto signature = nameSignature(type, name)) {
        m_signatures.insert(*signature);
    }
    if (const auto signature = credentialSignature(fields.value(QStringLiteral("website")),
                                                   fields.value(QStringLiteral("username")))) {
        m_signatures.insert(*signature);
    }
}

QCoro::Task<ImportDuplicateDetector> ImportDuplicateDetector::build(SecretKeyPtr key, ItemsRepository& items)
{
    ImportDuplicateDetector detector;
    for (const VaultItem& item : co_await items.getAllItems(key)) {
        QHash<QString, QString> fields;
        // A payload that cannot be read costs only the credential signature: fields stays empty,
        // and the item is still added with its id and name.
        try {
            const QByteArray payload = co_await items.decryptPayload(item, key);
            QStringDecoder decoder(QStringDecoder::Utf8);
            // The decoder converts only when its result is turned into a QString, so the explicit
            // type matters: with auto, the error check below would run before any decoding.
            const QString text = decoder.decode(payload);
            if (decoder.hasError()) {
                throw std::runtime_error("payload is not UTF-8");
            }
            fields = fieldsOf(text.toUtf8());
        } catch (const std::exception&) {
            qCWarning(lcImportExport)
                << "ImportDuplicateDetector: the payload of item" << item.id << "could not be read";
        }
        detector.addVaultItem(item.id, item.itemType, item.itemName, fields);
    }
    co_return detector;
}

// Tries the id, then the type and name, then the website and user name; the first match decides.
bool ImportDuplicateDetector::isDuplicate(const ParsedItem& item) const
{
    if (m_existingIds.contains(item.id)) {
        return true;
    }
    if (const auto signature = nameSignature(item.type, item.name);
        signature && m_signatures.contains(*signature)) {
        return true;
    }
    QHash<QString, QString> fields;
    for (const auto& field : item.fields) {
        // The type checks come first because reading a non-string JSON value as a string throws.
        if (!field.contains("key") || !field.contains("value") || !field["key"].is_string() ||
            !field["value"].is_string()) {
            continue;
        }
        const QString key = QString::fromStdString(field["key"].get<std::string>());
        const QString value = QString::fromStdString(field["value"].get<std::string>());
        // Empty values are left out, so they cannot replace a filled value of the same key.
        if (!key.isEmpty() && !value.isEmpty()) {
            fields.insert(key, value);
        }
    }
    const auto signature = credentialSignature(fields.value(QStringLiteral("website")),
                                               fields.value(QStringLiteral("username")));
    return signature && m_signatures.contains(*signature);
}

} // namespace quorvan
