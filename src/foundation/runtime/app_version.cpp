#include "foundation/runtime/app_version.h"

#include <QCoreApplication>

namespace quorvan {

QString appVersionText()
{
    // A program that did not set it (a test, a tool) still has the build's version.
    const QString set = QCoreApplication::applicationVersion();
    return set.isEmpty() ? QStringLiteral(QUORVAN_VERSION) : set;
}

} // namespace quorvan
