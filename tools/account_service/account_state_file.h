#pragma once

#include "account_state.h"

#include <QByteArray>
#include <QString>

namespace quorvan::account_service {

// The file the local account service keeps its state in between runs.
//
// It holds what the remote service itself holds: SRP verifiers, wrapped keys, TOTP secrets and
// pending codes. That is acceptable for a development stand-in whose file lives in the user's
// own 0700 run folder; the file is written readable by its owner alone, and nothing of its
// content goes to a log or an error message.
class AccountStateFile {
  public:
    explicit AccountStateFile(QString path);

    // The state in the file. Without a file yet, an empty state, written at once so that a
    // folder that cannot take it is found at start. A file that cannot be read or is damaged
    // throws AccountStateError: the service must not start empty and overwrite it.
    AccountState load();

    // Replaces the file with the state, whole or not at all, when it differs from what was last
    // read or written. Throws AccountStateError when it cannot.
    void save(const AccountState& state);

  private:
    QString m_path;
    QByteArray m_written;
};

} // namespace quorvan::account_service
