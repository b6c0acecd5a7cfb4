#pragma once

#include <QLoggingCategory>

// Diagnostics of sharing, debug output only. Lines name contacts by device id; they never carry
// an e-mail address, a user id hash, a key or item content.
Q_DECLARE_LOGGING_CATEGORY(lcSharing)
