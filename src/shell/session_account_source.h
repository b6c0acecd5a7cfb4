#pragma once

#include "widgets/home/home_screen.h"

#include <QPointer>

namespace quorvan {

class SessionManager;

// The account session as the main interface reads it, over this device's session manager:
// follows its changes for as long as both live.
class SessionAccountSource : public AccountSessionSource {
  public:
    explicit SessionAccountSource(SessionManager& session, QObject* parent = nullptr);

    bool hasRemoteSession() const override;
    std::optional<bool> emailVerified() const override;

  private:
    QPointer<SessionManager> m_session;
};

} // namespace quorvan
