#pragma once

#include <QString>
#include <QStringList>

#include <exception>

namespace quorvan::sync {

// The outcome of one sync run with one peer. Counts and adopted ids are set only by a run that
// went through to its end; every failure is a result with its texts and flags.
struct SyncResult {
    // Operations the run's push offered the peer, and those the peer applied.
    int offered = 0;
    int pushed = 0;
    int pulled = 0;
    // Operations the run's pulls brought, those held here already included.
    int received = 0;
    int conflicts = 0;
    // English texts for the log; what the user reads comes from `failure`.
    QStringList errors;
    // The failure that ended the run, when one did: its type says what went wrong.
    std::exception_ptr failure;
    bool success = false;
    // The peer no longer accepts this device (403).
    bool removedByPeer = false;
    // A network-level failure worth retrying.
    bool transient = false;
    // The two devices' keys are out of step.
    bool rePairRequired = false;
    // The peer declined automatic sync; the run still counts as a success.
    bool declined = false;
    QStringList rosterDeviceIds;

    static SyncResult error(const QString& text)
    {
        SyncResult r;
        r.errors = {text};
        return r;
    }
    static SyncResult failed(std::exception_ptr failure, const QString& text)
    {
        SyncResult r = error(text);
        r.failure = std::move(failure);
        return r;
    }
    static SyncResult connectionError(const QString& text)
    {
        SyncResult r = error(text);
        r.transient = true;
        return r;
    }
};

} // namespace quorvan::sync
