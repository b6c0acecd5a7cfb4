/*
 * Turns the outcome of a sync, a share update or a pairing into one localised text for the user.
 * The functions keep no state and pick a text key from their arguments alone. A successful sync
 * result is handed on to the item-count wording, a failed one is matched against its flags in a
 * fixed order. A pairing error arrives as a captured exception and is rethrown to learn its type,
 * after which a PairingException is worded by its reason.
 */
#include "widgets/sync/sync_messages.h"

#include "foundation/l10n/app_localizations.h"
#include "services/sync/sync_result.h"
#include "viewmodels/error_messages.h"
#include "viewmodels/local_sync_backend.h"

namespace quorvan {

namespace key = l10n::key;

QString syncCompleteMessage(const AppLocalizations& l10n, int sent, int received)
{
    if (sent == 0 && received == 0) {
        return l10n.text(key::syncUpToDate);
    }
    if (sent > 0 && received == 0) {
        return l10n.format(key::syncCompleteSentOnly, sent);
    }
    // Sent-only has already returned, so 3 sent and 2 received gets the detailed text here, while
    // 0 sent and 2 received falls through to the last one.
    if (sent != 0) {
        return l10n.format(key::syncCompleteDetails, sent, received);
    }
    return l10n.format(key::syncCompleteReceivedOnly, received);
}

QString syncResultMessage(const AppLocalizations& l10n, const sync::SyncResult& result)
{
    if (result.success) {
        return syncCompleteMessage(l10n, result.pushed, result.pulled);
    }
    if (result.removedByPeer) {
        return l10n.text(key::syncNotAuthorized);
    }
    if (result.rePairRequired) {
        return l10n.text(key::syncKeysMismatch);
    }
    if (result.transient) {
        return l10n.text(key::cannotSync);
    }
    // Reached when no flag explains the failure; without a stored failure the default API error
    // text fills the detail.
    return l10n.format(key::syncFailedDetails,
                       result.failure ? userMessage(result.failure, l10n) : l10n.text(key::apiErrorDefault));
}

QString shareUpdateMessage(const AppLocalizations& l10n, int delivered, int total)
{
    if (total != 0) {
        return l10n.format(key::updateAllSharesResult, delivered, total);
    }
    return l10n.text(key::updateAllSharesNone);
}

} // namespace quorvan

namespace quorvan {

QString pairingFailureText(const AppLocalizations& l10n, const sync::PairingException& failure)
{
    using R = syncui::PairingFailureReason;
    const bool sharing = failure.isSharing();
    switch (failure.reason()) {
    case R::selfDevice:
        return l10n.text(sharing ? key::shareSelfDevice : key::pairSelfDevice);
    case R::unreachable:
        return l10n.text(sharing ? key::shareDeviceUnreachable : key::pairDeviceUnreachable);
    case R::wrongDevice:
        return l10n.text(sharing ? key::shareWrongDevice : key::pairWrongDevice);
    case R::sameUser:
        return l10n.text(key::shareSameUser);
    case R::differentUser:
        return l10n.text(key::pairDifferentUser);
    case R::alreadyConnected:
        return l10n.text(key::alreadyConnectedOtherGroup);
    case R::wouldDoubleBridge:
        // The exception may carry no device name, so a generic one takes its place in the
        // sentence.
        return l10n.format(key::wouldDoubleBridgeMessage,
                           failure.existingDeviceName().value_or(l10n.text(key::shareAnotherDeviceFallback)));
    case R::codeExpired:
        return l10n.text(key::pairingCodeExpired);
    case R::invalidCode:
        return l10n.text(key::invalidPairingCode);
    case R::wrongEnvironment:
        return l10n.text(key::pairWrongEnvironment);
    case R::notVerified:
        return l10n.text(key::pairNotVerified);
    case R::pairingBusy:
        return l10n.text(key::pairingBusy);
    }
    // The switch has no default: a reason without a case gets this general text.
    return l10n.text(key::pairingFailedMessage);
}

// error must hold an exception, because rethrowing a null exception_ptr is undefined behaviour.
QString pairingErrorText(const AppLocalizations& l10n, std::exception_ptr error, bool sharingDialog)
{
    try {
        std::rethrow_exception(error);
    } catch (const sync::PairingException& failure) {
        // Here the failure's own isSharing() decides the wording; sharingDialog counts only for
        // other exception types.
        return pairingFailureText(l10n, failure);
    } catch (...) {
        return l10n.text(sharingDialog ? key::shareDeviceUnreachable : key::pairingFailedMessage);
    }
}

} // namespace quorvan
