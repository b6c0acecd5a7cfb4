#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/worker/background_threads.h"
#include "support/test_env.h"
#include "widgets/theme/motion.h"

// Every test process gets private support, config and cache folders, so tests never
// touch a real vault and can run in parallel.
int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid()) {
        return 2;
    }
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/runtime").toUtf8());
    qputenv("TMPDIR", (home.path() + "/tmp").toUtf8());
    for (const char* sub : {"/data", "/config", "/cache", "/runtime", "/tmp", "/documents"}) {
        QDir().mkpath(home.path() + sub);
    }
    // The documents folder (where backups made by hand go, where file dialogs start) is the
    // test's own too, named as a desktop names it.
    QFile userDirs(home.path() + "/config/user-dirs.dirs");
    if (!userDirs.open(QIODevice::WriteOnly)) {
        return 2;
    }
    userDirs.write("XDG_DOCUMENTS_DIR=\"" + (home.path() + "/documents").toUtf8() + "\"\n");
    userDirs.close();
    QFile::setPermissions(home.path() + "/runtime",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvan"));
    QCoreApplication::setApplicationName(QStringLiteral("Quorvan"));
    quorvan::test::setTestRoot(home.path());
    // A picture taken right after a change must show the finished state, not a frame of a blend.
    quorvan::motion::setEnabled(false);

    ::testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Work a test left queued (an answer due on the next turn of the loop, a deferred delete)
    // runs out here against owners already gone, so no task stays suspended past the end.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    const QDeadlineTimer settle(500);
    bool busy = true;
    while (busy && !settle.hasExpired()) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        busy = dispatcher->processEvents(QEventLoop::AllEvents);
    }
    // Tests leave the process-wide workers running; they end here, before OpenSSL's cleanup.
    quorvan::stopBackgroundThreads();
    return status;
}
