/*
 * Declares the shared logging category for sources that write to it.
 */
#pragma once

#include <QLoggingCategory>

namespace quorvan {

Q_DECLARE_LOGGING_CATEGORY(lcImportExport)

} // namespace quorvan
