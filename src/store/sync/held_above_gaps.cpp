/*
 * Lets two devices find out that they hold the same operations in a range without listing them.
 * The puller calls describe, which gives the highest sequence and a digest for each origin it
 * holds beyond its entry; the answering side calls startAfter, which digests its own log over the
 * same range and raises the entry on a match. Both must work from the same vector, or the ranges
 * differ.
 */
#include "store/sync/held_above_gaps.h"

#include "database/db/sqlite_connection.h"
#include "foundation/crypto/openssl_util.h"

namespace quorvan::sync {

QString HeldAboveGaps::digest(db::Connection& c, const QString& origin, qint64 above, qint64 upTo)
{
    ossl::Sha256Stream stream;
    // The range leaves out `above` and takes in `upTo`. Order and line form are fixed because both
    // devices must hash the same bytes for the same rows.
    for (const db::QueryRow& r :
         c.query(QStringLiteral("SELECT sequence, op_id, op_type FROM change_log WHERE device_id = ? AND "
                                "sequence > ? AND sequence <= ? ORDER BY sequence ASC, op_id ASC"),
                 {origin, above, upTo})) {
        stream.add((QString::number(r.at(0).toInt()) + QLatin1Char(' ') + r.at(1).toText() +
                    QLatin1Char(' ') + r.at(2).toText() + QLatin1Char('\n'))
                       .toUtf8());
    }
    return stream.hex();
}

std::optional<Json> HeldAboveGaps::describe(db::Connection& c, const VersionVector& after)
{
    Json described = Json::object();
    // Origin by origin along the (device_id, sequence) index, as the selector walks them.
    std::optional<db::SqlValue> origin =
        c.queryValue(QStringLiteral("SELECT MIN(device_id) FROM change_log"));
    // MIN gives null for an empty log and past the last origin, which ends the walk.
    while (origin && !origin->isNull()) {
        const QString device = origin->toText();
        const qint64 entry = after.at(device);
        const qint64 highest =
            c.queryValue(QStringLiteral("SELECT MAX(sequence) FROM change_log WHERE device_id = ?"), {device})
                .value_or(db::SqlValue(qint64(0)))
                .toInt();
        if (highest > entry) {
            described[device.toStdString()] = {{"upTo", highest},
                                               {"digest", digest(c, device, entry, highest).toStdString()}};
        }
        origin = c.queryValue(QStringLiteral("SELECT MIN(device_id) FROM change_log WHERE device_id > ?"),
                              {device});
    }
    if (described.empty()) {
        return std::nullopt;
    }
    return described;
}

VersionVector HeldAboveGaps::startAfter(db::Connection& c, VersionVector after, const Json& described)
{
    if (!described.is_object()) {
        return after;
    }
    const VersionVector asked = after;
    for (auto it = described.begin(); it != described.end(); ++it) {
        const Json& held = it.value();
        if (!held.is_object()) {
            continue;
        }
        const auto upTo = held.find("upTo");
        const auto text = held.find("digest");
        if (upTo == held.end() || !upTo->is_number_integer() || text == held.end() || !text->is_string()) {
            continue;
        }
        const QString device = QString::fromStdString(it.key());
        const qint64 entry = asked.at(device);
        const qint64 highest = upTo->get<qint64>();
        if (highest <= entry) {
            continue;
        }
        // With entry 5 and the puller holding 7 and 8, upTo is 8. A peer holding just those two in
        // the range raises the entry to 8; one that also holds 6 gets another digest and stays at
        // 5.
        if (digest(c, device, entry, highest) == QString::fromStdString(text->get<std::string>())) {
            after.raise(device, highest);
        }
    }
    return after;
}

} // namespace quorvan::sync
