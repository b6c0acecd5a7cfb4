#include "viewmodels/error_messages.h"

#include "account_api/services/api_exception.h"
#include "database/models/item_store_error.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace quorvan {
namespace {

struct ErrorCase {
    const char* name;
    std::function<std::exception_ptr()> make;
    std::string_view expectedKey;
};

class ErrorMessagesTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorMessagesTest, EachFailureTypeGetsItsLocalizedTextAndNeverItsDiagnostic)
{
    const AppLocalizations l = AppLocalizations::english();
    const std::exception_ptr error = GetParam().make();
    const QString shown = userMessage(error, l);
    EXPECT_EQ(shown, l.text(GetParam().expectedKey));
    EXPECT_FALSE(shown.contains(QStringLiteral("/home/user"))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("VaultLockedException"))) << shown.toStdString();
}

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
        ErrorCase{"NotAnException", [] { return std::make_exception_ptr(42); }, l10n::key::apiErrorDefault}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvan
