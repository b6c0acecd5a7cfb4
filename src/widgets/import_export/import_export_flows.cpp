/*
 * Runs the import and export dialogs as coroutines that take their services by value. An import
 * picks a file, reads it off the UI thread and branches on its content: a KDBX database goes
 * through a credentials loop, a known CSV layout through a confirmation, an unknown one through
 * the mapping screen, and an own export straight to the parser. The branches meet again in
 * ImportPreviewScreen. An export shows a warning, asks for a path and hands over to the exporter.
 * The starting widget can die while a coroutine is suspended, so it is held in a QPointer and
 * tested again after awaits before it is used.
 */
#include "widgets/import_export/import_export_flows.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/task_scope.h"
#include "foundation/utils/off_thread.h"
#include "services/app/auth_service.h"
#include "services/import_export/csv_format_detector.h"
#include "services/import_export/export_service.h"
#include "services/import_export/generic_csv_converter.h"
#include "services/import_export/import_export_error.h"
#include "services/import_export/import_service.h"
#include "services/import_export/kdbx/kdbx_import_job.h"
#include "services/import_export/kdbx/kdbx_reader.h"
#include "store/files/file_picker_service.h"
#include "viewmodels/csv_mapping_view_model.h"
#include "viewmodels/error_messages.h"
#include "widgets/import_export/csv_mapping_screen.h"
#include "widgets/import_export/import_preview_screen.h"
#include "widgets/import_export/kdbx_unlock_dialog.h"
#include "widgets/import_export/kdbx_unlock_progress.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

namespace quorvan {

namespace k = l10n::key;

namespace {

Q_LOGGING_CATEGORY(lcFlows, "quorvan.import_export.flows")

const ThemeColor kOnError = [](const AppTheme& t) { return t.scheme.onError; };

// Appends one wrapping label per key, in the order given, below whatever the column already holds.
void bulletLines(QVBoxLayout* column, const AppLocalizations& l, std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys) {
        auto* line = new ThemedLabel(QStringLiteral("  \u2022 ") + l.text(key));
        line->setWordWrap(true);
        column->addWidget(line);
    }
}

// A progress notice: a small spinner and a text that can change while it shows.
struct ProgressNotice {
    // Both pointers turn null when their widgets are deleted, so a notice whose row is already
    // gone, or one that was never shown, can still be closed.
    QPointer<QWidget> widget;
    QPointer<ThemedLabel> label;

    static ProgressNotice show(const QWidget* context, const QString& text)
    {
        ProgressNotice notice;
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("progressNotice"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(16);
        layout->addWidget(new BusySpinner(20, 2));
        notice.label = new ThemedLabel(text);
        layout->addWidget(notice.label, 1);
        notice.widget = row;
        AppSnackBar::showCustom(row, context, std::nullopt, 300000);
        return notice;
    }
    void setText(const QString& text) const
    {
        if (label) {
            label->setText(text);
        }
    }
    void close(const QWidget* context) const
    {
        Navigator* nav = Navigator::of(context);
        QWidget* current = nav != nullptr ? nav->snackBars()->current() : nullptr;
        // Another snack bar may have taken this one's place in the meantime. The current one is
        // closed only if it contains this notice's row, so an unrelated message stays on screen.
        if (current != nullptr && widget && current->isAncestorOf(widget)) {
            nav->snackBars()->closeCurrent();
        }
        // The row may be outside the current snack bar, so it is released here as well; if closing
        // already deleted it, the pointer is null and nothing happens.
        if (widget) {
            widget->deleteLater();
        }
    }
};

// The modal card shown while an own export is read: a spinner with the text below it. The user
// cannot dismiss it; the flow closes it once the archive is read.
class ParsingProgress : public QObject {
  public:
    // The context becomes the QObject parent, so the progress object goes away with the view even
    // if the flow never reaches close().
    ParsingProgress(QWidget* context, const QString& text) : QObject(context)
    {
        auto* card = new QWidget;
        card->setObjectName(QStringLiteral("importParsingProgress"));
        auto* column = new QVBoxLayout(card);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(16);
        column->addWidget(new BusySpinner(36, 3), 0, Qt::AlignHCenter);
        auto* label = new ThemedLabel(text);
        label->setAlignment(Qt::AlignCenter);
        column->addWidget(label);
        m_card = card;
        m_tasks.start(run(context, card), "progress card");
    }
    void close()
    {
        if (m_card) {
            // The pointer is cleared right after closing, which turns a second close() into a
            // no-op. The import flow relies on this when an error follows a finished parse.
            closeRoute(m_card);
            m_card = nullptr;
        }
    }

  private:
    // Static, with its arguments passed by value: the coroutine frame holds what it needs and does
    // not reach into the object's members. It stays suspended in the dialog until the card's route
    // is closed.
    static QCoro::Task<void> run(const QWidget* context, QWidget* card)
    {
        co_await showDialog(context, card, false);
    }
    QPointer<QWidget> m_card;
    TaskScope m_tasks{QStringLiteral("ParsingProgress")};
};

// Turns an exception into text for the user. A file read error is also logged here and gets an
// "Exception: " prefix; other kinds pass straight through userMessage.
QString describe(const std::exception& e, const AppLocalizations& l)
{
    if (dynamic_cast<const ImportFileReadError*>(&e) != nullptr) {
        qCWarning(lcFlows) << "Import: the picked file could not be read:" << e.what();
        return QStringLiteral("Exception: ") + userMessage(e, l);
    }
    return userMessage(e, l);
}

// The catalogue's reading of a type text; tasks and task lists, which the catalogue does not
// list, keep their own types so an exported task comes back as a task.
ItemTypeResolver typeResolverFor(const AppLocalizations& l)
{
    // The localizations are captured by value because the resolver is returned and called after
    // the reference parameter may have ended. Surrounding blanks are ignored for the two task
    // types, while the catalogue gets the text untrimmed.
    return [l](const QString& text) -> std::optional<QString> {
        const QString trimmed = text.trimmed();
        if (trimmed == QLatin1String(kTaskType) || trimmed == QLatin1String(kTaskListType)) {
            return trimmed;
        }
        return resolveItemTypeFromValue(text, l);
    };
}

// Picks the three services the preview needs. The braces fill the struct by position, so the order
// here has to match its declaration.
ImportPreviewServices previewServices(const ImportExportServices& services)
{
    return {services.importer, services.auth, services.items};
}

// The rows as the mapping makes them, shown in the preview; true once they were imported.
QCoro::Task<bool> pushPreview(QPointer<QWidget> view, ImportExportServices services,
                              CsvMappingViewModel* model)
{
    // Localizations are taken before the view is tested, and the conversion runs synchronously on
    // the calling thread. The model is a borrowed pointer: the caller keeps it alive until this
    // task completes.
    const AppLocalizations l = AppLocalizations::of(view);
    CsvConversionResult converted = model->buildItems();
    if (!view) {
        co_return false;
    }
    // A mapping that yields no items ends in an error message and false, which tells the mapping
    // screen that no import was completed.
    if (converted.items.isEmpty()) {
        AppSnackBar::showError(view, l.text(k::noItemsFound));
        co_return false;
    }
    VaultParseResult parsed;
    parsed.items = std::move(converted.items);
    co_return co_await ImportPreviewScreen::open(view, previewServices(services), std::move(parsed), true);
}

// Continuing from the mapping screen: the mapping is remembered for the layout first.
QCoro::Task<bool> previewFromMapping(QPointer<QWidget> screen, ImportExportServices services,
                                     CsvMappingViewModel* model)
{
    // Saved before the conversion, so the mapping is kept even when it produces no items or the
    // user leaves the preview without importing.
    model->rememberMapping();
    co_return co_await pushPreview(screen, services, model);
}

// Builds the model shared by the mapping screen and the direct import of a known layout. It takes
// over the detection, so the caller must have read what it needs from it first.
std::unique_ptr<CsvMappingViewModel> buildViewModel(const QWidget* view, ImportExportServices services,
                                                    CsvDetection detection, const QString& fileName)
{
    const AppLocalizations l = AppLocalizations::of(view);
    // A re-read works on the text the detection read: for a ZIP, its CSV member.
    QString text = detection.text;
    // The text was copied above because the detection is moved in this same call; reading
    // detection.text among these arguments could find it already emptied. The label callback
    // captures the localizations by value, as it outlives this function.
    return std::make_unique<CsvMappingViewModel>(
        std::move(detection), [l](const QString& key) { return getFieldLabel(key, l); }, fileName,
        services.settings, std::move(text), typeResolverFor(l), l.text(k::untitled));
}

// The coroutine frame owns the model, and both the screen and the preview started from it borrow
// it. Awaiting the screen to its end is what keeps those pointers valid.
QCoro::Task<void> openMappingScreen(QPointer<QWidget> view, ImportExportServices services,
                                    CsvDetection detection, QString fileName)
{
    const std::unique_ptr<CsvMappingViewModel> model =
        buildViewModel(view, services, std::move(detection), fileName);
    // Awaited before the screen opens, so the user starts from the mapping saved earlier. The view
    // can vanish during this wait, hence the test that follows.
    co_await model->restoreSavedMapping();
    if (!view) {
        co_return;
    }
    // The callback is a plain lambda that returns another coroutine's task. The services are
    // copied into that coroutine's own frame, so the task does not depend on the lambda's captures
    // staying alive.
    co_await CsvMappingScreen::open(view, model.get(),
                                    [services](CsvMappingScreen* screen, CsvMappingViewModel* vm) {
                                        return previewFromMapping(screen, services, vm);
                                    });
}

// A file in a layout we know: the user confirms, adjusts the mapping or stops.
QCoro::Task<void> confirmKnownProfile(QPointer<QWidget> view, ImportExportServices services,
                                      CsvDetection detection, QString fileName)
{
    // The shown name and the row count are read up front, while the detection is still intact;
    // both ways onward move it away.
    const AppLocalizations l = AppLocalizations::of(view);
    const QString name = shownProfileName(detection, l);
    // The title opens with a capital also where it starts with a plain word ("browser").
    QString title = l.format(k::csvDetectedFormat, name);
    // An empty title has no first character to change, so indexing it has to be guarded.
    if (!title.isEmpty()) {
        title[0] = title[0].toUpper();
    }
    auto* body = new ThemedLabel(l.format(k::csvDetectedFormatBody, name, detection.rowCount()));
    body->setObjectName(QStringLiteral("csvDetectedFormatBody"));
    body->setWordWrap(true);
    QPushButton* cancel = dialogButton(l.text(k::cancel), QStringLiteral("cancel"), ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* adjust = dialogButton(l.text(k::csvAdjustMapping), QStringLiteral("adjust"));
    adjust->setObjectName(QStringLiteral("csvAdjustMappingButton"));
    auto* import = new PrimaryButton(l.text(k::importItems), {});
    import->setObjectName(QStringLiteral("csvImportKnownButton"));
    import->setDefault(true);
    import->setOnPressed([import] { closeRoute(import, QStringLiteral("import"));
});
// The buttons close the dialog with a string: "cancel", "adjust" or "import". A dialog that closes
// without a result gives an empty choice, which takes the same exit as "cancel".
const RouteResult answer = co_await AppDialog::show(view, title, body, {cancel, adjust, import});
const QString choice = answer ? answer->toString() : QString();
if (!view || (choice != QLatin1String("adjust") && choice != QLatin1String("import"))) {
    co_return;
}
// Returns after moving the detection, so the import path below never sees a moved-from value.
if (choice == QLatin1String("adjust")) {
    co_await openMappingScreen(view, services, std::move(detection), fileName);
    co_return;
}
const std::unique_ptr<CsvMappingViewModel> model =
    buildViewModel(view, services, std::move(detection), fileName);
// The direct import also applies a mapping saved earlier, then goes to the preview without showing
// the mapping screen.
co_await model->restoreSavedMapping();
if (view) {
    co_await pushPreview(view, services, model.get());
}
} // namespace

// The line the unlock dialog shows after a failed attempt, by the kind of failure.
QString kdbxFailureText(const std::exception_ptr& error, const AppLocalizations& l)
{
    // Rethrowing is how the concrete type behind an exception_ptr is recovered. The pointer must
    // not be null, which the caller ensures by testing it first. The std::exception handler has to
    // stay last, or it would catch the KDBX errors derived from it before their own handlers.
    try {
        std::rethrow_exception(error);
    } catch (const KdbxWrongCredentialsException&) {
        // Wrong credentials are an ordinary outcome of typing a password, so this case shows its
        // text without a log entry.
        return l.text(k::kdbxWrongCredentials);
    } catch (const KdbxUnsupportedException& e) {
        qCInfo(lcFlows) << "ImportExportFlows: KDBX import: unsupported database:" << e.kdbxMessage();
        return userMessage(e, l);
    } catch (const KdbxFormatException& e) {
        qCWarning(lcFlows) << "ImportExportFlows: KDBX import: unreadable database:" << e.kdbxMessage();
        return l.text(k::kdbxCorruptFile);
    } catch (const std::exception& e) {
        return l.text(k::importFailed) + QStringLiteral(": ") + describe(e, l);
    }
}

// What was left out of a database's import, for the notice before the preview.
QString kdbxSkippedSummary(const AppLocalizations& l, const KdbxParseResult& result)
{
    // Only counts above zero add a part. With 2 attachments, 0 history entries and 1 recycled
    // entry, the result is two phrases joined by a comma; with three zeros it is empty, and the
    // caller does not ask in that case.
    QStringList parts;
    if (result.skippedAttachments > 0) {
        parts << l.format(k::kdbxSkippedAttachments, result.skippedAttachments);
    }
    if (result.skippedHistory > 0) {
        parts << l.format(k::kdbxSkippedHistory, result.skippedHistory);
    }
    if (result.skippedRecycled > 0) {
        parts << l.format(k::kdbxSkippedRecycled, result.skippedRecycled);
    }
    return parts.join(QStringLiteral(", "));
}

// Asks for the credentials until the database opens, the user gives up or the view is gone;
// the key file chosen stays chosen between attempts, the password does not.
QCoro::Task<void> openKdbx(QPointer<QWidget> view, ImportExportServices services, QByteArray bytes,
                           QString fileName)
{
    const AppLocalizations l = AppLocalizations::of(view);
    // These two outlive a single attempt: the error text explains the previous failure in the next
    // dialog, and the key file selection is offered again.
    std::optional<QString> errorText;
    std::optional<KdbxKeyFileSelection> keyFile;
    while (view) {
        std::optional<KdbxUnlockResult> unlock =
            co_await KdbxUnlockDialog::show(view, errorText, keyFile, services.dialogs);
        // No result means the user gave up, which ends the import without a message.
        if (!unlock || !view) {
            co_return;
        }
        keyFile = unlock->keyFileSelection;
        // The bytes are copied into the request rather than moved, because a further attempt needs
        // the same file content again.
        KdbxParseRequest request{bytes, unlock->credentials, l.text(k::untitled)};
        // Wiped as soon as the request is built, so the dialog's result does not hold the
        // credentials through the whole unlock.
        unlock->credentials.wipe();
        const KdbxUnlockProgress::Outcome outcome =
            co_await KdbxUnlockProgress::run(view, std::move(request));
        if (!view) {
            co_return;
        }
        if (outcome.error) {
            // Stored for the next round instead of shown at once: the loop reopens the dialog with
            // this line in it.
            errorText = kdbxFailureText(outcome.error, l);
            continue;
        }
        // Cleared before the check for a stopped run. If the first attempt fails on a wrong
        // password and the user stops the second, the third dialog opens without the old error.
        errorText.reset();
        if (!outcome.result) {
            continue; // stopped by the user: back to the credentials
        }
        const KdbxParseResult& result = *outcome.result;
        // An unlocked database without entries ends the flow. Asking again would not help, since
        // the credentials were accepted.
        if (result.entries.isEmpty()) {
            AppSnackBar::showError(view, l.text(k::kdbxNoEntries));
            co_return;
        }
        // One count above zero is enough for the notice, so the summary placed in it is never
        // empty.
        if (result.skippedAttachments > 0 || result.skippedHistory > 0 || result.skippedRecycled > 0) {
            AppSnackBar::show(view, l.format(k::kdbxSkippedNotice, kdbxSkippedSummary(l, result)));
        }
        VaultParseResult parsed;
        // The packed entries become records (one JSON object per field) only now, off the UI
        // thread.
        parsed.items = co_await offThread([result] { return result.toItems(); });
        if (!view) {
            co_return;
        }
        co_await ImportPreviewScreen::open(view, previewServices(services), std::move(parsed), true);
        co_return;
    }
}

} // namespace quorvan

// Builds the warning without a parent and returns it unshown; the caller passes it to showDialog.
// It is given no widget, so it uses the current localizations rather than those of a context.
QWidget* makeExportWarningDialog()
{
    const AppLocalizations l = AppLocalizations::current();
    auto* title = new QWidget;
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(12);
    auto* icon = new IconLabel(QStringLiteral("warning"), 24);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.onError; });
    titleRow->addWidget(icon);
    titleRow->addWidget(new ThemedLabel(l.text(k::exportWarning), TextRole::titleLarge, kOnError, 700), 1);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* message = new ThemedLabel(l.text(k::exportWarningMessage), TextRole::bodyMedium, {}, 700);
    message->setWordWrap(true);
    column->addWidget(message);
    column->addSpacing(16);
    column->addWidget(new ThemedLabel(l.text(k::exportContains)));
    column->addSpacing(12);
    bulletLines(column, l,
                {k::exportContainsPasswords, k::exportContainsSensitiveData, k::exportContainsRelationships,
                 k::exportContainsFiles});
    column->addSpacing(16);
    column->addWidget(new ThemedLabel(l.text(k::securityRecommendations), TextRole::bodyMedium, {}, 700));
    column->addSpacing(12);
    bulletLines(
        column, l,
        {k::securityStoreSecure, k::securityDeleteAfterBackup, k::securityNoCloud, k::securityNoEmail});
    auto* scroll = new QScrollArea;
    scroll->setWidget(body);
    // Lets the body follow the width of the scroll area, so the wrapping labels break at the
    // visible edge instead of forcing a sideways scroll.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The body shows through: the list scrolls on the dialog's own colour.
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->setMinimumWidth(360);

    // The buttons carry bool answers here, unlike the string answers of the known layout dialog.
    // The export flow goes on only when it receives true.
    QPushButton* cancel = dialogButton(l.text(k::cancel), false, ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* confirm = dialogButton(l.text(k::csvExport), true);
    confirm->setObjectName(QStringLiteral("exportButton"));
    confirm->setIcon(
        materialIcon(QStringLiteral("file_download"), [](const AppTheme& t) { return t.scheme.primary; }));
    auto* dialog = new HeaderDialog(title, currentTheme().scheme.error, scroll, QMargins(24, 24, 24, 24),
                                    {cancel, confirm});
    dialog->setObjectName(QStringLiteral("exportWarningDialog"));
    DialogHeader* header = dialog->header();
    // The header was given a fixed colour value at construction, so a theme change has to set it
    // again. With the header as the connection's context object, the connection ends when the
    // header is destroyed.
    QObject::connect(&ThemeManager::instance(), &ThemeManager::themeChanged, header,
                     [header] { header->setColor(currentTheme().scheme.error); });
    return dialog;
}

// Warns, asks for the target path, then exports; the item ids are handed to the exporter as
// received. Errors from the save dialog onward are logged and, while the view exists, shown.
QCoro::Task<void> ExportHelper::startExportFlow(QWidget* context, ImportExportServices services,
                                                std::optional<QStringList> itemIds)
{
    QPointer<QWidget> view(context);
    const AppLocalizations l = AppLocalizations::of(context);
    const RouteResult answer = co_await showDialog(context, makeExportWarningDialog());
    // The answer can be absent or hold something other than a bool, so both are ruled out before
    // its value counts as consent.
    if (!answer || !answer->canConvert<bool>() || !answer->toBool() || !view) {
        co_return;
    }
    // Declared outside the try block so the handler can close it too. If the failure comes before
    // it was shown, its pointers are null and closing it leaves other snack bars alone.
    ProgressNotice notice;
    try {
        const std::optional<QString> path = co_await services.dialogs->saveFile(
            l.text(k::saveVaultExport), ExportService::generateExportFilename());
        // A cancelled save dialog ends the flow silently, before a notice appears.
        if (!path || path->isEmpty()) {
            co_return;
        }
        if (view) {
            notice = ProgressNotice::show(view, l.text(k::generatingExport));
        }
        // Runs even if the view disappeared after the path was chosen; the view tests around it
        // guard just the messages.
        co_await services.exporter->exportVaultToFile(*path, itemIds);
        if (view) {
            notice.close(view);
            AppSnackBar::showSuccess(view, l.text(k::exportSavedSuccessfully));
        }
    } catch (const std::exception& e) {
        qCWarning(lcFlows) << "ExportHelper: export failed:" << e.what();
        if (view) {
            notice.close(view);
            AppSnackBar::showError(view, l.format(k::exportFailed, describe(e, l)));
        }
    }
}

// Inner flows are awaited inside this try block, so their exceptions arrive in the handler below
// as well. That is why the KDBX and CSV coroutines above have no general handler of their own.
QCoro::Task<void> ImportHelper::startImportFlow(QWidget* context, ImportExportServices services)
{
    QPointer<QWidget> view(context);
    const AppLocalizations l = AppLocalizations::of(context);
    QPointer<ParsingProgress> progress;
    // Captures the pointer by reference and so sees the card created later. It does nothing on
    // branches that never create one, or when the object died with the view.
    const auto closeProgress = [&progress] {
        if (progress) {
            progress->close();
            progress->deleteLater();
        }
    };
    try {
        const std::optional<FileDialogs::Chosen> chosen = co_await services.dialogs->openFile(
            l.text(k::csvImport),
            {QStringLiteral("csv"), QStringLiteral("zip"), QStringLiteral("txt"), QStringLiteral("kdbx")});
        if (!chosen || !view) {
            co_return;
        }
        const QString path = chosen->url.toLocalFile();
        // Prefers the name reported by the picker and falls back to the last part of the local
        // path.
        const QString fileName = chosen->name.isEmpty() ? QFileInfo(path).fileName() : chosen->name;
        // Opened on a worker thread so a large or slow file does not block the window.
        ImportFile file = co_await offThread([path] { return ImportService::openImportFile(path); });
        if (!view) {
            co_return;
        }
        // Recognised by its content alone, before any CSV sniffing, whatever the file is called.
        if (!file.archive && KdbxReader::looksLikeKdbx(file.bytes)) {
            co_await openKdbx(view, services, std::move(file.bytes), fileName);
            co_return;
        }
        CsvDetection detection =
            co_await offThread([file, fileName] { return ImportService::detect(file, fileName); });
        if (!view) {
            co_return;
        }
        // A known profile and an unknown layout are handled by their own flows and return. Any
        // other source falls through and is read as an own export.
        if (detection.source == CsvSource::knownProfile) {
            co_await confirmKnownProfile(view, services, std::move(detection), fileName);
            co_return;
        }
        if (detection.source == CsvSource::unknown) {
            co_await openMappingScreen(view, services, std::move(detection), fileName);
            co_return;
        }
        progress = new ParsingProgress(view, l.text(k::parsingVault));
        // An own export comes in two shapes: with an archive, the importer reads the archive
        // itself; without one, it parses the CSV text the detection already read.
        VaultParseResult parsed =
            file.archive ? co_await services.importer->parseVault(file.archive, typeResolverFor(l))
                         : co_await services.importer->parseExportCsv(detection.text, typeResolverFor(l));
        if (!view) {
            co_return;
        }
        // The card comes down before the preview opens, otherwise the modal card would still be up
        // while the user has to work in the preview.
        closeProgress();
        // The last argument is false here, whereas the mapped CSV and KDBX paths pass true.
        co_await ImportPreviewScreen::open(view, previewServices(services), std::move(parsed), false);
    } catch (const std::exception& e) {
        qCWarning(lcFlows) << "ImportHelper: import failed:" << e.what();
        // Without a view there is nowhere to show the error, so it is just logged. The progress
        // object is a child of the view and needs no closing then.
        if (view) {
            closeProgress();
            AppSnackBar::showError(view, l.text(k::importFailed) + QStringLiteral(": ") + describe(e, l));
        }
    }
}

} // namespace quorvan
