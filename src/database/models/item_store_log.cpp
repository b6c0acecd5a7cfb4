/*
 * Defines the "quorvan.items" logging category behind lcItemStore.
 */
#include "database/models/item_store_log.h"

namespace quorvan {

Q_LOGGING_CATEGORY(lcItemStore, "quorvan.items")

} // namespace quorvan
