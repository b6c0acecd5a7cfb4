/*
 * Carries out what the user does with vault files: save, open, send, rename, delete and attach,
 * with a notice on the outcome. An action usually wraps the widget in a QPointer, fetches the key,
 * checks the services it needs, lets the file repository work and then reports if the widget still
 * exists. Opening and sending first export a plain copy to a private path, hand it to the desktop
 * and remove it when no program took it. Attaching goes the other way, from picked paths into the
 * repository, and ends by discarding those paths.
 */
#include "widgets/files/file_actions.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/task_scope.h"
#include "store/files/file_store_error.h"
#include "store/files/files_log.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/file_cache.h"
#include "store/repositories/vault_files_repository.h"
#include "widgets/files/file_dialogs_parts.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <QCoro/QCoroProcess>

#include <fcntl.h>
#include <unistd.h>

namespace quorvan {

namespace {

namespace k = l10n::key;

// QPointer<QWidget> and the dialogs need a non-const pointer, while the public methods take their
// context as const.
QWidget* mutableWidget(const QWidget* w)
{
    return const_cast<QWidget*>(w);
}

// Looks the language up through the widget, so after a wait the caller tests its QPointer before
// calling this.
template <typename... Args> QString say(const QWidget* context, std::string_view key, const Args&... args)
{
    return AppLocalizations::of(context).format(key, args...);
}

// Extensions and types that run code when the desktop opener gets them.
const QSet<QString>& launcherExtensions()
{
    // Entries are lower case and have no dot, because mayOpenExternally lower-cases the name and
    // strips the dot before the lookup.
    static const QSet<QString> set{
        QStringLiteral("desktop"), QStringLiteral("sh"),       QStringLiteral("bash"),
        QStringLiteral("zsh"),     QStringLiteral("csh"),      QStringLiteral("ksh"),
        QStringLiteral("fish"),    QStringLiteral("command"),  QStringLiteral("run"),
        QStringLiteral("bin"),     QStringLiteral("appimage"), QStringLiteral("exe"),
        QStringLiteral("msi"),     QStringLiteral("bat"),      QStringLiteral("cmd"),
        QStringLiteral("com"),     QStringLiteral("jar"),      QStringLiteral("py"),
        QStringLiteral("pl"),      QStringLiteral("rb"),       QStringLiteral("php"),
        QStringLiteral("deb"),     QStringLiteral("rpm"),      QStringLiteral("flatpakref"),
        QStringLiteral("flatpak"), QStringLiteral("snap"),     QStringLiteral("so"),
        QStringLiteral("elf"),     QStringLiteral("out"),      QStringLiteral("x86_64"),
        QStringLiteral("ps1"),     QStringLiteral("vbs"),      QStringLiteral("js"),
        QStringLiteral("wsf"),     QStringLiteral("scr"),      QStringLiteral("lnk"),
        QStringLiteral("url"),     QStringLiteral("kdelnk"),   QStringLiteral("directory")};
    return set;
}

// Compares the whole type after trimming and lower-casing, so new entries must be lower case: "
// Text/X-Python" becomes "text/x-python" and is found.
bool isLauncherMime(const QString& mimeType)
{
    const QString m = mimeType.trimmed().toLower();
    static const QStringList exact{QStringLiteral("application/x-desktop"),
                                   QStringLiteral("application/x-shellscript"),
                                   QStringLiteral("application/x-sh"),
                                   QStringLiteral("text/x-shellscript"),
                                   QStringLiteral("text/x-sh"),
                                   QStringLiteral("application/x-executable"),
                                   QStringLiteral("application/x-sharedlib"),
                                   QStringLiteral("application/x-pie-executable"),
                                   QStringLiteral("application/x-elf"),
                                   QStringLiteral("application/x-msdownload"),
                                   QStringLiteral("application/x-ms-dos-executable"),
                                   QStringLiteral("application/vnd.microsoft.portable-executable"),
                                   QStringLiteral("application/java-archive"),
                                   QStringLiteral("application/x-java-archive"),
                                   QStringLiteral("application/vnd.appimage"),
                                   QStringLiteral("application/x-appimage"),
                                   QStringLiteral("application/x-perl"),
                                   QStringLiteral("text/x-python"),
                                   QStringLiteral("text/x-python3"),
                                   QStringLiteral("application/x-python-code"),
                                   QStringLiteral("application/x-ruby"),
                                   QStringLiteral("application/javascript"),
                                   QStringLiteral("text/javascript"),
                                   QStringLiteral("application/vnd.debian.binary-package"),
                                   QStringLiteral("application/x-rpm"),
                                   QStringLiteral("application/vnd.flatpak.ref"),
                                   QStringLiteral("application/x-msi")};
    return exact.contains(m);
}

// Creates the copy's file exclusively, owner read and write only, before anything is written.
bool createPrivateFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes the call fail when the name already exists, even as a symbolic link, so an
    // existing file is not mistaken for the new one. The mode counts from creation on, which
    // leaves no moment with wider access. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// A failed export: the damaged-file text for a bad container, else the operation's own text
// (as an error notice when asked), with a diagnostic line.
void reportFailure(const QPointer<QWidget>& ctx, const std::exception& e, std::string_view failedKey,
                   const char* what, bool asError = false)
{
    // A damaged container gets the same text whichever operation hit it and no log line here;
    // failedKey and asError matter only for the other failures. Those are logged before the widget
    // is tested, so they leave a trace even when nobody can be told.
    const bool damaged = dynamic_cast<const FileIntegrityException*>(&e) != nullptr;
    if (!damaged) {
        qCWarning(lcFiles).noquote() << "FileActions:" << what << "failed:" << e.what();
    }
    if (!ctx) {
        return;
    }
    if (damaged) {
        AppSnackBar::show(ctx, say(ctx, k::filesIntegrityError));
    } else if (asError) {
        AppSnackBar::showError(ctx, say(ctx, failedKey));
    } else {
        AppSnackBar::show(ctx, say(ctx, failedKey));
    }
}

void removeQuietly(const QString& path)
{
    if (!path.isEmpty()) {
        QFile::remove(path);
    }
}

// The progress dialog of one attach run with two or more files. It belongs to the window: the
// screen that started the run is rebuilt as each file lands, and a dialog left behind by it would
// hold the window under its barrier for good.
class AttachProgress : public QObject {
  public:
    // The window may delete this object while files are still being added, which is why
    // attachPicked holds it in a QPointer. The dialog runs as a task of its own, so the
    // constructor does not wait for it to close.
    AttachProgress(const QWidget* context, int total) : QObject(mutableWidget(context)->window())
    {
        m_view = new AttachProgressDialog(total);
        m_tasks.start(runDialog(context, m_view), "progress dialog");
    }
    ~AttachProgress() override { dismiss(); }
    void setProgress(int done, const QString& name)
    {
        if (m_view) {
            m_view->setProgress(done, name);
        }
    }
    // May be called twice: attachPicked calls it, and the destructor does so again after
    // deleteLater. Clearing m_view turns the second call into nothing.
    void dismiss()
    {
        if (m_view) {
            closeRoute(m_view);
            m_view = nullptr;
        }
    }

  private:
    static QCoro::Task<void> runDialog(const QWidget* context, QWidget* view)
    {
        co_await showDialog(context, view, false);
    }
    QPointer<AttachProgressDialog> m_view;
    TaskScope m_tasks{QStringLiteral("AttachProgress")};
};

} // namespace

// Both conditions must hold for a file's content to be exported; split uses this to decide which
// files a send leaves out.
bool isFileAvailable(const VaultFile& file)
{
    return file.blobAvailable && !file.tombstone;
}

// Bytes are exact, KB are rounded to whole numbers and MB keep one decimal. 1023 gives "1023 B",
// 1536 is 1.5 and rounds up to "2 KB", and 1572864 gives "1.5 MB". The MB limit is tested on the
// raw count, so 1048575 still reads "1024 KB".
QString FileActions::formatSize(qint64 bytes)
{
    if (bytes < 1024) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    if (bytes >= 1048576) {
        return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    }
    return QString::number(qRound64(double(bytes) / 1024.0)) + QStringLiteral(" KB");
}

// Keeps only the last path part, with backslashes counted as separators, so a stored name cannot
// point into another folder: "..\docs\a.pdf" becomes "a.pdf". A name that ends in a separator,
// such as "docs/", leaves an empty part, which becomes "file" just like "." and "..".
QString FileActions::downloadFileName(const QString& name)
{
    QString n = name;
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    n = n.section(QLatin1Char('/'), -1).trimmed();
    if (n.isEmpty() || n == QLatin1String(".") || n == QLatin1String("..")) {
        return QStringLiteral("file");
    }
    return n;
}

// Separators are replaced rather than cut at, so the whole title stays readable: "Bank/Main: old"
// becomes "Bank-Main- old.txt". A blank title gives "item.txt".
QString FileActions::itemTextFileName(const QString& title)
{
    QString t = title;
    for (const QChar c : {QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':')}) {
        t.replace(c, QLatin1Char('-'));
    }
    t = t.trimmed();
    if (t.isEmpty()) {
        t = QStringLiteral("item");
    }
    return t + QStringLiteral(".txt");
}

// launchOnDesktop tries these in the given order. The path is one list element and no shell takes
// part, so spaces or quotes in it need no escaping.
QList<OpenCommand> FileActions::linuxOpenCommands(const QString& path)
{
    return {OpenCommand{QStringLiteral("xdg-open"), {path}},
            OpenCommand{QStringLiteral("gio"), {QStringLiteral("open"), path}}};
}

// Gives the lower-cased extension with its dot, or an empty string when it is missing or is not 1
// to 16 plain letters and digits. The size test covers an empty extension and a lone dot. With
// "Report.PDF" the copy ends in ".pdf", which lets the desktop choose a program without seeing the
// stored name.
QString FileActions::safeOpenExtension(const QString& name)
{
    static const QRegularExpression allowed(QStringLiteral("^[a-z0-9]{1,16}$"));
    const QString ext = SecureFileStorage::extensionOf(downloadFileName(name)).toLower();
    if (ext.size() < 2 || !allowed.match(ext.mid(1)).hasMatch()) {
        return {};
    }
    return ext;
}

// Type and name are judged separately and either one is enough to refuse: a script type under the
// name "notes.txt" is turned down, and so is "setup.exe" with a plain type.
bool FileActions::mayOpenExternally(const QString& name, const QString& mimeType)
{
    if (isLauncherMime(mimeType)) {
        return false;
    }
    // Every dotted part counts: "notes.sh.txt" is fine, "photo.desktop" and "run.SH" are not.
    const QString base = downloadFileName(name).toLower();
    const QString ext = SecureFileStorage::extensionOf(base).mid(1);
    return !launcherExtensions().contains(ext);
}

// Services and file are taken by value because the coroutine can outlive the caller's arguments.
// The widget is only pointed to, so its QPointer is made before the first wait.
QCoro::Task<void> FileActions::downloadFile(const QWidget* context, FileViewServices s, VaultFile file)
{
    QPointer<QWidget> ctx(mutableWidget(context));
    const SecretKeyPtr key = s.key();
    if (!key || !s.files || !s.picker) {
        co_return;
    }
    try {
        const std::optional<QString> path =
            co_await s.picker->pickSavePath(say(ctx, k::filesDownload), downloadFileName(file.name));
        // No path means that the user cancelled, which ends the action without a notice.
        if (!path) {
            co_return;
        }
        co_await s.files->exportFileTo(file.id, *path, key);
        if (ctx) {
            AppSnackBar::showSuccess(ctx, say(ctx, k::filesSavedSnack));
        }
    } catch (const std::exception& e) {
        reportFailure(ctx, e, k::filesDownloadFailed, "download", true);
    }
}

QCoro::Task<bool> FileActions::deleteFile(const QWidget* context, FileViewServices s, VaultFile file)
{
    QPointer<QWidget> ctx(mutableWidget(context));
    const std::optional<bool> yes = co_await ConfirmationDialog::show(
        ctx, say(ctx, k::filesDeleteTitle), say(ctx, k::filesDeleteBody), say(ctx, k::delete_), true);
    // A dialog closed without an answer counts as a no. The widget is tested too, so nothing is
    // deleted when it vanished while the question was open.
    if (!yes.value_or(false) || !ctx || !s.files) {
        co_return false;
    }
    try {
        co_await s.files->deleteFile(file.id);
    } catch (const std::exception& e) {
        qCWarning(lcFiles).noquote() << "FileActions: delete failed:" << e.what();
        if (ctx) {
            AppSnackBar::show(ctx, say(ctx, k::filesDeleteSomeFailed, 1));
        }
        co_return false;
    }
    // Evicted only after the repository has deleted the file, so a failed delete leaves the cache
    // as it was. Thumbnail and content lie under separate keys built from the same id, and both
    // have to go.
    if (s.cache) {
        s.cache->evict(QStringLiteral("thumb:") + file.id);
        s.cache->evict(QStringLiteral("file:") + file.id);
    }
    if (ctx) {
        AppSnackBar::showSuccess(ctx, say(ctx, k::filesDeletedSnack));
    }
    co_return true;
}

// Asks once for the whole list and then deletes one by one. A failure is logged and the loop goes
// on, so of five files with two failures three are deleted, the notice speaks of two and the
// result is 3. Once confirmed, the deletes continue even if the widget goes; only the notice is
// dropped.
QCoro::Task<int> FileActions::deleteFiles(const QWidget* context, FileViewServices s, QList<VaultFile> files)
{
    QPointer<QWidget> ctx(mutableWidget(context));
    if (files.isEmpty() || !s.files) {
        co_return 0;
    }
    const std::optional<bool> yes =
        co_await ConfirmationDialog::show(ctx, say(ctx, k::filesDeleteAllTitle, int(files.size())),
                                          say(ctx, k::filesDeleteAllBody), say(ctx, k::filesDeleteAll), true);
    if (!yes.value_or(false) || !ctx) {
        co_return 0;
    }
    int deleted = 0;
    for (const VaultFile& file : files) {
        try {
            co_await s.files->deleteFile(file.id);
            if (s.cache) {
                s.cache->evict(QStringLiteral("thumb:") + file.id);
                s.cache->evict(QStringLiteral("file:") + file.id);
            }
            ++deleted;
        } catch (const std::exception& e) {
            qCWarning(lcFiles).noquote() << "FileActions: delete of" << file.id << "failed:" << e.what();
        }
    }
    if (ctx) {
        const int failed = int(files.size()) - deleted;
        if (failed == 0) {
            AppSnackBar::showSuccess(ctx, say(ctx, k::filesDeletedCountSnack, deleted));
        } else {
            AppSnackBar::show(ctx, say(ctx, k::filesDeleteSomeFailed, failed));
        }
    }
    co_return deleted;
}

// Tries the launchUrl service first, then the command-line openers, and stops at the first
// success. A false result or an exception from launchUrl is no final failure, it just moves on to
// the commands. False means that nothing took the path, and openExternally then removes the copy.
QCoro::Task<bool> FileActions::launchOnDesktop(FileViewServices s, QString path)
{
    if (s.launchUrl) {
        try {
            if (s.launchUrl(QUrl::fromLocalFile(path))) {
                co_return true;
            }
        } catch (const std::exception& e) {
            qCWarning(lcFiles).noquote() << "FileActions: launchUrl failed:" << e.what();
        }
    }
    // The function type is spelled out because the service's std::function and the plain
    // runProgram need one common type in the conditional.
    const std::function<QCoro::Task<ProcessOutcome>(QString, QStringList)> run =
        s.runProcess ? s.runProcess
                     : std::function<QCoro::Task<ProcessOutcome>(QString, QStringList)>(runProgram);
    for (const OpenCommand& command : linuxOpenCommands(path)) {
        const ProcessOutcome outcome = co_await run(command.program, command.arguments);
        if (!outcome.started) {
            qCWarning(lcFiles).noquote()
                << "FileActions:" << command.program << "unavailable:" << outcome.startError;
            continue;
        }
        // runProgram reports a crash as -1, so a crashed opener fails this test as well and the
        // next command gets its turn.
        if (outcome.exitCode == 0) {
            co_return true;
        }
        qCWarning(lcFiles).noquote() << "FileActions:" << command.program << "exited" << outcome.exitCode
                                     << ":" << outcome.standardError;
    }
    co_return false;
}

// The order matters: the type is refused before any plain copy exists, and the file is created
// empty and private before the export fills it. Whatever ends the attempt, the copy stays only if
// the desktop took it.
QCoro::Task<void> FileActions::openExternally(const QWidget* context, FileViewServices s, VaultFile file)
{
    QPointer<QWidget> ctx(mutableWidget(context));
    const SecretKeyPtr key = s.key();
    if (!key || !s.files || !s.storage) {
        co_return;
    }
    if (!mayOpenExternally(file.name, file.mimeType)) {
        qCWarning(lcFiles).noquote()
            << "FileActions: refused to hand a launcher or script type to the desktop";
        if (ctx) {
            AppSnackBar::show(ctx, say(ctx, k::filesOpenFailed));
        }
        co_return;
    }
    QString path;
    bool handedOver = false;
    try {
        // The token name carries only a checked extension; the open folder is the owner's alone.
        path = s.storage->allocateOpenPath(QStringLiteral("f") + safeOpenExtension(file.name));
        if (!createPrivateFile(path)) {
            const QString failed = path;
            // Cleared before the throw because the cleanup at the end removes whatever path names,
            // and this call did not create that file.
            path.clear();
            throw FileStoreError(QStringLiteral("Could not create the copy ") + failed);
        }
        co_await s.files->exportFileTo(file.id, path, key);
        // Set again after the export, so that the narrow mode holds even if writing the content
        // changed it.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        handedOver = co_await launchOnDesktop(s, path);
        if (!handedOver && ctx) {
            AppSnackBar::show(ctx, say(ctx, k::filesOpenFailed));
        }
    } catch (const std::exception& e) {
        reportFailure(ctx, e, k::filesOpenFailed, "open");
    }
    // A copy that was handed over is kept, because the program showing it may read it after the
    // opener has exited.
    if (!handedOver) {
        removeQuietly(path);
    }
}

// Returns false for a cancel, an empty name or an unchanged one, without touching the repository.
// Nothing is caught here: an exception from the repository reaches the caller, who has to report
// it.
QCoro::Task<bool> FileActions::renameFile(const QWidget* context, FileViewServices s, VaultFile file)
{
    QPointer<QWidget> ctx(mutableWidget(context));
    const std::optional<QString> name = co_await askFileName(ctx, file.name);
    if (!name || name->isEmpty() || *name == file.name || !ctx) {
        co_return false;
    }
    // Fetched after the dialog has closed, so the check reflects the state at the time of the
    // rename and not at the time of the question.
    const SecretKeyPtr key = s.key();
    if (!key || !s.files) {
        co_return false;
    }
    co_await s.files->renameFile(file.id, *name, key);
    co_return true;
}

namespace {

// The widget's rectangle in the coordinates of its window. The send actions take it before their
// first wait, while the widget is still the one the user acted on; a hidden or missing widget
// gives no rectangle.
std::optional<QRect> originOf(const QWidget* w)
{
    if (!w || !w->isVisible()) {
        return std::nullopt;
    }
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

struct SplitFiles {
    QList<VaultFile> available;
    int skipped = 0;
};

// Keeps the order of the files and only counts the ones left out, since the notice needs no more
// than their number.
SplitFiles split(const QList<VaultFile>& files)
{
    SplitFiles out;
    for (const VaultFile& f : files) {
        if (isFileAvailable(f)) {
            out.available << f;
        } else {
            ++out.skipped;
        }
    }
    return out;
}

// A missing share service counts the same as one that took nothing, so callers need only one
// failure path.
bool handOver(const FileViewServices& s, const ShareRequest& request)
{
    return s.share && s.share(request);
}

// Nothing on this desktop takes a file to send (no file manager): the user is told, and can save a
// copy where they choose instead.
void offerDownloadInstead(const QPointer<QWidget>& ctx, const FileViewServices& s, const VaultFile& file)
{
    qCWarning(lcFiles).noquote() << "FileActions: no program took the file to send";
    if (!ctx) {
        return;
    }
    auto* content = new ThemedLabel(say(ctx, k::filesSendFailed), TextRole::bodyMedium);
    content->setWordWrap(true);
    // Passed by, it goes like any notice: what the user does next is told at once.
    AppSnackBar::showOffer(content, ctx,
                           SnackAction{say(ctx, k::filesDownload), [ctx, s, file] {
                                           // The offer can be pressed long after the send has
                                           // ended, so the widget is tested at that moment, and
                                           // services and file are captured as copies.
                                           if (Navigator* nav = ctx ? Navigator::of(ctx) : nullptr) {
                                               nav->present(FileActions::downloadFile(ctx, s, file));
                                           }
                                       }});
}

void tellNotSent(const QPointer<QWidget>& ctx, std::string_view failedKey)
{
    qCWarning(lcFiles).noquote() << "FileActions: no program took what was to be sent";
    if (ctx) {
        AppSnackBar::show(ctx, say(ctx, failedKey));
    }
}

// The plain copies of one send, side by side in one private folder of their own, so that the
// desktop is shown every file of the send at once. The folder goes with the other plain copies
// when the vault locks; a send that fails takes it away at once.
class ShareCopies {
  public:
    explicit ShareCopies(SecureFileStorage& storage) : m_storage(storage) {}
    // The object owns the folder on disk; a copy of it would remove the same folder a second time,
    // possibly under a program that is using it.
    ShareCopies(const ShareCopies&) = delete;
    ShareCopies& operator=(const ShareCopies&) = delete;
    // Cleans up on every way out, including an exception during an export, because the flag is set
    // only by a successful hand-over. An empty m_dir means that no folder was made; it must be
    // skipped, since QDir takes an empty path as the current directory.
    ~ShareCopies()
    {
        if (!m_handedOver && !m_dir.isEmpty()) {
            QDir(m_dir).removeRecursively();
        }
    }

    // A new empty owner-only file for `name` in the send's folder.
    QString pathFor(const QString& name)
    {
        // The folder is made with the first file and reused for the following ones, which keeps
        // the files of one send together.
        if (m_dir.isEmpty()) {
            m_dir = m_storage.allocateShareDir();
        }
        return SecureFileStorage::createFileIn(m_dir, name);
    }
    // Taken, the copies belong to the program that took them and stay until the sweep; not
    // taken, they go at once.
    bool handOver(const FileViewServices& s, const ShareRequest& request)
    {
        // The qualified name is needed: inside the class, handOver alone would find this member
        // and not the free function.
        m_handedOver = quorvan::handOver(s, request);
        return m_handedOver;
    }

  private:
    SecureFileStorage& m_storage;
    QString m_dir;
    bool m_handedOver = false;
};

} // namespace

// Exports one file and offers it to the desktop. If no program takes it, the user is offered a
// download; if the export throws, the failure is reported instead. In both cases the plain copy
// goes when copies leaves scope at the end of the coroutine.
QCoro::Task<void> FileActions::sendFile(const QWidget* context, FileViewServices s, VaultFile file)
{
    QPointer<QWidget> ctx(mutableWidget(context));
    const SecretKeyPtr key = s.key();
    if (!key || !s.files || !s.storage) {
        co_return;
    }
    ShareRequest request;
    request.origin = originOf(ctx);
    ShareCopies copies(*s.storage);
    try {
        const QString path = copies.pathFor(file.name);
        co_await s.files->exportFileTo(file.id, path, key);
        request.files << ShareRequest::Entry{path, file.mimeType};
        if (!copies.handOver(s, request)) {
            offerDownloadInstead(ctx, s, file);
        }
    } catch (const std::exception& e) {
        reportFailure(ctx, e, k::filesSendFailed, "send");
    }
}

QCoro::Task<void> FileActions::sendFiles(const QWidget* context, FileViewServices s, QList<VaultFile> files)
{
    QPointer<QWidget> ctx(mutableWidget(context));
    const SecretKeyPtr key = s.key();
    if (!key || !s.files || !s.storage) {
        co_return;
    }
    const SplitFiles parts = split(files);
    // Nothing has been awaited yet, so the widget is still the one the caller passed and is used
    // untested, unlike after the exports below.
    if (parts.available.isEmpty()) {
        AppSnackBar::show(ctx, say(ctx, k::filesSendSkippedMissing, parts.skipped));
        co_return;
    }
    ShareRequest request;
    request.origin = originOf(ctx);
    ShareCopies copies(*s.storage);
    try {
        // One failed export ends the whole send: the exception leaves the loop, nothing is handed
        // over and the copies made so far are removed. Files known to be unavailable were sorted
        // out before and do not cause this.
        for (const VaultFile& file : parts.available) {
            const QString path = copies.pathFor(file.name);
            co_await s.files->exportFileTo(file.id, path, key);
            request.files << ShareRequest::Entry{path, file.mimeType};
        }
        if (parts.skipped > 0 && ctx) {
            AppSnackBar::show(ctx, say(ctx, k::filesSendSkippedMissing, parts.skipped));
        }
        if (!copies.handOver(s, request)) {
            tellNotSent(ctx, k::filesSendAllFailed);
        }
    } catch (const std::exception& e) {
        reportFailure(ctx, e, k::filesSendAllFailed, "send all");
    }
}

// Sends an item's text together with its files. Without an available file the text travels inside
// the request, which needs neither key nor storage. With files it becomes a text file of its own,
// placed before them, so that the request consists of files only. The title serves as subject in
// both cases.
QCoro::Task<void> FileActions::sendItem(const QWidget* context, FileViewServices s, QList<VaultFile> files,
                                        QString text, QString title)
{
    QPointer<QWidget> ctx(mutableWidget(context));
    ShareRequest request;
    request.origin = originOf(ctx);
    request.subject = title;
    const SplitFiles parts = split(files);
    if (parts.available.isEmpty()) {
        // Missing files do not hold back the text: the user is told how many were left out and the
        // send goes on.
        if (parts.skipped > 0) {
            AppSnackBar::show(ctx, say(ctx, k::filesSendSkippedMissing, parts.skipped));
        }
        request.text = text;
        if (!handOver(s, request)) {
            tellNotSent(ctx, k::itemSendFailed);
        }
        co_return;
    }
    const SecretKeyPtr key = s.key();
    if (!key || !s.files || !s.storage) {
        co_return;
    }
    ShareCopies copies(*s.storage);
    try {
        const QString textPath = copies.pathFor(itemTextFileName(title));
        QFile out(textPath);
        // Truncate is harmless here because pathFor has just created the file empty. A file that
        // cannot be opened and a write that reports an error end the send the same way.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text.toUtf8()) < 0) {
            throw FileStoreError(QStringLiteral("Could not write the item text"));
        }
        // Closed before the hand-over so that buffered text is in the file when another program
        // reads it.
        out.close();
        request.files << ShareRequest::Entry{textPath, QStringLiteral("text/plain")};
        for (const VaultFile& file : parts.available) {
            const QString path = copies.pathFor(file.name);
            co_await s.files->exportFileTo(file.id, path, key);
            request.files << ShareRequest::Entry{path, file.mimeType};
        }
        if (parts.skipped > 0 && ctx) {
            AppSnackBar::show(ctx, say(ctx, k::filesSendSkippedMissing, parts.skipped));
        }
        if (!copies.handOver(s, request)) {
            tellNotSent(ctx, k::itemSendFailed);
        }
    } catch (const std::exception& e) {
        reportFailure(ctx, e, k::itemSendFailed, "send item");
    }
}

// Camera pictures come from the capture service, which gets the widget, and the other sources from
// the picker. A missing service yields an empty list, which callers handle like a pick without
// files.
QCoro::Task<QList<PickedFile>> FileActions::pickFiles(const QWidget* context, FileViewServices s,
                                                      FileSource source)
{
    if (source == FileSource::camera) {
        if (!s.capture) {
            co_return {};
        }
        co_return co_await s.capture(context);
    }
    if (!s.picker) {
        co_return {};
    }
    co_return co_await s.picker->pick(source);
}

QCoro::Task<QList<VaultFile>> FileActions::addFiles(const QWidget* context, FileViewServices s,
                                                    QString itemId, FileSource source)
{
    QPointer<QWidget> ctx(mutableWidget(context));
    const QList<PickedFile> picked = co_await pickFiles(ctx, s, source);
    if (picked.isEmpty()) {
        co_return {};
    }
    // The picked files have no user left to report to, so they are discarded and not attached.
    if (!ctx) {
        QStringList paths;
        for (const PickedFile& p : picked) {
            paths << p.path;
        }
        if (s.storage) {
            s.storage->discardCaptures(paths);
        }
        co_return {};
    }
    co_return co_await attachPicked(ctx, s, itemId, picked);
}

// Adds the picked files to the item one after another and returns those that were stored, which
// can be fewer than were picked. It takes over the picked paths: they are discarded on the early
// return as well as after the loop, so callers must not use them afterwards. A file that fails
// does not stop the others. The widget serves only for progress and notices, so the work goes on
// without it.
QCoro::Task<QList<VaultFile>> FileActions::attachPicked(const QWidget* context, FileViewServices s,
                                                        QString itemId, QList<PickedFile> picked,
                                                        SizeNotice sizeNotice)
{
    QPointer<QWidget> ctx(mutableWidget(context));
    QStringList paths;
    for (const PickedFile& p : picked) {
        paths << p.path;
    }
    auto discard = [&] {
        if (s.storage) {
            s.storage->discardCaptures(paths);
        }
    };
    const SecretKeyPtr key = s.key();
    if (!key || !s.files) {
        discard();
        co_return {};
    }
    QPointer<AttachProgress> progress;
    // A single file is added without a dialog. From two on the dialog is created before the loop,
    // with the full number of files as its total.
    if (picked.size() >= 2 && ctx) {
        progress = new AttachProgress(ctx, int(picked.size()));
    }
    QList<VaultFile> added;
    int skipped = 0;
    int failed = 0;
    int done = 0;
    for (const PickedFile& file : picked) {
        if (progress) {
            progress->setProgress(done + 1, file.name);
        }
        // Counted before the size check, so skipped files move the progress too: with three files
        // the dialog is given 1, 2 and 3 even if the second is too large.
        ++done;
        // A file of exactly kMaxFileBytes passes. The picked size spares a call that would fail; a
        // file the repository itself finds too large is counted as skipped in the catch below.
        if (file.sizeBytes > kMaxFileBytes) {
            ++skipped;
            continue;
        }
        try {
            added << co_await s.files->addFile(itemId, file.mimeType, file.name, file.path, key);
        } catch (const FileTooLargeException&) {
            ++skipped;
        } catch (const std::exception& e) {
            qCWarning(lcFiles).noquote() << "FileActions: add failed:" << e.what();
            ++failed;
        }
    }
    if (progress) {
        progress->dismiss();
        progress->deleteLater();
    }
    // Must come after the loop, because addFile is given these paths to read from. Skipped and
    // failed files are discarded along with the added ones.
    discard();
    if (ctx) {
        const QString limit = formatSize(kMaxFileBytes);
        // Only one notice is shown, and skipped files come first: with one skipped and one failed,
        // the user reads about the size limit. The text without a count appears only for a single
        // picked file under SizeNotice::byPickedCount; otherwise even one skipped file gets the
        // counted text. Success is shown only when nothing was skipped or failed.
        if (skipped > 0) {
            const bool alone = picked.size() == 1 && sizeNotice == SizeNotice::byPickedCount;
            AppSnackBar::show(ctx, alone ? say(ctx, k::filesTooLarge, limit)
                                         : say(ctx, k::filesSkippedTooLarge, skipped, limit));
        } else if (failed == 0 && !added.isEmpty()) {
            AppSnackBar::showSuccess(ctx, say(ctx, k::filesAddedCountSnack, int(added.size())));
        } else if (failed > 0) {
            AppSnackBar::show(ctx, say(ctx, k::filesAddFailed));
        }
    }
    co_return added;
}

// Runs a program to its end without blocking the event loop. The process object lives in the
// coroutine frame, so it exists until the result has been read. Standard input is the null device,
// so a program that asks for input sees its end at once instead of waiting.
QCoro::Task<ProcessOutcome> runProgram(QString program, QStringList arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    ProcessOutcome outcome;
    const bool started = co_await qCoro(process).start();
    // started is written only on this path; after a successful start the outcome keeps its
    // default, which launchOnDesktop relies on.
    if (!started) {
        outcome.started = false;
        outcome.startError = process.errorString();
        co_return outcome;
    }
    // -1 switches the time limit off: a slow opener is waited for and not taken for a failed one.
    co_await qCoro(process).waitForFinished(-1);
    // After a crash the exit code means nothing, so -1 takes its place and cannot be confused with
    // a successful 0.
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.standardError = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    co_return outcome;
}

// The file picker leaves the switch and shares the final return, which also gives any other value
// a usable icon. label and tooltip are built the same way.
QString FileSourcePresentation::icon(FileSource source)
{
    switch (source) {
    case FileSource::camera:
        return QStringLiteral("photo_camera");
    case FileSource::gallery:
        return QStringLiteral("photo_library");
    case FileSource::filePicker:
        break;
    }
    return QStringLiteral("description");
}

// singleSource changes only the file picker's text: where it is the sole source the label names
// the action of adding, beside others it names the kind of source. chooseSource passes false
// because its sheet lists sources side by side.
QString FileSourcePresentation::label(FileSource source, bool singleSource)
{
    switch (source) {
    case FileSource::camera:
        return uiTextOf(k::filesSourceCamera);
    case FileSource::gallery:
        return uiTextOf(k::filesSourcePhotos);
    case FileSource::filePicker:
        break;
    }
    return uiTextOf(singleSource ? k::filesAdd : k::filesSourceDocuments);
}

// With a single source the tooltip uses the same text as the label.
QString FileSourcePresentation::tooltip(FileSource source, bool singleSource)
{
    switch (source) {
    case FileSource::camera:
        return uiTextOf(k::filesSourceCameraTooltip);
    case FileSource::gallery:
        return uiTextOf(k::filesSourcePhotosTooltip);
    case FileSource::filePicker:
        break;
    }
    return uiTextOf(singleSource ? k::filesAdd : k::filesSourceDocumentsTooltip);
}

} // namespace quorvan
