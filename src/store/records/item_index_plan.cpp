/*
 * Turns a decrypted item payload into what the indices need: searchable texts, the keys of note
 * fields and rows for embedded tasks. planItemIndex parses the payload and walks its field list
 * twice, first through fieldTextsOf for the texts and then in its own loop for notes and tasks.
 * Both walks treat rich text stored in a multiline field as notes. The functions keep no state and
 * report through their results: an unparsable payload gives an empty one, and an odd task value
 * costs only its own field.
 */
#include "store/records/item_index_plan.h"

#include "database/models/item_payload.h"
#include "database/models/vault_item.h"
#include "foundation/utils/iso8601.h"
#include "foundation/utils/json_input.h"
#include "foundation/utils/quill_utils.h"

#include <QStringList>

#include <algorithm>

namespace quorvan {

namespace {

// Matched as substrings of the lower-cased field key, so the parts must be lower case themselves:
// "apiToken" becomes "apitoken", which contains "token".
const QStringList kSecretKeyParts = {QStringLiteral("password"), QStringLiteral("pin"),
                                     QStringLiteral("secret"), QStringLiteral("cvv"),
                                     QStringLiteral("token")};

// Recognises a Quill delta by its opening characters. Whitespace before the bracket is ignored,
// but the characters from the bracket on must match exactly. Both field loops rely on this test,
// so that they agree on what is a note.
bool looksLikeDelta(const QString& type, const QString& value)
{
    return type == QLatin1String("multiline") && value.trimmed().startsWith(QLatin1String("[{\"insert\""));
}

// The pointer leads into `object` and must not outlive it. Null means the member is absent; a
// member holding JSON null still gives a pointer, so callers test its kind.
const OrderedJson* member(const OrderedJson& object, const char* name)
{
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Gives nullopt only for an absent member, which lets fieldTextsOf tell a field without a key from
// one whose key is empty.
std::optional<QString> optionalText(const OrderedJson& object, const char* name)
{
    const OrderedJson* value = member(object, name);
    if (!value) {
        return std::nullopt;
    }
    return jsonAsText(value);
}

// Milliseconds from an integer, or from ISO-8601 text; nullopt for anything else.
std::optional<std::int64_t> instantOf(const OrderedJson* value)
{
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    if (value->is_string()) {
        return parseIso8601Ms(fromStd(value->get<std::string>()));
    }
    return std::nullopt;
}

// Thrown by taskRow and caught in planItemIndex, where it costs one field instead of the whole
// plan.
struct UnexpectedKind {};

EmbeddedTaskRow taskRow(const QString& key, const OrderedJson& value)
{
    EmbeddedTaskRow row;
    row.fieldKey = key;
    row.isCompleted = taskValueIsCompleted(value);
    const OrderedJson* due = member(value, "dueDate");
    // The kind of "dueDate" decides, not whether it parses: unreadable text there gives no due
    // date, and "due" is not consulted. With "dueDate" null and "due" as text, "due" is used.
    if (due && (due->is_number_integer() || due->is_string())) {
        row.dueDate = instantOf(due);
    } else if (const OrderedJson* legacy = member(value, "due"); legacy && legacy->is_string()) {
        row.dueDate = instantOf(legacy);
    }
    if (const OrderedJson* status = member(value, "status"); status && !status->is_null()) {
        // A status or completion time of the wrong kind rejects the whole row, whereas a due date
        // or reminder of the wrong kind is just left empty.
        if (!status->is_string()) {
            throw UnexpectedKind{};
        }
        row.status = fromStd(status->get<std::string>());
    }
    if (const OrderedJson* completedAt = member(value, "completedAt");
        completedAt && !completedAt->is_null()) {
        if (!completedAt->is_number_integer()) {
            throw UnexpectedKind{};
        }
        row.completedAt = completedAt->get<std::int64_t>();
    }
    row.reminderTime = instantOf(member(value, "reminderTime"));
    return row;
}

} // namespace

bool taskValueIsCompleted(const OrderedJson& value)
{
    const OrderedJson* status = member(value, "status");
    // A status of "open" beside "done": true therefore gives false, because the flags count only
    // when the status is absent, empty or not a string.
    if (status && status->is_string() && !status->get<std::string>().empty()) {
        return status->get<std::string>() == "done";
    }
    const OrderedJson* isCompleted = member(value, "isCompleted");
    const OrderedJson* done = member(value, "done");
    return (isCompleted && isCompleted->is_boolean() && isCompleted->get<bool>()) ||
           (done && done->is_boolean() && done->get<bool>());
}

OrderedJson decodeTaskValue(const OrderedJson& raw)
{
    if (!raw.is_string()) {
        return raw;
    }
    const std::string& text = raw.get_ref<const std::string&>();
    OrderedJson decoded = parseJsonInput<OrderedJson>(text);
    // Text that is valid JSON but no object is decoded too: "42" becomes a number. Callers must
    // check for an object before reading members.
    return decoded.is_discarded() ? raw : decoded;
}

namespace {

QList<SearchableText> fieldTextsOf(const OrderedJson& parsed)
{
    QList<SearchableText> out;
    const OrderedJson* list = payloadFieldList(parsed);
    if (!list) {
        return out;
    }
    for (const auto& entry : *list) {
        if (!entry.is_object()) {
            continue;
        }
        const std::optional<QString> key = optionalText(entry, "key");
        QString type = optionalText(entry, "type").value_or(QString());
        const QString lowerKey = key.value_or(QString()).toLower();
        const bool secretKey = std::any_of(kSecretKeyParts.begin(), kSecretKeyParts.end(),
                                           [&](const QString& part) { return lowerKey.contains(part); });
        // Runs before the value is read, so a secret never enters the output. The key test applies
        // whatever the type: a plain text field whose key contains "pin" is left out too.
        if (secretKey || type == QLatin1String("password") || type == QLatin1String("otp")) {
            continue;
        }
        const QString value = jsonAsText(member(entry, "value"));
        if (value.isEmpty()) {
            continue;
        }
        // Without this the delta's JSON syntax would be indexed as if it were words.
        if (looksLikeDelta(type, value)) {
            type = QStringLiteral("notes");
        }
        QString text = value;
        if (type == QLatin1String("notes")) {
            text = QuillUtils::quillDeltaToPlainText(value);
        } else if (type == QLatin1String("task")) {
            // A task value that does not decode to an object keeps its raw text as the searchable
            // text.
            const OrderedJson decoded = parseJsonInput<OrderedJson>(value.toUtf8());
            if (!decoded.is_discarded() && decoded.is_object()) {
                text = jsonAsText(member(decoded, "text"));
            }
        }
        if (!text.isEmpty()) {
            out.append(SearchableText{key, text});
        }
    }
    return out;
}

} // namespace

QList<SearchableText> searchableFieldTexts(const QByteArray& payload)
{
    const auto parsed = parseJsonBytes(payload);
    return parsed ? fieldTextsOf(*parsed) : QList<SearchableText>();
}

ItemIndexPlan planItemIndex(const QByteArray& payload, const std::optional<QString>& name,
                            const QString& itemType)
{
    const bool noteItem = canonicalItemType(itemType) == QLatin1String("note");
    ItemIndexPlan plan;
    const auto parsed = parseJsonBytes(payload);
    if (!parsed) {
        return plan;
    }
    // Set before the field list is looked for: a payload without one is still readable and yields
    // just the name slot.
    plan.readable = true;
    // An item without a name still gets its name slot written (empty), so a removed name
    // stops matching.
    plan.searchTexts.append(SearchableText{std::nullopt, name.value_or(QString())});
    // The payload is parsed once here: a 1 MB note costs a parse per pass.
    plan.searchTexts.append(fieldTextsOf(*parsed));

    const OrderedJson* list = payloadFieldList(*parsed);
    if (!list) {
        return plan;
    }
    for (const auto& entry : *list) {
        if (!entry.is_object()) {
            continue;
        }
        QString type = optionalText(entry, "type").value_or(QString());
        const QString key = optionalText(entry, "key").value_or(QString());
        const QString value = jsonAsText(member(entry, "value"));
        if (looksLikeDelta(type, value)) {
            type = QStringLiteral("notes");
        }
        if (type == QLatin1String("notes")) {
            // Trimming makes a note of nothing but line breaks count as blank, so it is listed
            // only for a note item.
            if (noteItem || !QuillUtils::quillDeltaToPlainText(value).trimmed().isEmpty()) {
                plan.noteFieldKeys.append(key);
            }
        } else if (type == QLatin1String("task")) {
            // Takes the JSON member itself, not the text form in `value`, so that a task stored as
            // an object is used as it is. A missing or non-object value is passed over without an
            // entry in skippedFields.
            const OrderedJson* raw = member(entry, "value");
            const OrderedJson decoded = raw ? decodeTaskValue(*raw) : OrderedJson();
            if (!decoded.is_object()) {
                continue;
            }
            try {
                // taskRow throws before the append, so the plan never holds a half-filled row.
                plan.embeddedTasks.append(taskRow(key, decoded));
            } catch (const UnexpectedKind&) {
                // One odd task value must not hide the fields after it.
                plan.skippedFields.append(key);
            }
        }
    }
    return plan;
}

} // namespace quorvan
