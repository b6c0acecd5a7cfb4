#pragma once

#include <QCoro/QCoroTask>
#include <QString>

class QWidget;

namespace quorvan {

class SessionManager;

// Asks for the authenticator code of a sign-in that stopped at the second factor and completes
// the sign-in with it (the second-factor code dialog); true once the session exists.
QCoro::Task<bool> promptSecondFactor(QWidget* context, SessionManager* session, QString preAuthToken);

} // namespace quorvan
