/*
 * Runs the dialogs and background steps for exporting the vault to a file and for importing items
 * from one. Export warns the user, asks for a target path and then lets the exporter write there.
 * Import reads the chosen file off the UI thread, sorts it by content into a KDBX database, the
 * app's own export or another CSV, and turns it into a VaultParseResult that goes through one
 * shared preview and import step. These flows are coroutines, so the window they started from can
 * close while they wait; they hold it in a QPointer and test it again before touching it.
 */
#include "ui/screens/import_export_flows.h"

#include "core/files/file_picker_service.h"
#include "core/import_export/csv_format_detector.h"
#include "core/import_export/csv_mapping_memory.h"
#include "core/import_export/export_service.h"
#include "core/import_export/generic_csv_converter.h"
#include "core/import_export/import_duplicate_detector.h"
#include "core/import_export/import_export_error.h"
#include "core/import_export/import_service.h"
#include "core/import_export/kdbx/kdbx_import_job.h"
#include "core/import_export/kdbx/kdbx_reader.h"
#include "core/services/auth_service.h"
#include "domain/item_type_definitions.h"
#include "l10n/app_localizations.h"
#include "l10n/l10n_keys.h"
#include "ui/app_theme/theme_manager.h"
#include "ui/common/app_checkbox.h"
#include "ui/common/busy_spinner.h"
#include "ui/common/house_dialogs.h"
#include "ui/common/icons.h"
#include "ui/common/navigation.h"
#include "ui/common/snack_bar.h"
#include "ui/common/themed_label.h"
#include "ui/screens/kdbx_unlock_dialog.h"
#include "ui/screens/kdbx_unlock_progress.h"
#include "ui/viewmodels/error_messages.h"
#include "utils/off_thread.h"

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

// Adds one wrapped, bulleted label per key, in the order given. The keys are read before the
// function returns, so callers can pass a braced list directly.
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
    // Both pointers are guarded because the row lives inside a snack bar that may delete it at any
    // time. Copies of the notice refer to the same widgets, so a callback can hold its own copy.
    QPointer<QWidget> widget;
    QPointer<ThemedLabel> label;

    // Builds the row and hands it to the snack bar at once. The result keeps guarded pointers
    // alone, so dropping a ProgressNotice does not take the row off the screen; close() has to be
    // called for that.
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
    // Does nothing once the label is gone, so a progress callback that fires late has no effect.
    void setText(const QString& text) const
    {
        if (label) {
            label->setText(text);
        }
    }
    // Takes the notice down without disturbing other messages. On a notice that was never shown
    // both pointers are null and nothing happens, which lets error paths call this without knowing
    // how far the flow got.
    void close(const QWidget* context) const
    {
        Navigator* nav = Navigator::of(context);
        QWidget* current = nav != nullptr ? nav->snackBars()->current() : nullptr;
        // The current bar is closed only if it holds this notice's row; otherwise a different
        // message that has since taken its place would vanish.
        if (current != nullptr && widget && current->isAncestorOf(widget)) {
            nav->snackBars()->closeCurrent();
        }
        // Covers a row that is not in the current bar. The pointer is tested again because closing
        // the bar may already have destroyed the row.
        if (widget) {
            widget->deleteLater();
        }
    }
};

// Chooses the text for a failed import or export. The two import/export exception types carry
// wording meant for the user and are shown as they are; anything else goes through userMessage.
QString describe(const std::exception& e, const AppLocalizations& l)
{
    if (dynamic_cast<const CsvDetectionException*>(&e) != nullptr ||
        dynamic_cast<const ImportExportError*>(&e) != nullptr) {
        return QString::fromUtf8(e.what());
    }
    return userMessage(e, l);
}

// The user's answers from the preview. The defaults are what a dialog left untouched yields: not
// confirmed, so nothing is imported, and duplicates skipped.
struct PreviewChoice {
    bool confirmed = false;
    bool skipDuplicates = true;
    bool addAsNew = false;
    bool replaceExisting = false;
};

// Returns a row without a parent, so the caller must put it in a layout. The object name goes on
// the checkbox, not on the row.
QWidget* checkRow(const QString& text, bool value, std::function<void(bool)> onChanged, const QString& name)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* box = new AppCheckbox(value, std::move(onChanged));
    box->setObjectName(name);
    layout->addWidget(box);
    auto* label = new ThemedLabel(text);
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    return row;
}

// What will be imported, with the choices that matter for this source.
QCoro::Task<PreviewChoice> showPreview(const QWidget* context, const VaultParseResult& parsed, int duplicates,
                                       bool ownExport, QString fileName, std::optional<QString> profileName)
{
    const AppLocalizations l = AppLocalizations::of(context);
    // Shared with the checkbox callbacks, which belong to widgets and may outlive this coroutine's
    // frame; capturing a local by reference could leave them dangling.
    auto choice = std::make_shared<PreviewChoice>();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("importPreviewContent"));
    auto* column = new QVBoxLayout(content);
    column->setSpacing(12);
    auto* source = new ThemedLabel(l.format(k::csvFileSummary, fileName, int(parsed.items.size())),
                                   TextRole::bodyMedium, {}, 700);
    source->setObjectName(QStringLiteral("importSummary"));
    source->setWordWrap(true);
    column->addWidget(source);
    if (profileName) {
        auto* known =
            new ThemedLabel(l.format(k::csvDetectedFormatBody, *profileName, int(parsed.items.size())));
        known->setWordWrap(true);
        column->addWidget(known);
    }
    if (!parsed.files.isEmpty()) {
        column->addWidget(new ThemedLabel(l.format(k::importFilesIncluded, int(parsed.files.size()))));
    }
    // Each type text that could not be resolved gets its own line with its count, naming the
    // password type as the one used instead.
    for (const auto& [type, count] : parsed.unresolvedTypes) {
        auto* line = new ThemedLabel(l.format(k::importUnrecognizedTypes, count,
                                              getItemTypeDisplayName(QStringLiteral("password"), l), type));
        line->setWordWrap(true);
        column->addWidget(line);
    }
    // Own exports offer adding or replacing, while other sources offer skipping, and that just
    // when duplicates were found. The two sets of choices are never shown together.
    if (ownExport) {
        column->addWidget(checkRow(
            l.text(k::addAsNew), false, [choice](bool v) { choice->addAsNew = v; },
            QStringLiteral("addAsNewBox")));
        column->addWidget(checkRow(
            l.text(k::replaceExisting), false, [choice](bool v) { choice->replaceExisting = v; },
            QStringLiteral("replaceExistingBox")));
    } else if (duplicates > 0) {
        column->addWidget(new ThemedLabel(l.text(k::csvLikelyDuplicate) + QStringLiteral(": ") +
                                          QString::number(duplicates)));
        // The box starts ticked to match the default of skipDuplicates, so leaving it alone and
        // reading the choice give the same answer. A changed default has to be changed in both
        // places.
        column->addWidget(checkRow(
            l.text(k::csvSkipDuplicates), true, [choice](bool v) { choice->skipDuplicates = v; },
            QStringLiteral("skipDuplicatesBox")));
    }
    QPushButton* cancel = dialogButton(l.text(k::cancel), false, ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* confirm = dialogButton(l.text(k::importItems), true);
    confirm->setObjectName(QStringLiteral("confirmButton"));
    const RouteResult result =
        co_await AppDialog::show(context, l.text(k::importPreview), content, {cancel, confirm}, true, true);
    // A dialog closed without an answer, or with one that is not a bool, counts as a refusal.
    choice->confirmed = result && result->canConvert<bool>() && result->toBool();
    // With both boxes ticked, addAsNew stays set and replaceExisting is cleared, so existing items
    // are not replaced.
    if (choice->addAsNew && choice->replaceExisting) {
        choice->replaceExisting = false; // the two options never go together
    }
    co_return *choice;
}

// The catalogue's reading of a type text; tasks and task lists, which the catalogue does not
// list, keep their own types so an exported task comes back as a task.
ItemTypeResolver typeResolverFor(const AppLocalizations& l)
{
    // The localizations are captured by value because the resolver is kept in the parse options
    // and can be called later from a worker thread.
    return [l](const QString& text) -> std::optional<QString> {
        const QString trimmed = text.trimmed();
        // The match ignores surrounding spaces but not case, and the trimmed text is what comes
        // back. Other text is passed on untrimmed to the catalogue lookup.
        if (trimmed == QLatin1String(kTaskType) || trimmed == QLatin1String(kTaskListType)) {
            return trimmed;
        }
        return resolveItemTypeFromValue(text, l);
    };
}

// Marks likely duplicates, shows what would be imported and imports it once the user confirms;
// reports the outcome. Failures propagate to the caller's message.
QCoro::Task<void> previewAndImport(QPointer<QWidget> view, ImportExportServices services,
                                   VaultParseResult parsed, bool ownExport, QString fileName,
                                   std::optional<QString> profileName, std::function<void()> onImported)
{
    const AppLocalizations l = AppLocalizations::of(view);
    ProgressNotice notice;
    try {
        QSet<QString> duplicates;
        // An own export is not checked for duplicates, and without a data key the check cannot
        // run. In both cases the set stays empty, so the preview offers no skip option.
        if (!ownExport && services.auth->dataKey()) {
            const ImportDuplicateDetector detector =
                co_await ImportDuplicateDetector::build(services.auth->dataKey(), *services.items);
            for (const ParsedItem& item : parsed.items) {
                if (detector.isDuplicate(item)) {
                    duplicates.insert(item.id);
                }
            }
        }
        // Building the detector suspends, so the window may have closed meanwhile and there would
        // be nowhere to show the preview.
        if (!view) {
            co_return;
        }
        const PreviewChoice choice =
            co_await showPreview(view, parsed, int(duplicates.size()), ownExport, fileName, profileName);
        // The last point at which closing the window cancels the import. After this the import
        // runs to its end and a missing window just means no report.
        if (!choice.confirmed || !view) {
            co_return;
        }
        ImportOptions options;
        options.addAsNew = choice.addAsNew;
        options.replaceExisting = choice.replaceExisting;
        // If the user unticks the box, duplicateIds stays empty and the likely duplicates are
        // imported with the rest.
        if (choice.skipDuplicates) {
            options.duplicateIds = duplicates;
        }
        notice = ProgressNotice::show(view, l.format(k::importingItemsProgress, 0, int(parsed.items.size())));
        // Captures the notice by value: its guarded pointers turn updates into no-ops once the row
        // is gone. The file callback below reuses the same label, so the text moves from items to
        // files in place.
        options.onProgress = [notice, l](int done, int total) {
            notice.setText(l.format(k::importingItemsProgress, done, total));
        };
        options.onFileProgress = [notice, l](int done, int total) {
            notice.setText(l.format(k::importingFilesProgress, done, total));
        };
        const ImportResult result = co_await services.importer->importItems(
            parsed.items, parsed.links, parsed.taskIndices, parsed.files, options);
        // Runs before the window is tested, so the callback happens even if the user has left. One
        // imported item is enough, even when others failed.
        if (onImported && result.imported > 0) {
            onImported();
        }
        // All errors go to the log, since the snack bar below has room for the first one alone.
        for (const QString& line : result.errors) {
            qCWarning(lcFlows) << "Import:" << line;
        }
        if (view) {
            notice.close(view);
            // The summary grows by the parts that are not zero. With 5 imported, 2 skipped and 1
            // file it is the imported text, a space, the skipped text, a comma and the files text;
            // with no skips or files it is the imported text alone.
            QString summary = l.format(k::importedCount, result.imported);
            if (result.skipped > 0) {
                summary += QLatin1Char(' ') + l.format(k::skippedCount, result.skipped);
            }
            if (result.filesImported > 0) {
                summary += QStringLiteral(", ") + l.format(k::importedFilesCount, result.filesImported);
            }
            if (result.errors.isEmpty()) {
                AppSnackBar::showSuccess(view, summary);
            } else {
                AppSnackBar::showError(view, summary + QStringLiteral(". ") + result.errors.first());
            }
        }
    } catch (...) {
        // The progress notice must go before the caller puts up its error message.
        if (view) {
            notice.close(view);
        }
        // Rethrows the original exception with its type intact, which describe() needs to choose
        // the wording.
        throw;
    }
}

// The line the unlock dialog shows after a failed attempt, by the kind of failure.
QString kdbxFailureText(const std::exception_ptr& error, const AppLocalizations& l)
{
    // Rethrowing is how the type behind an exception_ptr is found, so the pointer must not be
    // null. The std::exception handler has to stay last, or it would catch the more specific kinds
    // derived from it. Other thrown types pass through to the caller.
    try {
        std::rethrow_exception(error);
    } catch (const KdbxWrongCredentialsException&) {
        return l.text(k::kdbxWrongCredentials);
    } catch (const KdbxUnsupportedException& e) {
        return l.format(k::kdbxUnsupported, e.kdbxMessage());
    } catch (const KdbxFormatException& e) {
        // The reader's detail goes to the log, while the user gets a general message about a
        // corrupt file.
        qCWarning(lcFlows) << "KDBX import: unreadable database:" << e.kdbxMessage();
        return l.text(k::kdbxCorruptFile);
    } catch (const std::exception& e) {
        return l.text(k::importFailed) + QStringLiteral(": ") + describe(e, l);
    }
}

// What was left out of a database's import, for the notice before the preview.
QString kdbxSkippedSummary(const AppLocalizations& l, const KdbxParseResult& result)
{
    // Joins the non-zero counts with commas: 2 attachments, 0 history entries and 1 recycled entry
    // give two parts. With all three at zero the result is empty, so the caller tests them first.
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
    std::optional<QString> errorText;
    std::optional<KdbxKeyFileSelection> keyFile;
    while (view) {
        std::optional<KdbxUnlockResult> unlock =
            co_await KdbxUnlockDialog::show(view, errorText, keyFile, services.dialogs);
        if (!unlock || !view) {
            co_return;
        }
        // Remembered before the attempt runs, so the next dialog can offer the same key file
        // whether the attempt fails or is stopped.
        keyFile = unlock->keyFileSelection;
        // The request must be built before the wipe below, as it is filled from the same
        // credentials. The file bytes are not moved into it because a further attempt needs them
        // again.
        KdbxParseRequest request{bytes, unlock->credentials, l.text(k::untitled)};
        unlock->credentials.wipe();
        const KdbxUnlockProgress::Outcome outcome =
            co_await KdbxUnlockProgress::run(view, std::move(request));
        if (!view) {
            co_return;
        }
        if (outcome.error) {
            // The text is carried into the next round of the loop, where the dialog shows it above
            // a new attempt.
            errorText = kdbxFailureText(outcome.error, l);
            continue;
        }
        // Clears the message of an earlier failure; otherwise stopping a later attempt would bring
        // the dialog back with an outdated error.
        errorText.reset();
        if (!outcome.result) {
            continue; // stopped by the user: back to the credentials
        }
        const KdbxParseResult& result = *outcome.result;
        // The database opened but has nothing to import, so asking for credentials again would not
        // help and the flow ends.
        if (result.items.isEmpty()) {
            AppSnackBar::showError(view, l.text(k::kdbxNoEntries));
            co_return;
        }
        if (result.skippedAttachments > 0 || result.skippedHistory > 0 || result.skippedRecycled > 0) {
            AppSnackBar::show(view, l.format(k::kdbxSkippedNotice, kdbxSkippedSummary(l, result)));
        }
        VaultParseResult parsed;
        parsed.items = result.items;
        // Passes false for ownExport so the duplicate check runs, and an empty callback because
        // there is no column mapping to remember. An exception here leaves the loop and reaches
        // the message in startImportFlow.
        co_await previewAndImport(view, services, std::move(parsed), false, fileName, std::nullopt, {});
        co_return;
    }
}

} // namespace

// Builds the dialog without showing it or giving it a parent; the caller passes it to showDialog.
// The warning and advice sit in a scroll area so that long translations stay reachable in a small
// window.
QWidget* makeExportWarningDialog()
{
    const AppLocalizations l = AppLocalizations::current();
    auto* title = new QWidget;
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(12);
    auto* icon = new IconLabel(QStringLiteral("warning"), 24);
    icon->setColor(currentTheme().scheme.onError);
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
    // Lets the body follow the width of the scroll area, which the wrapped labels need in order to
    // break their lines.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The body shows through: the list scrolls on the dialog's own colour.
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->setMinimumWidth(360);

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
    // Repaints the header when the theme changes while the dialog is open. The header is also the
    // connection's context object, so the connection ends with it and the captured pointer is not
    // used afterwards.
    QObject::connect(&ThemeManager::instance(), &ThemeManager::themeChanged, header,
                     [header] { header->setColor(currentTheme().scheme.error); });
    return dialog;
}

// Asks for consent before the path, and for the path before any export work, so backing out of
// either dialog writes nothing. Errors from choosing the file or exporting end in a log entry and,
// if the window is still there, a message.
QCoro::Task<void> ExportHelper::startExportFlow(QWidget* context, ImportExportServices services,
                                                std::optional<QStringList> itemIds)
{
    QPointer<QWidget> view(context);
    const AppLocalizations l = AppLocalizations::of(context);
    const RouteResult answer = co_await showDialog(context, makeExportWarningDialog());
    // A dismissed dialog, an answer other than true and a closed window all end the flow quietly.
    if (!answer || !answer->canConvert<bool>() || !answer->toBool() || !view) {
        co_return;
    }
    ProgressNotice notice;
    try {
        const std::optional<QString> path = co_await services.dialogs->saveFile(
            l.text(k::saveVaultExport), ExportService::generateExportFilename());
        // No path or an empty one means the user cancelled the file dialog, which is not reported
        // as an error.
        if (!path || path->isEmpty()) {
            co_return;
        }
        // The window decides just whether progress is shown. Once a path has been chosen, the
        // export goes ahead even if the window has closed.
        if (view) {
            notice = ProgressNotice::show(view, l.text(k::generatingExport));
        }
        co_await services.exporter->exportVaultToFile(*path, itemIds);
        if (view) {
            notice.close(view);
            AppSnackBar::showSuccess(view, l.text(k::exportSavedSuccessfully));
        }
    } catch (const std::exception& e) {
        qCWarning(lcFlows) << "Export failed:" << e.what();
        if (view) {
            notice.close(view);
            AppSnackBar::showError(view, l.format(k::exportFailed, describe(e, l)));
        }
    }
}

// Checks the size, reads the bytes, recognises the format, parses and then previews. Failures in
// these steps, including those rethrown by previewAndImport, are thrown as exceptions and meet in
// the one handler at the end.
QCoro::Task<void> ImportHelper::startImportFlow(QWidget* context, ImportExportServices services)
{
    QPointer<QWidget> view(context);
    const AppLocalizations l = AppLocalizations::of(context);
    ProgressNotice notice;
    try {
        const QList<FileDialogs::Chosen> chosen = co_await services.dialogs->openFiles(false);
        if (chosen.isEmpty() || !view) {
            co_return;
        }
        // One file is imported per run, so just the first entry is used. Its display name is
        // preferred, with the name from the path when that is empty.
        const QString path = chosen.first().url.toLocalFile();
        const QString fileName =
            chosen.first().name.isEmpty() ? QFileInfo(path).fileName() : chosen.first().name;
        // Tested before reading, so an oversized file is refused without being loaded into memory.
        if (QFileInfo(path).size() > CsvFormatDetector::kMaxFileBytes) {
            throw CsvDetectionException(QStringLiteral("The selected file is too large to import."));
        }
        // The path is captured by value because the work runs on another thread. An exception
        // thrown there is meant to surface at this co_await, inside the try block.
        QByteArray bytes = co_await offThread([path] {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                throw ImportExportError(QStringLiteral("Could not open the selected file."));
            }
            // The read has its own limit, one byte above the maximum, so a file that grew after
            // the size check still cannot fill memory.
            return file.read(CsvFormatDetector::kMaxFileBytes + 1);
        });
        if (!view) {
            co_return;
        }
        // Recognised by its content alone, before any CSV sniffing, whatever the file is called.
        if (KdbxReader::looksLikeKdbx(bytes)) {
            co_await openKdbx(view, services, std::move(bytes), fileName);
            co_return;
        }
        // Works on its own copies of the bytes and the name; the bytes are needed again below if
        // this turns out to be an archive.
        const CsvDetection detection =
            co_await offThread([bytes, fileName] { return ImportService::detect(bytes, fileName); });
        VaultParseResult parsed;
        std::optional<CsvImportChoice> csvChoice;
        const bool ownExport = detection.source == CsvSource::quorvanExport;
        // An own export in an archive is parsed from the raw bytes, as it can hold files besides
        // the table. A plain own CSV is parsed from the text that detection has already produced.
        if (ownExport && detection.fromArchive) {
            parsed = co_await services.importer->parseVault(std::move(bytes), typeResolverFor(l));
        } else if (ownExport) {
            parsed = co_await services.importer->parseExportCsv(detection.text, typeResolverFor(l));
        } else {
            CsvMappingMemory memory(*services.settings);
            std::optional<SavedCsvMapping> remembered;
            // Saved mappings are looked up just for layouts that detection did not recognise; for
            // a known source, choiceFor gets an empty mapping.
            if (detection.source == CsvSource::unknown) {
                remembered = co_await memory.recall(detection);
            }
            CsvImportChoice choice = GenericCsvConverter::choiceFor(detection, remembered);
            // Items without a name get the localized untitled text, the same fallback that the
            // KDBX path passes to its parser.
            choice.options.fallbackName = l.text(k::untitled);
            choice.options.typeResolver = typeResolverFor(l);
            // Holds its own copy of the localizations because the conversion below calls it off
            // the UI thread.
            choice.options.fieldLabel = [l](const QString& key) { return getFieldLabel(key, l); };
            // Kept outside this branch so the callback passed to previewAndImport can save the
            // mapping later.
            csvChoice = choice;
            parsed.items = (co_await offThread([detection, choice] {
                               return GenericCsvConverter::convertDetection(detection, choice);
                           })).items;
        }
        if (!view) {
            co_return;
        }
        // The callback saves the column mapping for an unrecognised layout, so the next file of
        // that kind can start from it. As previewAndImport calls it after at least one item was
        // imported, a cancelled preview or an import that added nothing does not store a mapping.
        // For other sources an empty function is passed, which is tested before it is called.
        co_await previewAndImport(
            view, services, parsed, ownExport, fileName, detection.profileName,
            csvChoice && detection.source == CsvSource::unknown
                ? std::function<void()>([services, detection, csvChoice] {
                      CsvMappingMemory(*services.settings).remember(detection, csvChoice->saved());
                  })
                : std::function<void()>());
    } catch (const std::exception& e) {
        // Logged even when the window is gone, because then the log is the sole place where the
        // failure shows.
        qCWarning(lcFlows) << "Import failed:" << e.what();
        if (view) {
            notice.close(view);
            AppSnackBar::showError(view, l.text(k::importFailed) + QStringLiteral(": ") + describe(e, l));
        }
    }
}

} // namespace quorvan
