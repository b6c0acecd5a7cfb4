#pragma once

#include "database/models/share_direction.h"
#include "database/models/vault_item.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"
#include "store/repositories/items_repository.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvan {

class AppLocalizations;

// How the item list and grid look; the settings view model feeds it.
struct ItemViewSettings {
    bool gridView = false;
    int gridFieldCount = 1; // 0 turns field lines (and decryption) off
    QString borderStyle = QStringLiteral("rounded");
    double borderRadius = 8;
    double textScale = 1.0;

    bool operator==(const ItemViewSettings&) const = default;

    double cornerRadius() const { return borderStyle == QLatin1String("flat") ? 0.0 : borderRadius; }
};

struct FieldLine {
    QString label; // the label to show on a tile
    QString value; // the written value
    bool operator==(const FieldLine&) const = default;
};

// The first `count` non-empty fields of a decrypted payload, written for a tile or card.
QList<FieldLine> itemFieldLines(const QByteArray& payload, const QString& itemType, int count,
                                const AppLocalizations& l10n);
// One field value as tiles and cards write it.
QString writeFieldValue(const QString& value, FieldType type, const AppLocalizations& l10n);
// "✓ 3  ○ 2  Total: 5"
QString taskProgressLine(const TaskListStats& stats, const AppLocalizations& l10n);

// One row of the items list or grid.
struct ItemRow {
    VaultItem item;
    std::optional<TaskListStats> taskStats;
    bool shared = false;
    std::optional<ShareDirection> direction;
    std::optional<QString> originDevice;
};

// The rows of the items list and grid. Field lines are opened lazily: only rows that are
// painted ask for their payload, once per item version, and the result is kept per version.
class ItemListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    // Opens one item's payload; throws when it cannot (no key, foreign row).
    using PayloadOpener = std::function<QCoro::Task<QByteArray>(VaultItem)>;

    explicit ItemListModel(PayloadOpener opener, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void setRows(QList<ItemRow> rows);
    const ItemRow& row(int index) const { return m_rows[index]; }
    int indexOf(const QString& itemId) const { return m_indexById.value(itemId, -1); }

    void setSelection(QSet<QString> selectedIds, bool selectionMode, std::optional<QString> detailId,
                      bool highlightDetail);
    bool isChecked(const QString& id) const { return m_checked.contains(id); }
    bool selectionMode() const { return m_selectionMode; }
    bool isDetailHighlighted(const QString& id) const { return m_highlightDetail && m_detailId == id; }

    // Rows offer an unlink control (linked items of a detail view).
    void setUnlinkable(bool unlinkable) { m_unlinkable = unlinkable; }
    bool unlinkable() const { return m_unlinkable; }

    void setSettings(const ItemViewSettings& settings);
    const ItemViewSettings& settings() const { return m_settings; }

    // Field lines of a row: none while loading (and a load is started), or the lines.
    std::optional<QList<FieldLine>> fieldLines(int row) const;
    bool isLoadingFields(int row) const;
    // Number of payloads opened so far (for tests and the benchmark).
    int payloadsOpened() const { return m_opened; }

  private:
    struct Cached {
        qint64 version = 0;
        qint64 lastModified = 0;
        bool loading = false;
        bool failed = false;
        QList<FieldLine> lines;
    };
    void startLoad(const VaultItem& item) const;

    PayloadOpener m_opener;
    QList<ItemRow> m_rows;
    QHash<QString, int> m_indexById;
    QSet<QString> m_checked;
    bool m_selectionMode = false;
    std::optional<QString> m_detailId;
    bool m_highlightDetail = true;
    bool m_unlinkable = false;
    ItemViewSettings m_settings;
    mutable QHash<QString, Cached> m_cache;
    mutable int m_opened = 0;
    mutable quint64 m_generation = 0;
    mutable TaskScope m_tasks{QStringLiteral("ItemListModel")};
};

} // namespace quorvan
