#pragma once

#include <QString>

namespace quorvan {

class AppLocalizations;
class ClipboardGuard;

// The notice after a copy: `copied`, then, on a line of its own, when the clipboard clears again
// while `clipboard` made the copy and clears it after a delay. A copy the guard did not make (no
// guard) or a guard set never to clear gives `copied` alone.
QString copyNotice(const AppLocalizations& l, const QString& copied, const ClipboardGuard* clipboard);

} // namespace quorvan
