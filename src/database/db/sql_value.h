#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvan::db {

// One value bound to or read from SQLite: NULL, integer, real, text or bytes. Flags travel as
// integers 1 and 0.
class SqlValue {
  public:
    using Storage = std::variant<std::monostate, qint64, double, QString, QByteArray>;

    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    SqlValue(std::nullopt_t) {}
    SqlValue(int v) : m_value(qint64(v)) {}
    SqlValue(long v) : m_value(qint64(v)) {}
    SqlValue(long long v) : m_value(qint64(v)) {}
    SqlValue(bool v) : m_value(qint64(v ? 1 : 0)) {}
    SqlValue(double v) : m_value(v) {}
    SqlValue(QString v) : m_value(std::move(v)) {}
    SqlValue(const char* v) : m_value(QString::fromUtf8(v)) {}
    SqlValue(QByteArray v) : m_value(std::move(v)) {}
    template <class T> SqlValue(const std::optional<T>& v) : SqlValue(v ? SqlValue(*v) : SqlValue()) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(m_value); }
    bool isInteger() const { return std::holds_alternative<qint64>(m_value); }
    bool isText() const { return std::holds_alternative<QString>(m_value); }
    bool isBytes() const { return std::holds_alternative<QByteArray>(m_value); }

    // Conversions follow SQLite's own: NULL reads as 0 / empty, text of digits as a number.
    qint64 toInt() const;
    double toDouble() const;
    bool toBool() const { return toInt() != 0; }
    QString toText() const;
    QByteArray toBytes() const;

    const Storage& storage() const { return m_value; }
    bool operator==(const SqlValue&) const = default;

  private:
    Storage m_value;
};

using SqlArgs = std::vector<SqlValue>;

// A column's value of an insert or update: (SQL column name, value), in declaration order.
using ColumnValues = std::vector<std::pair<QString, SqlValue>>;

// Present-or-absent holder of a Companion field. `{}` is absent; a nullable field's present
// value may be `std::nullopt`, which writes SQL NULL.
template <class T> class Value {
  public:
    Value() = default;
    template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Value> && std::is_constructible_v<T, U&&>) Value(U&& v)
        : m_value(std::in_place, std::forward<U>(v))
    {
    }

    static Value absent() { return Value(); }
    bool present() const { return m_value.has_value(); }
    const T& value() const { return *m_value; }
    // The present value, or `fallback` when absent.
    T valueOr(T fallback) const { return m_value ? *m_value : std::move(fallback); }

    bool operator==(const Value&) const = default;

  private:
    std::optional<T> m_value;
};

template <class T> using Nullable = std::optional<T>;

} // namespace quorvan::db
