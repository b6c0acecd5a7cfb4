/*
 * Declares lcSync so that several sources can log under one category.
 */
#pragma once

#include <QLoggingCategory>

namespace quorvan::sync {
Q_DECLARE_LOGGING_CATEGORY(lcSync)
}
