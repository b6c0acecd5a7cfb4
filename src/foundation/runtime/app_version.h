#pragma once

#include <QString>

namespace quorvan {

// The application's version, as the build names it (the project version). main() hands it to
// QCoreApplication as well; whatever shows, stores or announces the version reads it here.
QString appVersionText();

} // namespace quorvan
