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

} // namespace quorvan::test
