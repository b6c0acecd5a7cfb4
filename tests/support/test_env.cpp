#include "support/test_env.h"

#include <QElapsedTimer>
#include <QUuid>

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
    while (!pred()) {
        if (timer.elapsed() > timeoutMs) {
            return pred();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace quorvan::test
