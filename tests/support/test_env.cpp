/*
 * Gives tests their own folders and ways to wait while the event loop keeps running. setTestRoot
 * has to come before freshDir, which puts its folders under that root.
 */
#include "support/test_env.h"

#include "support/await_task.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QUuid>

#include <memory>

namespace quorvan::test {

namespace {
QString g_root;
}

void setTestRoot(const QString& path)
{
    g_root = path;
}

QString testRoot()
{
    return g_root;
}

QString freshDir(const QString& name)
{
    const QString path = g_root + QStringLiteral("/") + name + QStringLiteral("-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDir().mkpath(path);
    return path;
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    WaitTurns turns;
    while (!pred()) {
        // The condition may have come true since the last check, so it is asked once more before
        // giving up.
        if (timer.elapsed() > timeoutMs) {
            return pred();
        }
        turns.next();
    }
    return true;
}

bool runPendingEvents(int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        // Shared with the timer's callback, which may still fire after a timed-out wait has left
        // this function.
        auto reached = std::make_shared<bool>(false);
        QTimer::singleShot(0, [reached] { *reached = true; });
        if (!waitUntil([&reached] { return *reached; })) {
            return false;
        }
        // Widgets given up with deleteLater() go too, as they would in the application's loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void waitForNextMillisecond()
{
    // Makes timestamps taken before and after differ: entered at 1000, it returns at 1001 or
    // later.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    while (QDateTime::currentMSecsSinceEpoch() <= now) {
        QCoreApplication::processEvents();
    }
}

} // namespace quorvan::test
