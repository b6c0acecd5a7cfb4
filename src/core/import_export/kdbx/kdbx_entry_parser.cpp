/*
 * Loads decrypted database XML, decrypts the values still protected inside it and turns its
 * entries into password items. KdbxEntryParser::parse first has unprotectAll fill a map from XML
 * node to plain text, then gives that map to a WalkState, which descends through groups and
 * entries and gathers items and skip counts in one result. The map is keyed by node address, so
 * the document has to stay alive until the walk is done. The strings of an entry are collected
 * before buildItem converts them, because the standard fields come out in a fixed order.
 */
#include "core/import_export/kdbx/kdbx_entry_parser.h"

#include "core/crypto/secret_key.h"
#include "core/import_export/kdbx/kdbx_errors.h"

#include <QDateTime>
#include <QUuid>

#include <pugixml.hpp>

#include <cstring>
#include <unordered_map>

namespace quorvan {

namespace {

using ProtectedValues = std::unordered_map<const void*, QString>;

// The case of the value doesn't matter, and a missing attribute means unprotected. unprotectAll
// and readValue share this test, which keeps the map and its lookups in agreement.
bool isProtected(const pugi::xml_node& element)
{
    const pugi::xml_attribute attr = element.attribute("Protected");
    return attr && QString::fromUtf8(attr.value()).toLower() == QLatin1String("true");
}

// The concatenated text and CDATA below an element.
QString textOf(const pugi::xml_node& element)
{
    const pugi::xml_node only = element.first_child();
    if (!only) {
        return {};
    }
    if ((only.type() == pugi::node_pcdata || only.type() == pugi::node_cdata) && !only.next_sibling()) {
        return QString::fromUtf8(only.value());
    }
    // Bytes are joined first and decoded once. The walk is a loop, so deep nesting costs no stack;
    // an element holding x, a child with y, and then z gives "xyz".
    QByteArray text;
    for (pugi::xml_node node = element.first_child(); node;) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            text += node.value();
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climb out of finished branches until a node has a next sibling. Reaching the element
        // itself ends the walk; going on would pull in the text of its own siblings.
        while (node && node != element && !node.next_sibling()) {
            node = node.parent();
        }
        if (!node || node == element) {
            break;
        }
        node = node.next_sibling();
    }
    return QString::fromUtf8(text);
}

// Every protected value of the document is unhidden in one pass in document order, wherever it
// stands (meta data, attachments, history): the keystream advances for each of them exactly
// as the writer advanced it, so no later value is garbled by one the import itself skips.
ProtectedValues unprotectAll(const pugi::xml_document& doc, KdbxProtectedStream& stream)
{
    ProtectedValues values;
    struct Walker : pugi::xml_tree_walker {
        KdbxProtectedStream* stream = nullptr;
        ProtectedValues* values = nullptr;
        bool for_each(pugi::xml_node& node) override
        {
            // Returning true keeps the traversal going; false would end it and leave all later
            // values out of the map.
            if (node.type() != pugi::node_element || !isProtected(node)) {
                return true;
            }
            const QString trimmed = textOf(node).trimmed();
            QString plain;
            if (!trimmed.isEmpty()) {
                // The strict decoder rejects stray characters, hence the trim above. Empty or
                // undecodable text takes nothing from the keystream and is recorded as an empty
                // string.
                const auto decoded = QByteArray::fromBase64Encoding(trimmed.toLatin1(),
                                                                    QByteArray::AbortOnBase64DecodingErrors);
                if (decoded) {
                    QByteArray bytes = stream->decrypt(decoded.decoded);
                    plain = QString::fromUtf8(bytes);
                    secureWipe(bytes);
                }
            }
            values->emplace(node.internal_object(), plain);
            return true;
        }
    } walker;
    walker.stream = &stream;
    walker.values = &values;
    const_cast<pugi::xml_document&>(doc).traverse(walker);
    return values;
}

// An element's name after a namespace prefix, if any.
QByteArray localName(const pugi::xml_node& node)
{
    const char* name = node.name();
    // The search starts at the second character, so "kp:Entry" gives "Entry" while ":Entry" stays
    // whole. The check for an empty name keeps name + 1 inside the string.
    const char* colon = name[0] != '\0' ? std::strchr(name + 1, ':') : nullptr;
    return QByteArray(colon != nullptr ? colon + 1 : name);
}

// True when the Base64 text decodes to zero bytes only, whatever their number. Text that is empty
// or not valid Base64 yields false.
bool isZeroUuid(const QString& text)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) {
        return false;
    }
    return decoded.decoded.count('\0') == decoded.decoded.size();
}

// No value means that no group is treated as the recycle bin. The bin counts as enabled unless
// RecycleBinEnabled says "false", so a missing element does not turn it off. The UUID stays in its
// Base64 form because walkGroup compares it as text.
std::optional<QString> recycleBinUuid(const pugi::xml_node& documentElement)
{
    const pugi::xml_node meta = documentElement.child("Meta");
    if (!meta) {
        return std::nullopt;
    }
    const pugi::xml_node enabled = meta.child("RecycleBinEnabled");
    if (enabled && textOf(enabled).trimmed().toLower() == QLatin1String("false")) {
        return std::nullopt;
    }
    const pugi::xml_node uuidNode = meta.child("RecycleBinUUID");
    if (!uuidNode) {
        return std::nullopt;
    }
    const QString uuid = textOf(uuidNode).trimmed();
    if (uuid.isEmpty() || isZeroUuid(uuid)) {
        return std::nullopt;
    }
    return uuid;
}

nlohmann::ordered_json field(const QString& key, const QString& label, const QString& value, const char* type,
                             int order)
{
    nlohmann::ordered_json f;
    f["key"] = key.toStdString();
    f["label"] = label.toStdString();
    f["value"] = value.toStdString();
    f["type"] = type;
    f["order"] = order;
    return f;
}

// State of one walk. protectedValues and ids are borrowed from parse and from the parser, so both
// must outlive the walk. parseTime is taken once, which gives all items of an import the same
// lastModified.
struct WalkState {
    const ProtectedValues* protectedValues = nullptr;
    const KdbxEntryParser::IdGenerator* ids = nullptr;
    QString fallbackName;
    std::optional<QString> recycleBin;
    qint64 parseTime = 0;
    KdbxParseResult result;

    QString readValue(const pugi::xml_node& value) const
    {
        if (isProtected(value)) {
            const auto it = protectedValues->find(value.internal_object());
            return it != protectedValues->end() ? it->second : QString();
        }
        return textOf(value);
    }

    // Looks for history nested inside an old version and counts it through countHistory, which
    // calls back here for each old entry. Three old versions, one of them holding one more, add 4
    // to skippedHistory.
    void consumeHistoryEntry(const pugi::xml_node& entry)
    {
        for (pugi::xml_node child : entry.children()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            if (localName(child) == "History") {
                countHistory(child);
            }
        }
    }

    void countHistory(const pugi::xml_node& history)
    {
        for (pugi::xml_node old : history.children("Entry")) {
            ++result.skippedHistory;
            consumeHistoryEntry(old);
        }
    }

    // The recycled flag passes down the recursion, so everything below the recycle bin counts as
    // recycled, however deep. Recycled groups are still walked, since their entries feed the skip
    // counters.
    void walkGroup(const pugi::xml_node& group, bool parentRecycled)
    {
        const pugi::xml_node uuidNode = group.child("UUID");
        const QString uuid = uuidNode ? textOf(uuidNode).trimmed() : QString();
        const bool recycled = parentRecycled || (recycleBin && uuidNode && *recycleBin == uuid);
        for (pugi::xml_node child : group.children()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            const QByteArray name = localName(child);
            if (name == "Entry") {
                readEntry(child, recycled);
            } else if (name == "Group") {
                walkGroup(child, recycled);
            }
        }
    }

    void readEntry(const pugi::xml_node& entry, bool recycled)
    {
        QList<std::pair<QString, QString>> strings;
        // A repeated key overwrites the value but keeps its first position: A=1, B=2, A=3 ends as
        // A=3, B=2. That leaves one value per key for lookup and buildItem.
        auto put = [&strings](const QString& key, const QString& value) {
            for (auto& s : strings) {
                if (s.first == key) {
                    s.second = value;
                    return;
                }
            }
            strings.append({key, value});
        };
        for (pugi::xml_node child : entry.children()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            const QByteArray name = localName(child);
            if (name == "String") {
                const pugi::xml_node keyNode = child.child("Key");
                const QString key = keyNode ? textOf(keyNode) : QString();
                const pugi::xml_node valueNode = child.child("Value");
                if (!valueNode) {
                    continue;
                }
                const QString value = readValue(valueNode);
                if (!key.isEmpty()) {
                    put(key, value);
                }
            } else if (name == "Binary") {
                ++result.skippedAttachments;
            } else if (name == "History") {
                countHistory(child);
            }
        }
        // Tested only after the loop, so that attachments and history of recycled entries are
        // counted too.
        if (recycled) {
            ++result.skippedRecycled;
            return;
        }
        buildItem(strings);
    }

    static QString lookup(const QList<std::pair<QString, QString>>& strings, const QString& key,
                          bool* present = nullptr)
    {
        for (const auto& s : strings) {
            if (s.first == key) {
                if (present != nullptr) {
                    *present = true;
                }
                return s.second;
            }
        }
        if (present != nullptr) {
            *present = false;
        }
        return {};
    }

    void buildItem(const QList<std::pair<QString, QString>>& strings)
    {
        QList<nlohmann::ordered_json> fields;
        QList<std::pair<QString, const char*>> plainValues; // value and type, for the fallback name
        int order = 0;
        // Empty values take no order number, so the numbers have no gaps: an entry with only a
        // user name and a password gets 0 and 1.
        auto add = [&](const QString& key, const QString& label, const QString& value, const char* type) {
            if (value.isEmpty()) {
                return;
            }
            fields.append(field(key, label, value, type, order++));
            plainValues.append({value, type});
        };
        add(QStringLiteral("website"), QStringLiteral("Website"), lookup(strings, QStringLiteral("URL")),
            "text");
        add(QStringLiteral("username"), QStringLiteral("Username"),
            lookup(strings, QStringLiteral("UserName")), "text");
        add(QStringLiteral("password"), QStringLiteral("Password"),
            lookup(strings, QStringLiteral("Password")), "password");
        // An empty "otp" string must not hide a seed kept under the older name.
        QString otp = lookup(strings, QStringLiteral("otp"));
        if (otp.isEmpty()) {
            otp = lookup(strings, QStringLiteral("TOTP Seed"));
        }
        add(QStringLiteral("totp"), QStringLiteral("One-time password"), otp, "otp");
        add(QStringLiteral("notes"), QStringLiteral("Notes"), lookup(strings, QStringLiteral("Notes")),
            "notes");
        static const QStringList standard = {QStringLiteral("Title"),    QStringLiteral("UserName"),
                                             QStringLiteral("Password"), QStringLiteral("URL"),
                                             QStringLiteral("Notes"),    QStringLiteral("otp"),
                                             QStringLiteral("TOTP Seed")};
        // Custom strings follow the standard ones in file order, with a slugified key and the
        // original name as label. "TOTP Seed" is in the list above, so it never turns up as a text
        // field, even when "otp" has supplied the code.
        for (const auto& [name, value] : strings) {
            if (!standard.contains(name)) {
                add(KdbxEntryParser::slugify(name), name, value, "text");
            }
        }
        const QString title = lookup(strings, QStringLiteral("Title")).trimmed();
        // An entry with neither a title nor a non-empty value is dropped without being counted; a
        // title alone is enough for an item with no fields.
        if (fields.isEmpty() && title.isEmpty()) {
            return;
        }
        ParsedItem item;
        // An empty std::function tests false, so a parser built without a generator gives out
        // random UUIDs.
        item.id = (ids != nullptr && *ids) ? (*ids)() : QUuid::createUuid().toString(QUuid::WithoutBraces);
        item.name = title.isEmpty() ? nameFromFields(plainValues) : title;
        item.type = QStringLiteral("password");
        item.fields = std::move(fields);
        item.version = 1;
        item.lastModified = parseTime;
        result.items.append(std::move(item));
    }

    // Takes the first value in field order, website before username, and passes over those typed
    // "password" or "otp" so that they don't end up in the item name.
    QString nameFromFields(const QList<std::pair<QString, const char*>>& values) const
    {
        for (const auto& [value, type] : values) {
            if (std::strcmp(type, "password") == 0 || std::strcmp(type, "otp") == 0 || value.isEmpty()) {
                continue;
            }
            // 60 characters fit unchanged; 61 or more become the first 60 plus three dots, 63 in
            // all.
            return value.size() <= 60 ? value : value.left(60) + QStringLiteral("...");
        }
        return fallbackName;
    }
};

} // namespace

KdbxEntryParser::KdbxEntryParser(IdGenerator ids) : m_ids(std::move(ids)) {}

// Builds a camel-case key from ASCII letters and digits; other characters, accented letters
// included, act as separators. "Recovery Code #2" becomes "recovery code 2" and then
// "recoveryCode2". A name with no usable character yields "field", so the key is never empty.
QString KdbxEntryParser::slugify(const QString& name)
{
    QString spaced;
    spaced.reserve(name.size());
    bool inRun = false;
    for (const QChar c : name.toLower()) {
        const bool keep = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                          (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
        if (keep) {
            spaced += c;
            inRun = false;
        } else if (!inRun) {
            spaced += QLatin1Char(' ');
            inRun = true;
        }
    }
    const QStringList parts = spaced.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        return QStringLiteral("field");
    }
    QString slug = parts.first();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        slug += parts[i].left(1).toUpper() + parts[i].mid(1);
    }
    return slug;
}

KdbxParseResult KdbxEntryParser::parse(KdbxPayload& payload, const QString& fallbackName) const
{
    pugi::xml_document doc;
    // No document type handling: entities other than the five predefined ones are never expanded.
    const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_doctype;
    // Parsing in place rewrites payload.xml and leaves nodes pointing into it, so the buffer must
    // stay untouched while doc is in use. parse_ws_pcdata_single keeps text made of blanks alone
    // when it is an element's only child; otherwise a value of spaces would read as empty.
    const pugi::xml_parse_result parsed =
        doc.load_buffer_inplace(payload.xml.data(), size_t(payload.xml.size()), options, pugi::encoding_utf8);
    if (!parsed) {
        throw KdbxFormatException(QStringLiteral("the database XML could not be read: %1 at offset %2")
                                      .arg(QString::fromUtf8(parsed.description()))
                                      .arg(parsed.offset));
    }
    const pugi::xml_node documentElement = doc.document_element();
    const pugi::xml_node root = documentElement.child("Root");
    if (!root) {
        throw KdbxFormatException(QStringLiteral("the database has no Root element"));
    }
    // This advances the keystream for good, so a payload can be parsed only once.
    const ProtectedValues protectedValues = unprotectAll(doc, *payload.stream);
    WalkState state;
    state.protectedValues = &protectedValues;
    state.ids = &m_ids;
    state.fallbackName = fallbackName;
    state.recycleBin = recycleBinUuid(documentElement);
    state.parseTime = QDateTime::currentMSecsSinceEpoch();
    // Items from groups come first, then those from entries directly under Root, which are in no
    // group and so never count as recycled.
    for (pugi::xml_node group : root.children("Group")) {
        state.walkGroup(group, false);
    }
    for (pugi::xml_node entry : root.children("Entry")) {
        state.readEntry(entry, false);
    }
    return state.result;
}

} // namespace quorvan
