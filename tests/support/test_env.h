#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QString>
#include <QTimer>

#include <functional>

namespace quorvan::test {

void setTestRoot(const QString& path);
// The private folder this test process runs in (holds data/, config/, cache/, tmp/).
QString testRoot();
// A fresh, empty folder below the test root.
QString freshDir(const QString& name);

// Runs the event loop until pred() holds or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

// Runs what the event loop already holds, and what that starts in turn, `rounds` deep: a
// zero-delay timer started now fires only after the events and zero-delay timers queued before
// it; what was given up with deleteLater() is deleted. For checks that something did NOT happen:
// once this returns, the loop is past the point where it would have. Returns false if the loop
// never got there.
bool runPendingEvents(int rounds = 3);

// Returns once the wall clock shows a later millisecond than when called, so that two writes
// either side of it carry different modification times.
void waitForNextMillisecond();

} // namespace quorvan::test
