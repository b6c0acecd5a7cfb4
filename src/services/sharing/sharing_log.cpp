#include "services/sharing/sharing_log.h"

Q_LOGGING_CATEGORY(lcSharing, "quorvan.sharing")
