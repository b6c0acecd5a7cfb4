#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace quorvan {

// What a field of an imported entry holds; every kind but `custom` has its fixed key and label.
enum class KdbxFieldKind : quint8 { website, username, password, otp, notes, custom };

struct KdbxField {
    KdbxFieldKind kind = KdbxFieldKind::custom;
    // The entry's own name of a custom field; empty for the other kinds.
    QString label;
    QString value;

    bool operator==(const KdbxField&) const = default;
};

// One live entry as it will be imported: its name and its non-empty fields in import order.
struct KdbxEntry {
    QString name;
    QList<KdbxField> fields;

    bool operator==(const KdbxEntry&) const = default;
};

// The entries of a database, packed: each entry's texts are stored back to back as UTF-8 in a
// few large blocks, so a big database takes little more memory than its text. Copies share the
// blocks; the last one wipes them.
class KdbxEntryList {
  public:
    qsizetype size() const { return m_storage ? qsizetype(m_storage->refs.size()) : 0; }
    bool isEmpty() const { return size() == 0; }
    // Decodes entry i.
    KdbxEntry at(qsizetype i) const;

    void append(const KdbxEntry& entry);
    // Reserves a place to be filled later (or never: an empty place is left out by keep()).
    void appendPlaceholder();
    void fill(qsizetype i, const KdbxEntry& entry);
    bool isPlaceholder(qsizetype i) const;
    // Keeps the entries at `indices`, in that order.
    void keep(const std::vector<qsizetype>& indices);

  private:
    struct Storage {
        Storage() = default;
        Storage(const Storage&) = default;
        ~Storage();
        QList<QByteArray> blocks;
        qsizetype used = 0; // bytes used in the last shared block
        std::vector<quint32> refs;
    };
    Storage& writable();
    quint32 store(const KdbxEntry& entry);

    std::shared_ptr<Storage> m_storage;
};

} // namespace quorvan
