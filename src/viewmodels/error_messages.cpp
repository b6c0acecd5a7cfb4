/*
 * Turns a caught failure into one localized text by testing its dynamic type against a chain of
 * casts in which the first match wins. API failures are first offered to their own localizer,
 * while CSV detection and unsupported KDBX features get their texts from the two helpers, which
 * look at the reason inside the exception. A failure that matches nothing ends in the general
 * default text. Because dynamic_cast also matches derived types, a specific type has to stand
 * above its base in the chain. The exception_ptr overload unpacks its failure and enters the same
 * chain.
 */
#include "viewmodels/error_messages.h"

#include "account_api/services/api_exception.h"
#include "database/db/database_exception.h"
#include "database/models/item_store_error.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/backup/auto_backup_manager.h"
#include "services/backup/backup_errors.h"
#include "services/import_export/import_export_error.h"
#include "services/import_export/kdbx/kdbx_errors.h"
#include "services/sync/sync_engine.h"
#include "services/sync/sync_package.h"
#include "services/sync/sync_transport.h"

namespace quorvan {

namespace {

std::string_view csvDetectionKey(CsvDetectionException::Reason reason)
{
    using R = CsvDetectionException::Reason;
    // There is no default label, so a compiler can warn about a reason without a case. Such a
    // value would leave the switch and be reported as an unreadable file.
    switch (reason) {
    case R::empty:
        return l10n::key::csvFileEmpty;
    case R::notText:
        return l10n::key::csvFileNotText;
    case R::tooLarge:
        return l10n::key::importFileTooLarge;
    case R::zipUnreadable:
        return l10n::key::csvZipUnreadable;
    case R::zipHasNoCsv:
        return l10n::key::csvZipHasNoCsv;
    case R::noRows:
        return l10n::key::csvNoRows;
    }
    return l10n::key::importFileNotReadable;
}

// What a KDBX database uses that this reader does not, in the user's language; the technical
// name (a cipher, a version) stays as it is.
QString kdbxUnsupportedMessage(const KdbxUnsupportedException& error, const AppLocalizations& l)
{
    using F = KdbxUnsupportedException::Feature;
    std::string_view feature;
    switch (error.feature()) {
    // This case and the next return a complete sentence, as they have no technical name to insert;
    // the other cases pick a fragment for the shared sentence below.
    case F::tooDemanding:
        return l.text(l10n::key::kdbxTooDemanding);
    case F::tooManyEntries:
        return l.text(l10n::key::importFileTooLarge);
    case F::cipher:
        feature = l10n::key::kdbxFeatureCipher;
        break;
    case F::keyDerivation:
        feature = l10n::key::kdbxFeatureKeyDerivation;
        break;
    case F::compression:
        feature = l10n::key::kdbxFeatureCompression;
        break;
    case F::formatVersion:
        feature = l10n::key::kdbxFeatureFormatVersion;
        break;
    }
    // Formatted in two steps: the feature's fragment takes the technical name, and the result is
    // placed in the outer sentence. A new Feature value needs its own case above, since feature
    // starts out empty.
    return l.format(l10n::key::kdbxUnsupported, l.format(feature, error.name()));
}

} // namespace

QString userMessage(const std::exception& error, const AppLocalizations& l)
{
    if (const auto* api = dynamic_cast<const ApiException*>(&error)) {
        // The localizer asks with a QString while the catalogue takes a UTF-8 view. The view
        // points into k, so k has to live until the lookup is done. A key the catalogue lacks is
        // answered with an empty string.
        const QString text = ApiExceptionLocalization::getLocalizedMessage(*api, [&l](const QString& key) {
            const QByteArray k = key.toUtf8();
            const std::string_view view(k.constData(), size_t(k.size()));
            return l.hasKey(view) ? l.text(view) : QString();
        });
        // Without a text of its own, an API failure goes on through the checks below and may end
        // at the default.
        if (!text.isEmpty()) {
            return text;
        }
    }
    // Kept as a pointer because the type alone does not decide: a database failure counts as a
    // full disk when isDiskFull says so, and otherwise falls through to the later checks.
    const auto* database = dynamic_cast<const db::DatabaseException*>(&error);
    // Stands ahead of the general backup and import checks, so a full disk gets its own text even
    // where its type would also match one of those.
    if (dynamic_cast<const CryptoDiskFullError*>(&error) ||
        dynamic_cast<const ImportExportDiskFullError*>(&error) ||
        dynamic_cast<const BackupDiskFullError*>(&error) || (database && database->isDiskFull())) {
        return l.text(l10n::key::diskFull);
    }
    if (dynamic_cast<const VaultLockedException*>(&error) || dynamic_cast<const KeyDestroyedError*>(&error)) {
        return l.text(l10n::key::dataKeyNotAvailable);
    }
    if (dynamic_cast<const BackupNotAuthenticated*>(&error) ||
        dynamic_cast<const BackupOwnerKeyMissing*>(&error) ||
        dynamic_cast<const BackupAuthRequiredException*>(&error)) {
        return l.text(l10n::key::dataKeyNotAvailable);
    }
    if (dynamic_cast<const BackupFromNewerVersionException*>(&error)) {
        return l.text(l10n::key::backupFromNewerVersion);
    }
    if (dynamic_cast<const BackupAccountMismatch*>(&error)) {
        return l.text(l10n::key::backupBelongsToAnotherUser);
    }
    if (dynamic_cast<const BackupKeptException*>(&error)) {
        return l.text(l10n::key::backupKeptCannotDelete);
    }
    if (dynamic_cast<const AutoBackupBusyException*>(&error)) {
        return l.text(l10n::key::backupBusyTryAgain);
    }
    if (dynamic_cast<const BackupBlobsMissingException*>(&error)) {
        return l.text(l10n::key::backupFilesFolderMissingRestoreFromFolder);
    }
    if (dynamic_cast<const CloudFilesNotDownloadedException*>(&error)) {
        return l.text(l10n::key::autoBackupNotDownloaded);
    }
    if (dynamic_cast<const BackupVerificationException*>(&error)) {
        return l.text(l10n::key::filesIntegrityError);
    }
    // The general storage failure of backups; the more specific backup checks have to stay above
    // it, or it could answer for them.
    if (dynamic_cast<const BackupStorageError*>(&error)) {
        return l.text(l10n::key::autoBackupFailedToast);
    }
    if (dynamic_cast<const FileIntegrityException*>(&error)) {
        return l.text(l10n::key::filesIntegrityError);
    }
    if (const auto* csv = dynamic_cast<const CsvDetectionException*>(&error)) {
        return l.text(csvDetectionKey(csv->reason()));
    }
    if (const auto* kdbx = dynamic_cast<const KdbxUnsupportedException*>(&error)) {
        return kdbxUnsupportedMessage(*kdbx, l);
    }
    if (dynamic_cast<const ImportFormatError*>(&error)) {
        return l.text(l10n::key::importFileNotReadable);
    }
    if (dynamic_cast<const ZipMemberTooLargeError*>(&error)) {
        return l.text(l10n::key::attachmentTooLarge);
    }
    if (dynamic_cast<const ImportFileReadError*>(&error)) {
        return l.text(l10n::key::failedToReadFile);
    }
    // The general import and export failure, placed after the specific ones for the same reason.
    if (dynamic_cast<const ImportExportError*>(&error)) {
        return l.text(l10n::key::importExportFileError);
    }
    if (dynamic_cast<const sync::SyncTransportError*>(&error)) {
        return l.text(l10n::key::cannotSync);
    }
    if (dynamic_cast<const sync::SyncHttpError*>(&error)) {
        return l.text(l10n::key::syncRefusedByPeer);
    }
    if (dynamic_cast<const sync::SyncFormatError*>(&error) ||
        dynamic_cast<const sync::PackageAuthException*>(&error)) {
        return l.text(l10n::key::syncAnswerUnreadable);
    }
    if (dynamic_cast<const sync::SyncNotReadyError*>(&error)) {
        return l.text(l10n::key::syncNotReady);
    }
    if (dynamic_cast<const ReceivedReadOnlyItemError*>(&error)) {
        return l.text(l10n::key::viewOnly);
    }
    if (dynamic_cast<const NoTaskListError*>(&error)) {
        return l.text(l10n::key::noTaskListToAddTo);
    }
    if (dynamic_cast<const ItemDeletedError*>(&error)) {
        return l.text(l10n::key::itemDeletedBeforeSave);
    }
    if (dynamic_cast<const ItemNotFoundError*>(&error)) {
        return l.text(l10n::key::itemNotFound);
    }
    // What is left of the item store's failures once the read-only, task list, deleted and
    // not-found cases above have been told apart.
    if (dynamic_cast<const ItemStoreError*>(&error)) {
        return l.text(l10n::key::itemUndecryptableTitle);
    }
    return l.text(l10n::key::apiErrorDefault);
}

QString wrongPasswordMessage(const AppLocalizations& l)
{
    return l.text(l10n::key::incorrectPassword);
}

QString userMessage(const std::exception_ptr& error, const AppLocalizations& l)
{
    try {
        // Passing a null exception_ptr to rethrow_exception is undefined, so null skips the throw
        // and gets the default text.
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return userMessage(e, l);
    } catch (...) {
    }
    // Reached by a null pointer and by thrown values that do not derive from std::exception.
    return l.text(l10n::key::apiErrorDefault);
}

} // namespace quorvan
