#pragma once

#include "viewmodels/sign_in_services.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class QWidget;

namespace quorvan {

class AppLocalizations;

// The warning that the account is gone: error-coloured header band, the message and "OK".
QWidget* makeAccountDeletedDialog(const AppLocalizations& l, const QString& title, const QString& message);

// Tells the user that the account is gone, then ends the remote session, wipes local sync data
// and the account data on this device (each step's failure ignored) and resets the application.
QCoro::Task<> showAccountDeletedAndRestart(QWidget* context, SignInServices services,
                                           std::optional<QString> title = std::nullopt,
                                           std::optional<QString> message = std::nullopt);

} // namespace quorvan
