#include "viewmodels/error_messages.h"

#include "account_api/services/api_exception.h"
#include "database/models/item_store_error.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/backup/backup_errors.h"
#include "services/import_export/import_export_error.h"

namespace quorvan {

QString userMessage(const std::exception& error, const AppLocalizations& l)
{
    if (const auto* api = dynamic_cast<const ApiException*>(&error)) {
        const QString text = ApiExceptionLocalization::getLocalizedMessage(*api, [&l](const QString& key) {
            const QByteArray k = key.toUtf8();
            const std::string_view view(k.constData(), size_t(k.size()));
            return l.hasKey(view) ? l.text(view) : QString();
        });
        if (!text.isEmpty()) {
            return text;
        }
    }
    if (dynamic_cast<const CryptoDiskFullError*>(&error) ||
        dynamic_cast<const ImportExportDiskFullError*>(&error)) {
        return l.text(l10n::key::diskFull);
    }
    if (dynamic_cast<const VaultLockedException*>(&error) || dynamic_cast<const KeyDestroyedError*>(&error)) {
        return l.text(l10n::key::dataKeyNotAvailable);
    }
    if (dynamic_cast<const BackupNotAuthenticated*>(&error)) {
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
    if (dynamic_cast<const BackupBlobsMissingException*>(&error)) {
        return l.text(l10n::key::backupFilesFolderMissingRestoreFromFolder);
    }
    if (dynamic_cast<const CloudFilesNotDownloadedException*>(&error)) {
        return l.text(l10n::key::autoBackupNotDownloaded);
    }
    if (dynamic_cast<const BackupVerificationException*>(&error)) {
        return l.text(l10n::key::filesIntegrityError);
    }
    if (dynamic_cast<const BackupStorageError*>(&error)) {
        return l.text(l10n::key::autoBackupFailedToast);
    }
    if (dynamic_cast<const FileIntegrityException*>(&error)) {
        return l.text(l10n::key::filesIntegrityError);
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
    if (dynamic_cast<const ItemStoreError*>(&error)) {
        return l.text(l10n::key::itemUndecryptableTitle);
    }
    return l.text(l10n::key::apiErrorDefault);
}

QString userMessage(const std::exception_ptr& error, const AppLocalizations& l)
{
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return userMessage(e, l);
    } catch (...) {
    }
    return l.text(l10n::key::apiErrorDefault);
}

} // namespace quorvan
