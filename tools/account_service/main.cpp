/*
 * Turns the command line into service options, builds the service, binds it to loopback, prints
 * its origin and hands control to the Qt event loop. Options are checked before the service is
 * built, since building it may already read the state file, and listening comes last. Each failed
 * check here writes one line to stderr and exits with 1, so a successful start is what puts the
 * origin on stdout.
 */
#include "account_state.h"
#include "local_account_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <memory>

// Runs the local account service on 127.0.0.1 until stopped.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvan-account-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in for the Quorvan account service"));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1."),
                                        QStringLiteral("port"), QStringLiteral("8765"));
    const QCommandLineOption keyOption(
        QStringLiteral("signing-key-file"),
        QStringLiteral("File holding the session-token signing key (32 bytes or more); "
                       "a random key per start when absent."),
        QStringLiteral("path"));
    const QCommandLineOption lifetimeOption(QStringLiteral("token-lifetime"),
                                            QStringLiteral("Session-token lifetime in seconds."),
                                            QStringLiteral("seconds"), QStringLiteral("3600"));
    const QCommandLineOption minVersionOption(QStringLiteral("min-version"),
                                              QStringLiteral("Answer 426 to clients below this version."),
                                              QStringLiteral("version"));
    const QCommandLineOption stateOption(
        QStringLiteral("state-file"),
        QStringLiteral("File that keeps accounts and sessions across restarts (made readable by its "
                       "owner alone); everything stays in memory when absent."),
        QStringLiteral("path"));
    parser.addOptions({portOption, keyOption, lifetimeOption, minVersionOption, stateOption});
    // Ends the process itself on --help or an unknown option, so the code below sees only options
    // declared above.
    parser.process(app);

    quorvan::LocalAccountService::Options options;
    if (parser.isSet(keyOption)) {
        QFile file(parser.value(keyOption));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "Cannot read the signing key file\n");
            return 1;
        }
        options.signingKey = file.readAll();
        // Counts raw bytes, so a trailing newline in the file is part of the key. An empty file is
        // refused here too, as an empty key would otherwise select a random one.
        if (options.signingKey.size() < 32) {
            std::fprintf(stderr, "The signing key must hold at least 32 bytes\n");
            return 1;
        }
    }
    bool ok = false;
    const qint64 lifetime = parser.value(lifetimeOption).toLongLong(&ok);
    // Text that is no number or overflows clears `ok`; "0" and "-5" parse but would give tokens no
    // lifetime.
    if (!ok || lifetime <= 0) {
        std::fprintf(stderr, "Invalid token lifetime\n");
        return 1;
    }
    options.tokenLifetime = std::chrono::seconds(lifetime);
    options.minimumVersion = parser.value(minVersionOption);

    // The 16-bit conversion is the range check: 70000 fails, while 0 passes and lets listen() pick
    // a free port.
    const quint16 port = parser.value(portOption).toUShort(&ok);
    if (!ok) {
        std::fprintf(stderr, "Invalid port\n");
        return 1;
    }
    // An empty path means memory only to the service, so an option given without a value is
    // refused rather than silently keeping nothing.
    if (parser.isSet(stateOption) && parser.value(stateOption).isEmpty()) {
        std::fprintf(stderr, "The state file needs a path\n");
        return 1;
    }
    options.stateFile = parser.value(stateOption);
    // Declared outside the try block to live through exec(), and after `app` so that it is
    // destroyed first.
    std::unique_ptr<quorvan::LocalAccountService> service;
    try {
        service = std::make_unique<quorvan::LocalAccountService>(options);
    } catch (const quorvan::account_service::AccountStateError& e) {
        // Never start empty over a file that holds accounts.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // The result is the port bound, so 0 means failure even when port 0 was asked for.
    if (service->listen(port) == 0) {
        std::fprintf(stderr, "Cannot listen on 127.0.0.1:%u\n", unsigned(port));
        return 1;
    }
    std::printf("%s\n", qPrintable(service->origin().toString()));
    // Piped stdout is buffered and exec() blocks, so without the flush a waiting parent process
    // would not see the origin.
    std::fflush(stdout);
    return app.exec();
}
