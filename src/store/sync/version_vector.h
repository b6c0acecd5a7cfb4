#pragma once

#include <QList>
#include <QMap>
#include <QString>

namespace quorvan::sync {

// Per origin device, the end of the contiguous run of that origin's sequences a device holds.
// A plain value: comparing, merging and the text form that travels inside JSON bodies.
// Missing origins count as 0.
class VersionVector {
  public:
    enum class Order { equal, before, after, concurrent };

    VersionVector() = default;
    explicit VersionVector(QMap<QString, qint64> entries) : m_entries(std::move(entries)) {}

    qint64 at(const QString& origin) const { return m_entries.value(origin, 0); }
    void set(const QString& origin, qint64 sequence) { m_entries.insert(origin, sequence); }
    // Raises the origin's entry to sequence when that is higher.
    void raise(const QString& origin, qint64 sequence);
    const QMap<QString, qint64>& entries() const { return m_entries; }
    bool isEmpty() const { return m_entries.isEmpty(); }

    // before: every entry of this is at most the other's and one is lower; concurrent: each
    // side is ahead somewhere.
    Order compare(const VersionVector& other) const;
    // Entry by entry the higher of the two.
    VersionVector merged(const VersionVector& other) const;

    // End of the unbroken run from the origin's first number, 1: sequences ascending, repeats
    // allowed; 0 for none or when 1 is missing. {1, 2, 2, 3, 5} gives 3, {5, 6, 7} gives 0.
    static qint64 contiguousEnd(const QList<qint64>& ascendingSequences);

    // Compact JSON text of an object from origin to integer; "{}" when empty.
    QString toText() const;
    // Empty or absent text, or JSON that is not an object, gives an empty vector; numbers are
    // truncated to integers and other values left out. Text that is not JSON throws SyncDataError.
    static VersionVector fromText(const QString& text);

    bool operator==(const VersionVector& o) const { return m_entries == o.m_entries; }

  private:
    QMap<QString, qint64> m_entries;
};

} // namespace quorvan::sync
