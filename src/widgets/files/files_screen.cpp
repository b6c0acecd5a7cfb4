/*
 * Shows the files of one item as a page: app bar, summary band, scrolling rows and buttons for
 * adding. The whole page is drawn from a few members (the file list, the loading and read-only
 * flags, the size), and any change to them ends in a full rebuild instead of a partial update.
 * User actions run as tasks that await a dialog or operation, set the changed flag if something
 * really happened, then load the list again. Vault changes take the same load path silently. The
 * changed flag is what the page hands back when it closes.
 */
#include "widgets/files/files_screen.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "store/repositories/vault_files_repository.h"
#include "widgets/files/file_actions.h"
#include "widgets/files/file_preview_screen.h"
#include "widgets/files/files_panel.h"
#include "widgets/files/viewer_bars.h"
#include "widgets/kit/action_bottom_bar.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QToolButton>

namespace quorvan {

namespace k = l10n::key;

// Condenses a list into one string so that two lists can be compared cheaply. Two files might give
// "a:Pic:5:true,b:Doc:7:false"; an empty list gives an empty string. Order counts, so the same
// files in another order compare as different.
QString filesSignature(const QList<VaultFile>& files)
{
    QStringList parts;
    for (const VaultFile& f : files) {
        // Availability is part of the signature because a blob that arrives changes the row's
        // detail text and menu, even when name and time stay the same.
        parts << f.id + QLatin1Char(':') + f.name + QLatin1Char(':') + QString::number(f.lastModified) +
                     QLatin1Char(':') + (f.blobAvailable ? QStringLiteral("true") : QStringLiteral("false"));
    }
    return parts.join(QLatin1Char(','));
}

FilesScreen::FilesScreen(FileViewServices services, QString itemId, std::optional<QString> title,
                         bool readOnly, QWidget* parent)
    : QWidget(parent), m_s(std::move(services)), m_itemId(std::move(itemId)), m_title(std::move(title)),
      m_readOnly(readOnly)
{
    setObjectName(QStringLiteral("filesScreen"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    // The preview is reached through a replaceable function member. This default reads m_s and
    // m_readOnly when it is called, not when it is set.
    openPreview = [this](const QWidget* context, VaultFile file, QList<VaultFile> files) {
        return FilePreviewScreen::open(context, m_s, std::move(file), std::move(files), m_readOnly);
    };
    // The item's files changed anywhere: a peer's push, a pull, a blob or thumbnail that arrived.
    if (m_s.files) {
        // These reloads are silent: load(true) redraws only if the list differs, so a notice that
        // leaves this item's files as they were does not disturb the page.
        VaultChangeNotifier::follow(this, m_s.files->changes(), VaultChangeKind::files,
                                    [this] { m_tasks.start(load(true), "reload after a vault change"); });
    }
    // Drawn once before the load, so the page has its app bar and back button while the list is
    // still being read.
    rebuild();
    m_tasks.start(load(), "load");
}

// Opens the page and suspends until its route closes. The answer is true only if the route
// returned a result that converts to true; closing without a result counts as unchanged.
QCoro::Task<bool> FilesScreen::open(const QWidget* context, FileViewServices services, QString itemId,
                                    std::optional<QString> title, bool readOnly)
{
    auto* screen = new FilesScreen(std::move(services), std::move(itemId), std::move(title), readOnly);
    QPointer<FilesScreen> guard(screen);
    // Closing through this callback reports the changed state just as the back button does. The
    // guarded pointer turns the call into a no-op once the screen is destroyed.
    const RouteResult result = co_await PageRoute::open(context, screen, [guard] {
        if (guard) {
            closeRoute(guard, QVariant(guard->changed()));
        }
    });
    co_return result && result->toBool();
}

// Reads the list and redraws the page. A plain load redraws in any case; a silent one first
// compares signatures. Neither turns the spinner back on, so the old rows stay up until the new
// list is ready.
QCoro::Task<void> FilesScreen::load(bool silent)
{
    // Lists are read and opened in parallel, so an older read can end after a newer one: only the
    // newest may show its list.
    const auto alive = m_tasks.renew("load");
    // Without a key or a repository nothing can be read. Loading still has to end here, or the
    // spinner would stay; m_files keeps what it had and reloaded() is not emitted.
    const SecretKeyPtr key = m_s.key();
    if (!key || !m_s.files) {
        m_loading = false;
        rebuild();
        co_return;
    }
    QList<VaultFile> list = co_await m_s.files->getFilesForItem(m_itemId, key);
    // Has to come straight after the await and before any member is touched: the screen or this
    // load's turn may have ended while the read was suspended.
    alive.check();
    // A silent reload that overtook the first load is the first list shown.
    if (silent && !m_loading) {
        // An equal list must not reach rebuild(), which would replace every row, losing the scroll
        // position and any open row menu.
        if (filesSignature(list) == filesSignature(m_files)) {
            co_return;
        }
        // A difference found by a silent reload also counts as a change for whoever opened the
        // page, even if the user did nothing here.
        m_changed = true;
    }
    // Both members are set before rebuild(), which reads them to choose between spinner, empty
    // text and list.
    m_files = std::move(list);
    m_loading = false;
    rebuild();
    Q_EMIT reloaded();
}

// Takes the file by value, because m_files can be replaced by a reload while the preview is open
// and a reference into it would dangle.
QCoro::Task<void> FilesScreen::openFile(VaultFile file)
{
    const auto alive = m_tasks.guard();
    const bool changed = co_await openPreview(this, file, m_files);
    alive.check();
    if (changed) {
        // Set before the reload is awaited, so the change is still reported if that load is
        // overtaken by a newer one.
        m_changed = true;
        co_await load();
    }
}

QCoro::Task<void> FilesScreen::rename(VaultFile file)
{
    const auto alive = m_tasks.guard();
    const bool renamed = co_await FileActions::renameFile(this, m_s, file);
    alive.check();
    if (renamed) {
        m_changed = true;
        co_await load();
    }
}

// Reloads only after a real deletion; when deleteFile returns false, the list and the changed flag
// are left alone.
QCoro::Task<void> FilesScreen::remove(VaultFile file)
{
    const auto alive = m_tasks.guard();
    const bool deleted = co_await FileActions::deleteFile(this, m_s, file);
    alive.check();
    if (deleted) {
        m_changed = true;
        co_await load();
    }
}

QCoro::Task<void> FilesScreen::removeAll()
{
    const auto alive = m_tasks.guard();
    // The result is a count, so a partial deletion also counts: if 2 of 5 files went, the list is
    // read again and shows the 3 that remain.
    const int deleted = co_await FileActions::deleteFiles(this, m_s, m_files);
    alive.check();
    if (deleted > 0) {
        m_changed = true;
        co_await load();
    }
}

QCoro::Task<void> FilesScreen::add(FileSource source)
{
    const auto alive = m_tasks.guard();
    // An empty result means nothing was added, and then no reload is needed. Otherwise the list is
    // read anew instead of appending the returned files to m_files.
    const QList<VaultFile> added = co_await FileActions::addFiles(this, m_s, m_itemId, source);
    alive.check();
    if (!added.isEmpty()) {
        m_changed = true;
        co_await load();
    }
}

// Rebuilds only when the size crosses the wide-but-short limit, since that alone moves the add
// buttons. rebuild() stores the new state, so further resizing on the same side costs nothing.
void FilesScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (DeviceUtils::isWideButShort(size()) != m_lastWideShort) {
        rebuild();
    }
}

// Turns a mouse release on a row into opening its file. The row carries only the file's id, which
// is looked up in the current m_files; if no file has it, the event goes on to the default
// handling.
bool FilesScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease && watched->objectName() == QLatin1String("fileRow")) {
        const QString id = watched->property("fileId").toString();
        for (const VaultFile& f : m_files) {
            if (f.id == id) {
                m_tasks.start(openFile(f), "open");
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Builds the band above the list with two equally wide figures, the number of files and their
// total size, parted by a thin line.
QWidget* FilesScreen::buildSummary()
{
    // 64 bits wide, so that the sum of many large files does not overflow.
    qint64 total = 0;
    for (const VaultFile& f : m_files) {
        total += f.sizeBytes;
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* band = new QWidget;
    band->setObjectName(QStringLiteral("filesSummary"));
    band->setAttribute(Qt::WA_StyledBackground);
    QColor tint = currentTheme().scheme.primary;
    tint.setAlphaF(0.08);
    // The selector by object name keeps the tinted background on the band itself; a bare rule
    // would pass on to the labels inside it.
    band->setStyleSheet(QStringLiteral("#filesSummary{background:rgba(%1,%2,%3,%4);border-radius:%5px;}")
                            .arg(tint.red())
                            .arg(tint.green())
                            .arg(tint.blue())
                            .arg(tint.alphaF())
                            .arg(currentAppearance().cornerRadius()));
    auto* row = new QHBoxLayout(band);
    row->setContentsMargins(12, 10, 12, 10);
    // Makes one figure with its caption. The name is a prefix: "summaryCount" yields the object
    // names "summaryCountValue" and "summaryCountLabel". The accessible name joins both texts so
    // they can be read as one.
    auto stat = [](const QString& value, const QString& label, const QString& name) {
        auto* w = new QWidget;
        auto* c = new QVBoxLayout(w);
        c->setContentsMargins(0, 0, 0, 0);
        c->setSpacing(2);
        auto* v = new ThemedLabel(value, TextRole::bodyLarge, {}, 600);
        v->setObjectName(name + QStringLiteral("Value"));
        v->setAlignment(Qt::AlignCenter);
        auto* l = new ThemedLabel(label, TextRole::labelMedium, {}, 400);
        l->setObjectName(name + QStringLiteral("Label"));
        l->setAlignment(Qt::AlignCenter);
        c->addWidget(v);
        c->addWidget(l);
        w->setAccessibleName(value + QLatin1Char(' ') + label);
        return w;
    };
    const FormatContext context = FormatContext::current();
    row->addWidget(stat(FormatUtils::formatGroupedInt(context, m_files.size()),
                        l10n.format(k::filesSummaryFilesLabel, int(m_files.size())),
                        QStringLiteral("summaryCount")),
                   1);
    auto* divider = new QWidget;
    divider->setFixedWidth(1);
    divider->setStyleSheet(QStringLiteral("background:%1;").arg(currentTheme().scheme.outlineVariant.name()));
    row->addWidget(divider);
    // The rounded size is the large figure, and the caption below it gives the exact number of
    // bytes.
    row->addWidget(stat(FileActions::formatSize(total),
                        l10n.format(k::filesSummaryBytes, FormatUtils::formatGroupedInt(context, total)),
                        QStringLiteral("summarySize")),
                   1);
    return band;
}

// Builds one row: thumbnail, name with a detail line, and a menu button. Availability is read once
// here and decides both the detail text and the menu entries; when it changes, the signature
// changes too and the row is built anew.
QWidget* FilesScreen::buildRow(const VaultFile& file)
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    const bool available = isFileAvailable(file);
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("fileRow"));
    row->setProperty("fileId", file.id);
    row->setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 6, 8, 6);
    layout->setSpacing(12);
    // The tile handles mouse releases itself, so it needs its own callback; it leads to the same
    // openFile() as a click elsewhere on the row.
    layout->addWidget(new FileThumbTile(
        m_s, file, [this](const VaultFile& f) { m_tasks.start(openFile(f), "open"); }, 40, false));
    auto* texts = new QWidget;
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* name = new ThemedLabel(file.name, TextRole::bodyMedium);
    name->setObjectName(QStringLiteral("fileRowName"));
    column->addWidget(name);
    ThemedLabel* detail = nullptr;
    if (available) {
        detail = new ThemedLabel(
            FileActions::formatSize(file.sizeBytes) + QStringLiteral(" · ") + file.mimeType,
            TextRole::labelMedium,
            [](const AppTheme& t) {
                QColor c = t.scheme.onSurface;
                c.setAlphaF(0.6);
                return c;
            },
            400);
    } else {
        detail =
            new ThemedLabel(l10n.text(k::filesMissingOnDevice), TextRole::labelMedium, [](const AppTheme& t) {
                QColor c = t.scheme.error;
                c.setAlphaF(0.8);
                return c;
            });
    }
    detail->setObjectName(QStringLiteral("fileRowDetail"));
    column->addWidget(detail);
    layout->addWidget(texts, 1);
    QToolButton* more = iconToolButton(QStringLiteral("more_vert"), QString());
    more->setObjectName(QStringLiteral("fileRowMenu"));
    // The file is captured by value, so the menu still acts on the right one after m_files has
    // been replaced.
    connect(more, &QToolButton::clicked, this, [this, more, file, available] {
        const AppLocalizations l10n = AppLocalizations::of(this);
        QMenu* menu = newPopupMenu(more);
        menu->setObjectName(QStringLiteral("fileRowMenuPopup"));
        buildPopupMenuItem(menu, QStringLiteral("share"), l10n.text(k::filesSend), QStringLiteral("send"));
        // Opening elsewhere and downloading need the blob on this device, so they are left out
        // without it; sending is offered either way.
        if (available) {
            buildPopupMenuItem(menu, QStringLiteral("open_in_new"), l10n.text(k::filesOpenInOtherApp),
                               QStringLiteral("open"));
            buildPopupMenuItem(menu, QStringLiteral("download"), l10n.text(k::filesDownload),
                               QStringLiteral("download"));
        }
        if (!m_readOnly) {
            buildPopupMenuItem(menu, QStringLiteral("edit"), l10n.text(k::filesRename),
                               QStringLiteral("rename"));
            menu->addSeparator();
            buildPopupMenuItem(menu, QStringLiteral("delete"), l10n.text(k::delete_),
                               QStringLiteral("delete"), PopupMenuColors::popupMenuDestructiveColor());
        }
        // The row's button goes with a rebuild of the list: the menu goes with it, and the
        // send sheet, anchored there, is started only while it stands.
        openPopupMenu(menu, more->mapToGlobal(QPoint(0, more->height())), more,
                      [this, more, file](QAction* chosen) {
                          // The string given to each item as its last key comes back here as the
                          // action's data, so the two sets of strings must match.
                          const QString action = chosen->data().toString();
                          if (action == QLatin1String("send")) {
                              m_tasks.start(FileActions::sendFile(more, m_s, file), "send");
                          } else if (action == QLatin1String("open")) {
                              // This and the actions below take the screen as their context, not
                              // the button, since the screen outlives a rebuild of the rows.
                              m_tasks.start(FileActions::openExternally(this, m_s, file), "open externally");
                          } else if (action == QLatin1String("download")) {
                              m_tasks.start(FileActions::downloadFile(this, m_s, file), "download");
                          } else if (action == QLatin1String("rename")) {
                              m_tasks.start(rename(file), "rename");
                          } else if (action == QLatin1String("delete")) {
                              m_tasks.start(remove(file), "delete");
                          }
                      });
    });
    layout->addWidget(more);
    // The row is a plain widget without click handling; this filter, together with the "fileRow"
    // name and the fileId property, is what makes it react.
    row->installEventFilter(this);
    return row;
}

// Clears the column and builds the page again from the members. Don't keep pointers to its widgets
// across a call, and set the members first.
void FilesScreen::rebuild()
{
    ++m_rebuilds;
    clearLayout(m_column);
    const AppLocalizations l10n = AppLocalizations::of(this);
    const bool wideShort = DeviceUtils::isWideButShort(size());
    // Remembered for resizeEvent(), which compares against the layout that was last built.
    m_lastWideShort = wideShort;
    // Made once and placed in one of two spots further down: in the app bar when the window is
    // wide but short, otherwise in the bottom bar. Stays empty when read-only.
    QList<ActionBarButton> addButtons;
    if (!m_readOnly) {
        const QList<FileSource> sources = FilePickerService::availableSources();
        for (const FileSource source : sources) {
            addButtons << ActionBarButton{FileSourcePresentation::icon(source),
                                          FileSourcePresentation::label(source, sources.size() == 1),
                                          [this, source] { m_tasks.start(add(source), "add"); },
                                          std::nullopt};
        }
    }
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("filesAppBar"));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(4, 4, 8, 4);
    QToolButton* back = iconToolButton(QStringLiteral("arrow_back"), l10n.text(k::back));
    back->setObjectName(QStringLiteral("filesBack"));
    connect(back, &QToolButton::clicked, this, [this] { closeRoute(this, QVariant(m_changed)); });
    barRow->addWidget(back);
    auto* title = new ThemedLabel(m_title.value_or(l10n.text(k::filesTitle)), TextRole::titleMedium);
    title->setObjectName(QStringLiteral("filesTitle"));
    barRow->addWidget(title, 1);
    if (wideShort) {
        for (QWidget* w : actionBarButtonsAsAppBarActions(addButtons)) {
            barRow->addWidget(w);
        }
    }
    if (!m_files.isEmpty()) {
        QToolButton* bulk = iconToolButton(QStringLiteral("more_vert"), QString());
        bulk->setObjectName(QStringLiteral("filesBulkMenu"));
        // One available file is enough: with three files of which only one has its blob here,
        // canSend is true.
        const bool canSend = std::any_of(m_files.cbegin(), m_files.cend(), isFileAvailable);
        connect(bulk, &QToolButton::clicked, this, [this, bulk, canSend] {
            const AppLocalizations l10n = AppLocalizations::of(this);
            QMenu* menu = newPopupMenu(bulk);
            menu->setObjectName(QStringLiteral("filesBulkPopup"));
            buildPopupMenuItem(menu, QStringLiteral("share"), l10n.text(k::filesSendAll),
                               QStringLiteral("sendAll"), std::nullopt, canSend);
            if (!m_readOnly) {
                menu->addSeparator();
                buildPopupMenuItem(menu, QStringLiteral("delete_sweep"), l10n.text(k::filesDeleteAll),
                                   QStringLiteral("deleteAll"), PopupMenuColors::popupMenuDestructiveColor());
            }
            openPopupMenu(menu, bulk->mapToGlobal(QPoint(0, bulk->height())), bulk,
                          [this, bulk](QAction* chosen) {
                              const QString action = chosen->data().toString();
                              if (action == QLatin1String("sendAll")) {
                                  // m_files is read when the entry is chosen, so files that came
                                  // or went since the page was built are taken into account.
                                  m_tasks.start(FileActions::sendFiles(bulk, m_s, m_files), "send all");
                              } else if (action == QLatin1String("deleteAll")) {
                                  m_tasks.start(removeAll(), "delete all");
                              }
                          });
        });
        barRow->addWidget(bulk);
    }
    m_column->addWidget(bar);

    // Loading is tested before emptiness, because the list is also empty before the first read
    // ends and the page would wrongly say there are no files.
    if (m_loading) {
        auto* spinner = new BusySpinner;
        spinner->setObjectName(QStringLiteral("filesLoading"));
        m_column->addWidget(spinner, 1, Qt::AlignCenter);
    } else if (m_files.isEmpty()) {
        auto* empty = new QWidget;
        empty->setObjectName(QStringLiteral("filesEmpty"));
        auto* c = new QVBoxLayout(empty);
        c->addStretch(1);
        auto* icon = new IconLabel(QStringLiteral("attach_file"), 72);
        QColor faint = currentTheme().scheme.onSurface;
        faint.setAlphaF(0.25);
        icon->setColor(faint);
        c->addWidget(icon, 0, Qt::AlignHCenter);
        auto* t = new ThemedLabel(l10n.text(k::filesEmptyTitle), TextRole::titleMedium);
        t->setAlignment(Qt::AlignCenter);
        c->addWidget(t);
        // The extra hint is shown only where files can be edited.
        if (!m_readOnly) {
            auto* b = new ThemedLabel(l10n.text(k::filesEmptyBody), TextRole::bodyMedium,
                                      [](const AppTheme& th) { return th.scheme.onSurfaceVariant; });
            b->setObjectName(QStringLiteral("filesEmptyBody"));
            b->setAlignment(Qt::AlignCenter);
            b->setWordWrap(true);
            c->addWidget(b);
        }
        c->addStretch(1);
        m_column->addWidget(empty, 1);
    } else {
        auto* summaryHost = new QWidget;
        auto* sh = new QVBoxLayout(summaryHost);
        sh->setContentsMargins(16, 8, 16, 0);
        sh->addWidget(buildSummary());
        m_column->addWidget(summaryHost);
        auto* list = new QWidget;
        auto* lc = new QVBoxLayout(list);
        lc->setContentsMargins(0, 8, 0, 8);
        lc->setSpacing(0);
        for (const VaultFile& f : m_files) {
            lc->addWidget(buildRow(f));
        }
        // Takes up the spare height, so that a few rows stay at the top instead of spreading over
        // the page.
        lc->addStretch(1);
        auto* scroll = new QScrollArea;
        scroll->setObjectName(QStringLiteral("filesList"));
        scroll->setWidget(list);
        // Lets the list follow the width of the scroll area; otherwise it would keep its own size
        // and the rows would not fill the page.
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        m_column->addWidget(scroll, 1);
    }
    // The counterpart of the app bar case above, so the buttons appear in one place only. With no
    // source available there is no bar at all.
    if (!m_readOnly && !wideShort && !addButtons.isEmpty()) {
        auto* bottom = new ActionBottomBar(addButtons, nullptr, false, 12, 10, 480);
        bottom->setObjectName(QStringLiteral("filesBottomBar"));
        m_column->addWidget(bottom);
    }
}

} // namespace quorvan
