#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace quorvan {

// What wiping this device's account data does, step by step; an empty step is skipped.
struct LocalWipeSteps {
    std::function<QCoro::Task<>()> endSharingConnections; // deletion only; its failure is ignored
    std::function<QCoro::Task<>()> wipeSyncData;          // its failure is ignored
    std::function<QCoro::Task<>()> clearDatabase;         // its failure ends the wipe
    std::function<bool()> removeBackups;                  // this account's backups; false only logged
    std::function<QCoro::Task<>()> clearBiometrics;
    std::function<QCoro::Task<>()> clearTokenStore;
    std::function<QCoro::Task<>()> clearSession;
    std::function<QCoro::Task<>()> clearAuthData;
    std::function<void()> clearViewModels; // each of its own failures is skipped
    std::function<QCoro::Task<>()> signOut;
};

// Runs the steps one after the other, in the order above. Failures other than those said to
// be ignored end the wipe and reach the caller; what was wiped stays wiped, so running it
// again finishes the rest.
QCoro::Task<> runLocalWipe(LocalWipeSteps steps);

// The default store of backup archives: "Quorvan/backups" in the documents folder.
QString defaultBackupsFolder();

// Deletes the file or folder with everything in it. A symbolic link in its place is removed
// itself, never followed. False when something could not be removed; true when nothing is there.
bool removeBackupsFolder(const QString& path);

} // namespace quorvan
