#pragma once

#include "database/models/vault_file.h"
#include "foundation/crypto/secret_key.h"
#include "store/files/file_picker_service.h"

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QWidget;

namespace quorvan {

class FileCache;
class SecureFileStorage;
class VaultFilesRepository;

// How a program run ended: an exit code and its standard error, or that it could not start.
struct ProcessOutcome {
    bool started = true;
    int exitCode = 0;
    QString standardError;
    QString startError;
};

// What is handed to the desktop's share hand-off: plain copies with their types, or a text.
struct ShareRequest {
    struct Entry {
        QString path;
        QString mimeType;
    };
    QList<Entry> files;
    std::optional<QString> text;
    std::optional<QString> subject;
    std::optional<QRect> origin;
};

// Everything the attachment views use; optional entries switch off what needs them.
struct FileViewServices {
    VaultFilesRepository* files = nullptr;
    FileCache* cache = nullptr;
    SecureFileStorage* storage = nullptr;
    FilePickerService* picker = nullptr;
    // The data key held right now; empty while locked or signed out.
    std::function<SecretKeyPtr()> dataKey;
    // Opens a URL in another program; false when nothing took it.
    std::function<bool(const QUrl&)> launchUrl;
    // Runs a program without a shell and waits for it.
    std::function<QCoro::Task<ProcessOutcome>(QString program, QStringList arguments)> runProcess;
    // The desktop's share hand-off; false when no program here took it.
    std::function<bool(const ShareRequest&)> share;
    // Test seam: the photo loop of a camera source; the application uses none (there is no camera source
    // yet), so no camera entry shows.
    std::function<QCoro::Task<QList<PickedFile>>(const QWidget* context)> capture;
    // Picks an existing item for the home attach flow (none when cancelled).
    std::function<QCoro::Task<std::optional<QString>>(const QWidget* context, QStringList excludedIds)>
        chooseItem;
    // Items received with read access only: they cannot take files.
    std::function<QCoro::Task<QStringList>()> viewOnlyReceivedItemIds;

    SecretKeyPtr key() const { return dataKey ? dataKey() : SecretKeyPtr(); }
};

// Runs a program with QProcess (no shell); the default of FileViewServices::runProcess.
QCoro::Task<ProcessOutcome> runProgram(QString program, QStringList arguments);

} // namespace quorvan
