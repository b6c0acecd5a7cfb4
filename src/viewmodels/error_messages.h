#pragma once

#include <QString>

#include <exception>

namespace quorvan {

class AppLocalizations;

// The one map from failure types to what the user reads. The message inside an exception is an
// English diagnostic for the log; users see the localized text chosen here by the failure's
// type, never what(). Screens and view models put it where their texts take an error
// ("Login failed: {error}").
QString userMessage(const std::exception& error, const AppLocalizations& l);
QString userMessage(const std::exception_ptr& error, const AppLocalizations& l);

// A master password that opens neither the vault nor the account, wherever it was typed (unlock,
// sign-in, the checks before a sensitive change): one wording for the one fault.
QString wrongPasswordMessage(const AppLocalizations& l);

} // namespace quorvan
