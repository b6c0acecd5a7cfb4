#pragma once

#include "database/models/item_payload.h"
#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace quorvan {

class AuthService;
class ItemsRepository;

// Loads one item for the editor and saves what the form hands back. It keeps the payload
// members other than "fields" so that a save writes them back unchanged and in their order.
class EditItemViewModel : public QObject {
    Q_OBJECT
  public:
    // The fixed prefix of fields that stand for a task list's own task items.
    static constexpr const char* kAbsorbedPrefix = "absorbed_";

    // Starts loading at once when an item id is given.
    EditItemViewModel(ItemsRepository& items, AuthService& auth, std::optional<QString> itemId = std::nullopt,
                      QObject* parent = nullptr);
    ~EditItemViewModel() override;

    const std::optional<QString>& itemId() const { return m_itemId; }
    bool isLoading() const { return m_isLoading; }
    bool isSaving() const { return m_isSaving; }
    bool hasUnsavedChanges() const { return m_hasUnsavedChanges; }
    const std::optional<QList<VaultItemField>>& fields() const { return m_fields; }
    const std::optional<QString>& itemType() const { return m_itemType; }
    const std::optional<QString>& itemName() const { return m_itemName; }
    const OrderedJson& extraPayload() const { return m_extraPayload; }
    // Set when an existing item could not be opened (locked vault, unknown id, unreadable
    // payload); the editor then shows a notice instead of a form that would overwrite it.
    const std::exception_ptr& loadError() const { return m_loadError; }
    // The last save found the item deleted meanwhile and, being later, brought it back.
    bool lastSaveRestoredItem() const { return m_lastSaveRestoredItem; }
    // Completes when the first load (if any) has ended.
    QCoro::Task<void> loaded();

    // Never fails its caller; a failure is kept in loadError().
    QCoro::Task<void> loadData(bool silent = false);
    // Does nothing without a data key; otherwise saves or fails with the store's error.
    QCoro::Task<void> saveItem(QString name, QList<VaultItemField> fields, QString itemType);

    void reset();
    void markAsDirty();
    void markAsClean();

    // The bytes a save writes for these fields and members: a bare list, or an object of the
    // extra members followed by "fields" (always an object for a task list).
    static QByteArray payloadBytes(const QList<VaultItemField>& fields, const OrderedJson& extra,
                                   const QString& itemType);

  Q_SIGNALS:
    void changed();

  private:
    void setFlag(bool& flag, bool value);
    static void readPayload(const QByteArray& bytes, const QString& storedType, QList<VaultItemField>& fields,
                            OrderedJson& extra);

    ItemsRepository& m_items;
    AuthService& m_auth;
    std::optional<QString> m_itemId;
    bool m_isLoading = false;
    bool m_isSaving = false;
    bool m_hasUnsavedChanges = false;
    std::optional<QList<VaultItemField>> m_fields;
    std::optional<QString> m_itemType;
    std::optional<QString> m_itemName;
    OrderedJson m_extraPayload = OrderedJson::object();
    std::exception_ptr m_loadError;
    bool m_lastSaveRestoredItem = false;
    bool m_firstLoadRunning = false;
    TaskScope m_tasks{QStringLiteral("EditItemViewModel")};
};

} // namespace quorvan
