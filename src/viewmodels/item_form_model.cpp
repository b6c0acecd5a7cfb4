/*
 * Prepares the fields an item form edits and decides whether the form holds unsaved changes.
 * reset() stores the loaded name and fields with a signature of them, and isDirty() builds a
 * signature of the current ones and compares the two. Both go through contentSignature() and
 * signatureValue(), so a difference those drop never marks the form as changed. Task values are
 * read by taskObject() and written by taskValue(), which share statusOf() so that "status" and
 * "done" agree.
 */
#include "viewmodels/item_form_model.h"

#include "foundation/utils/iso8601.h"
#include "foundation/utils/json_input.h"

#include <QSet>

namespace quorvan {

namespace {

using Json = ItemFormModel::Json;

QString statusOf(const Json& task)
{
    if (const auto it = task.find("status");
        it != task.end() && it->is_string() && !it->get<std::string>().empty()) {
        return QString::fromStdString(it->get<std::string>());
    }
    const auto isTrue = [&](const char* name) {
        const auto it = task.find(name);
        return it != task.end() && *it == true;
    };
    return isTrue("done") || isTrue("isCompleted") ? QStringLiteral("done") : QStringLiteral("todo");
}

} // namespace

QList<VaultItemField> ItemFormModel::templateFields(const ItemTypeDefinition& definition,
                                                    const LabelFor& labelFor, const QString& initialPassword)
{
    QList<VaultItemField> out;
    for (const FieldDefinition& def : definition.fields) {
        VaultItemField field;
        // Checked against the fields built so far: a template naming "url" twice gives "url" and
        // "url_2", both labelled from the plain "url".
        field.key = uniqueFieldKey(out, def.key);
        field.label = labelFor(def.key);
        field.value = def.key == QLatin1String("password") ? initialPassword : QString();
        field.type = def.type == FieldType::time ? FieldType::text : def.type;
        out.append(field);
    }
    return out;
}

QString ItemFormModel::uniqueFieldKey(const QList<VaultItemField>& fields, const QString& wanted)
{
    QSet<QString> used;
    for (const VaultItemField& f : fields) {
        used.insert(f.key);
    }
    if (!used.contains(wanted)) {
        return wanted;
    }
    // Ends because `used` is finite: with "url" and "url_2" taken, the result is "url_3".
    for (int n = 2;; ++n) {
        const QString candidate = wanted + QLatin1Char('_') + QString::number(n);
        if (!used.contains(candidate)) {
            return candidate;
        }
    }
}

QString ItemFormModel::newFieldKey(const QList<VaultItemField>& fields, qint64 nowMs, const QString& suffix)
{
    return uniqueFieldKey(fields, QStringLiteral("field_") + QString::number(nowMs) + suffix);
}

// Text that parses to something other than an object becomes the task's text, so "Buy milk" and
// "42" both give an open task with that text. A parsed object replaces the defaults whole and is
// not merged with them, so members it lacks, such as "text", stay missing and readers must allow
// for that.
Json ItemFormModel::taskObject(const QString& value)
{
    Json task = Json::object();
    task["done"] = false;
    task["text"] = "";
    task["dueDate"] = nullptr;
    task["reminderTime"] = nullptr;
    task["status"] = nullptr;
    if (!value.isEmpty()) {
        const QByteArray bytes = value.toUtf8();
        const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
        // A value too deep or too long to read is left out, not shown as its text.
        if (jsonInputReadable(text)) {
            Json parsed = parseJsonInput<Json>(text);
            if (!parsed.is_discarded() && parsed.is_object()) {
                task = std::move(parsed);
            } else {
                task["text"] = value.toStdString();
            }
        }
    }
    const auto dueIt = task.find("dueDate");
    const auto legacyIt = task.find("due");
    // An existing "dueDate" takes precedence; "due" only fills in for a missing or null one, and
    // is itself kept.
    if ((dueIt == task.end() || dueIt->is_null()) && legacyIt != task.end() && !legacyIt->is_null()) {
        task["dueDate"] = *legacyIt;
    }
    // The status has to be worked out before "done" is overwritten, because statusOf() falls back
    // on that flag.
    const QString status = statusOf(task);
    task["status"] = status.toStdString();
    task["done"] = status == QLatin1String("done");
    return task;
}

QString ItemFormModel::taskValue(Json task, const QString& text)
{
    // Setting a member by name on a JSON array, string or number would throw, so those start again
    // as an empty object.
    if (!task.is_object()) {
        task = Json::object();
    }
    task["text"] = text.toStdString();
    const QString status = statusOf(task);
    task["status"] = status.toStdString();
    task["done"] = status == QLatin1String("done");
    task["isCompleted"] = status == QLatin1String("done");
    return QString::fromStdString(task.dump());
}

std::optional<QDateTime> ItemFormModel::parseDueDate(const Json& value)
{
    if (value.is_number_integer()) {
        return QDateTime::fromMSecsSinceEpoch(value.get<qint64>()).toLocalTime();
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const QString text = QString::fromStdString(value.get<std::string>());
    bool ok = false;
    // Digits alone are taken as milliseconds before ISO 8601 is tried, so "86400000" is one day
    // after the epoch.
    const qint64 ms = text.toLongLong(&ok);
    if (ok) {
        return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    }
    if (const auto parsed = parseIso8601(text)) {
        return parsed->toLocalTime();
    }
    return std::nullopt;
}

// The parts are not zero-padded (5 March 2024 gives "2024-3-5"), so keys serve for comparing
// equality, not for sorting. No date gives empty text.
QString ItemFormModel::dateOnlyKey(const std::optional<QDateTime>& instant)
{
    if (!instant) {
        return {};
    }
    const QDate d = instant->toLocalTime().date();
    return QStringLiteral("%1-%2-%3").arg(d.year()).arg(d.month()).arg(d.day());
}

// Seconds are dropped: 09:07:10 and 09:07:50 on the same local day both end in "T9:7".
QString ItemFormModel::minuteKey(const std::optional<QDateTime>& instant)
{
    if (!instant) {
        return {};
    }
    const QDateTime local = instant->toLocalTime();
    return dateOnlyKey(local) + QStringLiteral("T%1:%2").arg(local.time().hour()).arg(local.time().minute());
}

QString ItemFormModel::signatureValue(const VaultItemField& field)
{
    switch (field.type) {
    case FieldType::date:
    case FieldType::time:
    case FieldType::dateTime: {
        const auto parsed = parseIso8601(field.value);
        // An unreadable date gets the same signature as an empty one.
        if (!parsed) {
            return {};
        }
        const QDateTime local = parsed->toLocalTime();
        if (field.type == FieldType::date) {
            return dateOnlyKey(local);
        }
        if (field.type == FieldType::time) {
            return QStringLiteral("%1:%2").arg(local.time().hour()).arg(local.time().minute());
        }
        return minuteKey(local);
    }
    case FieldType::task: {
        const Json task = parseJsonInput<Json>(field.value.toUtf8());
        if (task.is_discarded() || !task.is_object()) {
            return field.value;
        }
        const auto member = [&](const char* name) {
            const auto it = task.find(name);
            // A missing member reads as null, so leaving it out and storing null give the same
            // signature.
            return it == task.end() ? Json() : *it;
        };
        const Json text = member("text");
        Json list = Json::array();
        list.push_back(text.is_string()
                           ? QString::fromStdString(text.get<std::string>()).trimmed().toStdString()
                           : std::string());
        list.push_back(member("status"));
        list.push_back(dateOnlyKey(parseDueDate(member("dueDate"))).toStdString());
        list.push_back(minuteKey(parseDueDate(member("reminderTime"))).toStdString());
        return QString::fromStdString(list.dump());
    }
    default:
        return field.value;
    }
}

QString ItemFormModel::contentSignature(const QString& name, const QList<VaultItemField>& fields)
{
    Json out = Json::object();
    out["name"] = name.toStdString();
    // Fields go in by list order, so moving a field changes the signature just as editing its key,
    // label, type or value does.
    Json list = Json::array();
    for (const VaultItemField& f : fields) {
        Json entry = Json::object();
        entry["key"] = f.key.toStdString();
        entry["label"] = f.label.toStdString();
        entry["type"] = toString(f.type).toStdString();
        entry["value"] = signatureValue(f).toStdString();
        list.push_back(std::move(entry));
    }
    out["fields"] = std::move(list);
    return QString::fromStdString(out.dump());
}

void ItemFormModel::reset(const QString& name, QList<VaultItemField> fields)
{
    m_name = name;
    m_fields = std::move(fields);
    m_typeChangedByUser = false;
    // Taken from the members because `fields` has been moved from by now.
    m_initialSignature = contentSignature(m_name, m_fields);
}

bool ItemFormModel::isDirty() const
{
    // Before the first reset() there is nothing to compare with, so the form counts as changed. A
    // type change by the user also counts until the next reset(), even if the type is set back,
    // whereas undoing a text edit makes the signatures match again.
    if (!m_initialSignature || m_typeChangedByUser) {
        return true;
    }
    return contentSignature(m_name, m_fields) != *m_initialSignature;
}

} // namespace quorvan
