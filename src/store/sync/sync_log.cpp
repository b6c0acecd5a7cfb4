/*
 * Defines the logging category whose messages are filtered as quorvan.sync.
 */
#include "store/sync/sync_log.h"

namespace quorvan::sync {
Q_LOGGING_CATEGORY(lcSync, "quorvan.sync")
}
