/*
 * Compares, merges and serialises counters that say how far each origin's operations are held.
 * compare and merged take in the origins of both sides, reading one missing on either side as 0
 * through at(). contiguousEnd computes the kind of number an entry stands for, and toText and
 * fromText carry the map as JSON.
 */
#include "store/sync/version_vector.h"

#include "foundation/utils/json_input.h"
#include "store/sync/sync_data_error.h"

#include <QSet>

#include <cmath>

namespace quorvan::sync {

// An entry can only grow here; 0 or less for an unknown origin adds nothing, since at() already
// reads 0.
void VersionVector::raise(const QString& origin, qint64 sequence)
{
    if (sequence > at(origin)) {
        m_entries.insert(origin, sequence);
    }
}

VersionVector::Order VersionVector::compare(const VersionVector& other) const
{
    bool ahead = false;
    bool behind = false;
    QSet<QString> origins(m_entries.keyBegin(), m_entries.keyEnd());
    for (auto it = other.m_entries.keyBegin(); it != other.m_entries.keyEnd(); ++it) {
        origins.insert(*it);
    }
    // Both key sets are needed: {a: 3} against {b: 1} is ahead at a and behind at b, hence
    // concurrent, which walking one side alone would miss.
    for (const QString& origin : origins) {
        const qint64 mine = at(origin);
        const qint64 theirs = other.at(origin);
        ahead = ahead || mine > theirs;
        behind = behind || mine < theirs;
    }
    if (ahead && behind) {
        return Order::concurrent;
    }
    // An explicit 0 counts as equal to a missing origin here, though operator== tells the two
    // apart.
    return ahead ? Order::after : behind ? Order::before : Order::equal;
}

VersionVector VersionVector::merged(const VersionVector& other) const
{
    VersionVector out = *this;
    for (auto it = other.m_entries.cbegin(); it != other.m_entries.cend(); ++it) {
        out.raise(it.key(), it.value());
    }
    return out;
}

qint64 VersionVector::contiguousEnd(const QList<qint64>& ascendingSequences)
{
    // Every origin numbers its operations from 1. A run that starts higher is held above a gap:
    // the numbers below it are still to come (from the origin's other devices, or as vacant ones),
    // and counting them as held would keep them from ever being asked for.
    qint64 end = 0;
    for (const qint64 s : ascendingSequences) {
        // A repeat matches neither branch and is passed over. Stopping at the first gap relies on
        // ascending input: {1, 3, 2} would give 1.
        if (s == end + 1) {
            end = s;
        } else if (s > end + 1) {
            break;
        }
    }
    return end;
}

QString VersionVector::toText() const
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // QMap iterates in key order and ordered_json keeps it, so equal vectors give the same text.
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        j[it.key().toStdString()] = it.value();
    }
    return QString::fromStdString(j.dump());
}

VersionVector VersionVector::fromText(const QString& text)
{
    VersionVector out;
    if (text.isEmpty()) {
        return out;
    }
    const auto json = parseJsonInput<nlohmann::json>(text.toUtf8());
    if (json.is_discarded()) {
        throw SyncDataError(QStringLiteral("version vector is not valid JSON"));
    }
    if (!json.is_object()) {
        return out;
    }
    for (const auto& [key, value] : json.items()) {
        if (!value.is_number()) {
            continue;
        }
        // 7.9 becomes 7.0 and is stored as 7; where jsonInt64 gives no value the origin is left
        // out and so counts as 0.
        const double d = value.is_number_float() ? std::trunc(value.get<double>()) : 0.0;
        std::optional<std::int64_t> n =
            value.is_number_float() ? jsonInt64(nlohmann::json(d)) : jsonInt64(value);
        if (n) {
            out.m_entries.insert(QString::fromStdString(key), *n);
        }
    }
    return out;
}

} // namespace quorvan::sync
