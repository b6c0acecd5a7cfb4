#pragma once

#include <QString>

#include <exception>

namespace quorvan {

class AppLocalizations;

namespace sync {
struct SyncResult;
}

// The message after a successful sync that sent and received the given numbers of items.
QString syncCompleteMessage(const AppLocalizations& l10n, int sent, int received);

// The message after a user-started sync with one device; the first matching outcome wins, and a
// device that dropped this pairing is told so even when its keys are also out of step.
QString syncResultMessage(const AppLocalizations& l10n, const sync::SyncResult& result);

// The message after a share sync with a person (or all people).
QString shareUpdateMessage(const AppLocalizations& l10n, int delivered, int total);

} // namespace quorvan

namespace quorvan {

namespace sync {
class PairingException;
}

// The text a pairing dialog shows for a failure: by the reason of a PairingFailure (some reasons
// read differently for a sharing pairing); for any other failure the unreachable text of sharing
// when the dialog pairs for sharing, else the general one.
QString pairingFailureText(const AppLocalizations& l10n, const sync::PairingException& failure);
QString pairingErrorText(const AppLocalizations& l10n, std::exception_ptr error, bool sharingDialog);

} // namespace quorvan
