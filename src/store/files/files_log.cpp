/*
 * Defines the logging category that the attachment file code writes to.
 */
#include "store/files/files_log.h"

namespace quorvan {

Q_LOGGING_CATEGORY(lcFiles, "quorvan.files")

} // namespace quorvan
