#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace quorvan {

// The typed name-value list in which a database keeps its key derivation parameters. Insertion
// order is kept; a later entry of the same name replaces the earlier value in place.
class KdbxVariantDictionary {
  public:
    using Value = std::variant<qint64, bool, QString, QByteArray>;

    static KdbxVariantDictionary parse(const QByteArray& bytes);

    void set(const QString& name, Value value);
    // The value when it is an integer (of any stored width), else nothing.
    std::optional<qint64> integer(const QString& name) const;
    // The value when it is a byte string, else nothing.
    std::optional<QByteArray> bytes(const QString& name) const;
    bool isEmpty() const { return m_entries.isEmpty(); }

  private:
    const Value* find(const QString& name) const;
    QList<std::pair<QString, Value>> m_entries;
};

} // namespace quorvan
