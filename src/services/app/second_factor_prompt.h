#pragma once

#include <QCoro/QCoroTask>
#include <QString>

class QObject;

namespace quorvan {

// Asks the user for the second factor of a sign-in that stopped there, and completes the sign-in
// with it. The shell shows it over the screen the sign-in runs from.
class SecondFactorPrompt {
  public:
    virtual ~SecondFactorPrompt() = default;
    // True once the service accepted a code and the session exists; false when the user gave up
    // or `context` is gone.
    virtual QCoro::Task<bool> verify(QObject* context, QString preAuthToken) = 0;
};

} // namespace quorvan
