#include "database/models/own_sequence.h"

#include "database/db/tables.h"
#include "database/models/setting_keys.h"

#include <algorithm>

namespace quorvan {

qint64 highestOwnSequence(db::Connection& c, const QString& ownDeviceId)
{
    // Table objects only describe their statements: the ones given a connection need no database.
    const auto newest = db::ChangeLogTable(nullptr).newestOf(c, ownDeviceId);
    const qint64 counted = db::AppSettingsTable(nullptr)
                               .read(c, setting::syncHighestOwnSequence.name())
                               .value_or(QString())
                               .toLongLong();
    return std::max({newest ? newest->sequence : qint64(0),
                     db::VersionVectorsTable(nullptr).entry(c, ownDeviceId), counted});
}

} // namespace quorvan
