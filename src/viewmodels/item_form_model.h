#pragma once

#include "database/item_types/item_type_definitions.h"
#include "database/models/vault_item.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace quorvan {

// The model half of the item form: the working fields, their keys, and change tracking by a
// content signature that ignores what the editors cannot show (seconds, zones, task flags).
class ItemFormModel {
  public:
    using Json = nlohmann::ordered_json;
    using LabelFor = std::function<QString(const QString& fieldKey)>;

    // Fields of a new item from its type's template. Time fields become text fields; date-time
    // fields stay date-time fields so reminders can read them.
    static QList<VaultItemField> templateFields(const ItemTypeDefinition& definition,
                                                const LabelFor& labelFor,
                                                const QString& initialPassword = {});

    // `wanted` when no field uses it, else `wanted` with the first free "_2", "_3", ... suffix.
    static QString uniqueFieldKey(const QList<VaultItemField>& fields, const QString& wanted);
    // A key for a field added now: "field_" and the clock in milliseconds, kept unique.
    static QString newFieldKey(const QList<VaultItemField>& fields, qint64 nowMs, const QString& suffix = {});

    // A task value as an object: status normalised, "done" and "isCompleted" following it.
    static Json taskObject(const QString& value);
    static QString taskValue(Json task, const QString& text);

    static std::optional<QDateTime> parseDueDate(const Json& value);
    static QString dateOnlyKey(const std::optional<QDateTime>& instant);
    static QString minuteKey(const std::optional<QDateTime>& instant);
    static QString signatureValue(const VaultItemField& field);
    static QString contentSignature(const QString& name, const QList<VaultItemField>& fields);

    void reset(const QString& name, QList<VaultItemField> fields);
    const QList<VaultItemField>& fields() const { return m_fields; }
    QList<VaultItemField>& fields() { return m_fields; }
    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    void markTypeChangedByUser() { m_typeChangedByUser = true; }

    // True when what is shown differs from what was loaded (or the type of an existing item
    // was changed by the user).
    bool isDirty() const;

  private:
    QString m_name;
    QList<VaultItemField> m_fields;
    std::optional<QString> m_initialSignature;
    bool m_typeChangedByUser = false;
};

} // namespace quorvan
