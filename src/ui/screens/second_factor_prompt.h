#pragma once

#include <QCoro/QCoroTask>
#include <QString>

class QWidget;

namespace quorvan {

class SessionManager;

// Asks for the authenticator code of a sign-in that stopped at the second factor and completes
// the sign-in with it; true once the session exists. Stands in until the account dialogs supply
// their own through SignInServices::verifySecondFactor.
QCoro::Task<bool> promptSecondFactor(QWidget* context, SessionManager* session, QString preAuthToken);

} // namespace quorvan
