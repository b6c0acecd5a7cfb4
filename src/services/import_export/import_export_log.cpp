/*
 * Defines the logging category that import messages are written to.
 */
#include "services/import_export/import_export_log.h"

namespace quorvan {

Q_LOGGING_CATEGORY(lcImportExport, "quorvan.import_export")

} // namespace quorvan
