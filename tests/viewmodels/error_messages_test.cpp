/*
 * Checks that userMessage turns a failure, held as an exception_ptr, into catalogue text and keeps
 * the exception's own wording off the screen. A table of ErrorCase rows feeds one parameterized
 * test: it builds the row's exception, rethrows it to learn its diagnostic, then compares the
 * English and German messages with the row's catalogue key. A separate test covers unsupported
 * KeePass features, whose message is composed from two catalogue entries and a technical name. The
 * exception's type decides the text in many rows, but for some types a reason or a system error
 * inside it does.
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
#include "services/import_export/kdbx/kdbx_protected_stream.h"
#include "services/import_export/kdbx/kdbx_variant_dictionary.h"
#include "services/sync/sync_engine.h"
#include "services/sync/sync_package.h"
#include "services/sync/sync_transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>

namespace quorvan {
namespace {

// The name becomes the last part of the gtest test name, so it must be unique in the table and
// hold only letters, digits and underscores.
struct ErrorCase {
    const char* name;
    // A factory instead of a finished exception_ptr: the exception is then created in the body of
    // the test that uses it, not while the suite is being registered.
    std::function<std::exception_ptr()> make;
    // Only a view, so it has to point at text that outlives the table, as the l10n::key constants
    // do.
    std::string_view expectedKey;
};

class ErrorMessagesTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorMessagesTest, EachFailureTypeGetsItsLocalizedTextAndNeverItsDiagnostic)
{
    // A new row in the table needs nothing here as long as its key has a German text that differs
    // from the English one, which the last part of this test demands.
    const std::exception_ptr error = GetParam().make();
    std::string diagnostic;
    // An exception_ptr cannot be inspected directly; rethrowing is the way to reach what(). The
    // catch-all takes values that are not std::exception, such as the int 42 of the NotAnException
    // row, and leaves the diagnostic empty for them.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        diagnostic = e.what();
    } catch (...) {
    }
    // German as well as English: the text comes from the language's catalogue, not the failure.
    for (const AppLocalizations& l :
         {AppLocalizations::english(), AppLocalizations::forLanguage(QStringLiteral("de"))}) {
        const QString shown = userMessage(error, l);
        // The expected text is looked up by key and not spelled out, so rewording the catalogue
        // does not break the table, while mapping a failure to the wrong key does.
        EXPECT_EQ(shown, l.text(GetParam().expectedKey));
        // Several rows plant this path in their diagnostic as a marker, for example "disk I/O at
        // /home/user/db". Seeing it on screen means that part of the diagnostic was passed
        // through.
        EXPECT_FALSE(shown.contains(QStringLiteral("/home/user"))) << shown.toStdString();
        // Catches a class name that ends up in the message.
        EXPECT_FALSE(shown.contains(QStringLiteral("Exception"))) << shown.toStdString();
    }
    // Where the English text happens to read like the diagnostic, the German one still shows
    // that the diagnostic never reaches the screen.
    const QString german = userMessage(error, AppLocalizations::forLanguage(QStringLiteral("de")));
    // Fails when a key has no German entry of its own and the English text is shown in its place.
    EXPECT_NE(german, userMessage(error, AppLocalizations::english()));
    // QString::contains answers true for an empty string, so without this guard a failure that has
    // no diagnostic would always fail the check.
    if (!diagnostic.empty()) {
        EXPECT_FALSE(german.contains(QString::fromStdString(diagnostic))) << german.toStdString();
    }
}

// Each row pairs one way to fail with the key its message must come from. Failures the user can do
// nothing specific about share apiErrorDefault: a plain QuorvanError, a foreign std::runtime_error
// and even a thrown int. Where two rows expect the same key, that is part of the contract, as with
// syncAnswerUnreadable for both malformed and badly signed answers.
INSTANTIATE_TEST_SUITE_P(
    Types, ErrorMessagesTest,
    ::testing::Values(
        ErrorCase{"Network", [] { return std::make_exception_ptr(ApiException::networkError()); },
                  l10n::key::apiErrorNetwork},
        ErrorCase{"VaultLocked", [] { return std::make_exception_ptr(VaultLockedException()); },
                  l10n::key::dataKeyNotAvailable},
        ErrorCase{
            "FileIntegrity",
            [] { return std::make_exception_ptr(FileIntegrityException(QStringLiteral("tag mismatch"))); },
            l10n::key::filesIntegrityError},
        ErrorCase{
            "Database",
            [] { return std::make_exception_ptr(QuorvanError(QStringLiteral("disk I/O at /home/user/db"))); },
            l10n::key::apiErrorDefault},
        ErrorCase{"Foreign",
                  [] { return std::make_exception_ptr(std::runtime_error("open /home/user/x failed")); },
                  l10n::key::apiErrorDefault},
        // A full disk reads the same wherever the write failed: the database (as SQLite says it,
        // or only through the system's error), a backup archive or blob, an attachment.
        ErrorCase{"DatabaseFull",
                  [] {
                      return std::make_exception_ptr(db::DatabaseException(
                          QStringLiteral("Database db.sqlite: cannot step: database or disk is full"), 13));
                  },
                  l10n::key::diskFull},
        ErrorCase{"DatabaseIndexCannotGrow",
                  [] {
                      // The text speaks only of an I/O error and is the same as in the
                      // DatabaseOtherFailure row. ENOSPC, passed as the system's error, is what
                      // reveals the full disk here, so a mapping that looks at the message alone
                      // would miss it.
                      return std::make_exception_ptr(db::DatabaseException(
                          QStringLiteral("Database db.sqlite: cannot step: disk I/O error"), 4874, ENOSPC));
                  },
                  l10n::key::diskFull},
        ErrorCase{"DatabaseOtherFailure",
                  [] {
                      // The counterpart of the row above: a system error is present, but EIO does
                      // not mean a full disk, so the general text must remain.
                      return std::make_exception_ptr(db::DatabaseException(
                          QStringLiteral("Database db.sqlite: cannot step: disk I/O error"), 10, EIO));
                  },
                  l10n::key::apiErrorDefault},
        ErrorCase{"BackupFull",
                  [] {
                      // The path is handed over as a separate argument and must stay out of the
                      // message just like one inside the text.
                      return std::make_exception_ptr(BackupDiskFullError(
                          QStringLiteral("Cannot write backup archive"), QStringLiteral("/home/user/b.zip")));
                  },
                  l10n::key::diskFull},
        ErrorCase{"AttachmentFull",
                  [] {
                      return std::make_exception_ptr(
                          CryptoDiskFullError(QStringLiteral("Cannot write /home/user/x: the disk is full")));
                  },
                  l10n::key::diskFull},
        ErrorCase{"ItemMissing",
                  [] { return std::make_exception_ptr(ItemNotFoundError(QStringLiteral("no row x"))); },
                  l10n::key::itemNotFound},
        ErrorCase{
            "ItemUnreadable",
            [] { return std::make_exception_ptr(ItemStoreError(QStringLiteral("payload at /home/user"))); },
            l10n::key::itemUndecryptableTitle},
        ErrorCase{
            "NoTaskList",
            [] { return std::make_exception_ptr(NoTaskListError(QStringLiteral("NO_LISTS_AVAILABLE"))); },
            l10n::key::noTaskListToAddTo},
        ErrorCase{
            "TaskReceivedReadOnly",
            [] { return std::make_exception_ptr(ReceivedReadOnlyItemError(QStringLiteral("read-only"))); },
            l10n::key::viewOnly},
        ErrorCase{"CsvEmpty",
                  [] {
                      // Six rows from here on throw the same type, CsvDetectionException, and
                      // differ in their Reason. The mapping must therefore read the reason;
                      // catching the type alone would give all six one text.
                      return std::make_exception_ptr(
                          CsvDetectionException(CsvDetectionException::Reason::empty,
                                                QStringLiteral("The selected file is empty.")));
                  },
                  l10n::key::csvFileEmpty},
        ErrorCase{"CsvBinary",
                  [] {
                      return std::make_exception_ptr(CsvDetectionException(
                          CsvDetectionException::Reason::notText, QStringLiteral("not a text file")));
                  },
                  l10n::key::csvFileNotText},
        ErrorCase{"CsvTooLarge",
                  [] {
                      // Shares its key with the KeePass case "too many entries" in the test below,
                      // so a change to that text affects both imports.
                      return std::make_exception_ptr(CsvDetectionException(
                          CsvDetectionException::Reason::tooLarge, QStringLiteral("too large to import")));
                  },
                  l10n::key::importFileTooLarge},
        ErrorCase{"CsvZipUnreadable",
                  [] {
                      return std::make_exception_ptr(
                          CsvDetectionException(CsvDetectionException::Reason::zipUnreadable,
                                                QStringLiteral("zip at /home/user/a.zip")));
                  },
                  l10n::key::csvZipUnreadable},
        ErrorCase{"CsvZipWithoutCsv",
                  [] {
                      return std::make_exception_ptr(CsvDetectionException(
                          CsvDetectionException::Reason::zipHasNoCsv, QStringLiteral("no CSV member")));
                  },
                  l10n::key::csvZipHasNoCsv},
        ErrorCase{"CsvNoRows",
                  [] {
                      return std::make_exception_ptr(CsvDetectionException(
                          CsvDetectionException::Reason::noRows, QStringLiteral("no rows")));
                  },
                  l10n::key::csvNoRows},
        ErrorCase{
            "ImportNotAnExport",
            [] { return std::make_exception_ptr(ImportFormatError(QStringLiteral("items.csv is empty"))); },
            l10n::key::importFileNotReadable},
        ErrorCase{"AttachmentTooLarge",
                  [] { return std::make_exception_ptr(ZipMemberTooLargeError(QStringLiteral("big.bin"))); },
                  l10n::key::attachmentTooLarge},
        ErrorCase{"ImportFileUnreadable",
                  [] {
                      // Has a key of its own, apart from the general ImportExportError row that
                      // follows; a file that cannot be read is told differently from an export
                      // that cannot be written.
                      return std::make_exception_ptr(
                          ImportFileReadError(QStringLiteral("/home/user/x: denied")));
                  },
                  l10n::key::failedToReadFile},
        ErrorCase{
            "ExportWrite",
            [] { return std::make_exception_ptr(ImportExportError(QStringLiteral("staging /home/user"))); },
            l10n::key::importExportFileError},
        ErrorCase{"SyncUnreachable",
                  [] { return std::make_exception_ptr(sync::SyncTransportError(QStringLiteral("refused"))); },
                  l10n::key::cannotSync},
        ErrorCase{"SyncRefused",
                  [] {
                      // An HTTP status means the other device did answer, so the text differs from
                      // the SyncTransportError row, where no answer came.
                      return std::make_exception_ptr(
                          sync::SyncHttpError(500, QStringLiteral("/sync"), std::nullopt));
                  },
                  l10n::key::syncRefusedByPeer},
        ErrorCase{"SyncMalformedAnswer",
                  [] { return std::make_exception_ptr(sync::SyncFormatError(QStringLiteral("not JSON"))); },
                  l10n::key::syncAnswerUnreadable},
        ErrorCase{
            "SyncUnsigned",
            [] { return std::make_exception_ptr(sync::PackageAuthException(QStringLiteral("bad_sig"))); },
            l10n::key::syncAnswerUnreadable},
        ErrorCase{"SyncNotStarted",
                  [] { return std::make_exception_ptr(sync::SyncNotReadyError(QStringLiteral("no keys"))); },
                  l10n::key::syncNotReady},
        ErrorCase{"BackupBusy", [] { return std::make_exception_ptr(AutoBackupBusyException()); },
                  l10n::key::backupBusyTryAgain},
        ErrorCase{"BackupKept", [] { return std::make_exception_ptr(BackupKeptException()); },
                  l10n::key::backupKeptCannotDelete},
        ErrorCase{
            "BackupOtherAccount",
            [] { return std::make_exception_ptr(BackupAccountMismatch(QStringLiteral("Wrong account"))); },
            l10n::key::backupBelongsToAnotherUser},
        ErrorCase{"BackupWithoutOwnerKey", [] { return std::make_exception_ptr(BackupOwnerKeyMissing()); },
                  l10n::key::dataKeyNotAvailable},
        ErrorCase{"NotAnException", [] { return std::make_exception_ptr(42); }, l10n::key::apiErrorDefault}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// A KeePass database that uses what the reader does not: the user reads what it is in the
// language of the application; only the technical name (a cipher, a version) stays as the
// database gives it, and the reader's English detail never shows.
TEST(KdbxUnsupportedText, SaysWhatIsUnsupportedInTheUsersLanguage)
{
    using F = KdbxUnsupportedException::Feature;
    // Runs a reader call and hands back what it threw; current_exception keeps the exception alive
    // after the handler ends. If nothing was thrown the result is null, which the ASSERT_TRUE in
    // the loop reports under the row's name.
    const auto thrown = [](const std::function<void()>& read) {
        try {
            read();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    struct Case {
        const char* name;
        std::exception_ptr error;
        // When this is empty the row expects the text of ownKey alone, without the sentence around
        // a feature.
        std::string_view featureKey; // empty: a message of its own
        // Serves twice: as the name the exception must carry and as the word put into the
        // localized feature text.
        QString technical;
        std::string_view ownKey;
    };
    // Builds the exception by hand for rows that do not go through a reader. The fixed word
    // "diagnostic" stands in the place of the reader's detail, so the loop can look for it on
    // screen.
    const auto made = [](F feature, const QString& name) {
        return std::make_exception_ptr(KdbxUnsupportedException(feature, name, QStringLiteral("diagnostic")));
    };
    // The first three rows let the real reader fail, which also checks the feature and name it
    // reports: stream id 1 must be named "ARC4", while id 9 has no name and appears as "9". The
    // explicit length 3 on the QByteArray matters because the data starts with a zero byte, where
    // a length taken from the C string would stop at 0.
    const std::vector<Case> cases{
        {"ARC4 values",
         thrown([] { KdbxProtectedStream::create(1, "k"); }),
         l10n::key::kdbxFeatureCipher,
         QStringLiteral("ARC4"),
         {}},
        {"unknown value cipher",
         thrown([] { KdbxProtectedStream::create(9, "k"); }),
         l10n::key::kdbxFeatureCipher,
         QStringLiteral("9"),
         {}},
        {"parameter format",
         thrown([] { KdbxVariantDictionary::parse(QByteArray("\x00\x02\x00", 3)); }),
         l10n::key::kdbxFeatureFormatVersion,
         QStringLiteral("VariantDictionary 0x0200"),
         {}},
        {"Twofish",
         made(F::cipher, QStringLiteral("Twofish")),
         l10n::key::kdbxFeatureCipher,
         QStringLiteral("Twofish"),
         {}},
        {"Argon2 version",
         made(F::keyDerivation, QStringLiteral("Argon2 version 0x12")),
         l10n::key::kdbxFeatureKeyDerivation,
         QStringLiteral("Argon2 version 0x12"),
         {}},
        {"compression",
         made(F::compression, QStringLiteral("2")),
         l10n::key::kdbxFeatureCompression,
         QStringLiteral("2"),
         {}},
        {"too demanding", made(F::tooDemanding, {}), {}, {}, l10n::key::kdbxTooDemanding},
        {"too many entries", made(F::tooManyEntries, {}), {}, {}, l10n::key::importFileTooLarge},
    };
    for (const Case& c : cases) {
        // All rows share one test, so this is what names the failing row in the output.
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.error);
        std::string diagnostic;
        // Only the expected type is caught. Anything else leaves the loop and fails the test, and
        // the rows after it are not checked.
        try {
            std::rethrow_exception(c.error);
        } catch (const KdbxUnsupportedException& e) {
            diagnostic = e.kdbxMessage().toStdString();
            EXPECT_EQ(e.name(), c.technical);
        }
        // An empty diagnostic would make the contains check below meaningless, since every string
        // contains the empty one.
        ASSERT_FALSE(diagnostic.empty());
        for (const AppLocalizations& l :
             {AppLocalizations::english(), AppLocalizations::forLanguage(QStringLiteral("de"))}) {
            const QString shown = userMessage(c.error, l);
            // Two steps: the inner format puts the technical name into the feature's phrase, the
            // outer one puts that phrase into the sentence about unsupported databases. For the
            // Twofish row, "Twofish" goes into the cipher phrase first and the result into
            // kdbxUnsupported.
            const QString expected = c.featureKey.empty() ? l.text(c.ownKey)
                                                          : l.format(l10n::key::kdbxUnsupported,
                                                                     l.format(c.featureKey, c.technical));
            EXPECT_EQ(shown, expected);
            EXPECT_FALSE(shown.contains(QString::fromStdString(diagnostic))) << shown.toStdString();
        }
    }
    // The German line is German around the technical name.
    EXPECT_EQ(
        userMessage(made(F::cipher, QStringLiteral("Twofish")),
                    AppLocalizations::forLanguage(QStringLiteral("de"))),
        QStringLiteral("Diese Datenbank verwendet eine Funktion, die Quorvan noch nicht lesen kann: das "
                       "Verschlüsselungsverfahren Twofish"));
}

} // namespace
} // namespace quorvan
