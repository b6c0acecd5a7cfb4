// Files, import and backups at the edges of the real window: sending an item with its files,
// paging through them, an own export of a large vault brought back in, the backup reminder.
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/backup/auto_backup_manager.h"
#include "services/import_export/export_service.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/vault_files_repository.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "widgets/backups/backup_reminder_banner.h"
#include "widgets/editor/item_type_picker_sheet.h"
#include "widgets/files/file_actions.h"
#include "widgets/files/file_pager.h"
#include "widgets/files/file_preview_screen.h"
#include "widgets/files/picked_files_views.h"
#include "widgets/kit/app_dropdown.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/snack_bar.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::AppFixture;
using test::awaitTask;
using test::text;

// Takes what the window hands to the desktop instead of starting another program.
class DesktopOpens : public QObject {
    Q_OBJECT
  public:
    DesktopOpens()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("mailto"), this, "open");
    }
    ~DesktopOpens() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    }
    QList<QUrl> urls;

  public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }
};

QString writeFile(const QString& dir, const QString& name, const QByteArray& bytes)
{
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

class FileFlows : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(app.signIn()); }

    QList<VaultFile> storedFiles(const QString& itemId)
    {
        ServiceRegistry& r = app.registry();
        return awaitTask(r.vaultFilesRepository().getFilesForItem(itemId, r.authService().dataKey()));
    }
    // "Bank" with the given files attached through "Add file"; returns its id.
    QString bankWith(const QStringList& paths)
    {
        app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
        app.clickItem(QStringLiteral("Bank"));
        app.dialogs().toOpen = paths;
        app.click(app.waitForButton(text(k::filesAdd)));
        const auto item = app.storedItem(QStringLiteral("Bank"));
        EXPECT_TRUE(item);
        if (!item) {
            return {};
        }
        EXPECT_TRUE(app.waitUntil([&] { return storedFiles(item->id).size() == paths.size(); }, 120000));
        // The progress of several files leaves with the run, though the screen that started it
        // was rebuilt as each file landed.
        EXPECT_TRUE(
            app.waitUntil([&] { return app.find(QStringLiteral("attachProgressDialog")) == nullptr; }));
        return item->id;
    }
    // From the empty vault's "Add files": `paths` picked from the file picker for a new item; the
    // type picker that opens then.
    ItemTypePickerSheet* pickForANewItem(const QStringList& paths)
    {
        app.dialogs().toOpen = paths;
        // The empty vault offers "Add files" among its first steps, once the list is read.
        EXPECT_TRUE(app.waitFor(QStringLiteral("emptyVaultOnboarding")));
        app.click(app.waitForButton(text(k::filesAdd)));
        app.click(app.waitFor(QStringLiteral("choice1"), app.waitFor(QStringLiteral("fileChoiceSheet"))));
        app.click(app.waitFor(QStringLiteral("choice0"), app.waitFor(QStringLiteral("fileChoiceSheet"))));
        return app.waitFor<ItemTypePickerSheet>(QStringLiteral("itemTypePickerSheet"));
    }
    // Whether the item's files panel in `pane` counts `n` files: the panel reloads once more after
    // the last file is stored, and what it hands on (the preview's pages) is what it shows.
    bool panelCounts(QWidget* pane, int n)
    {
        return app.waitUntil([&] {
            auto* count = app.find<QWidget>(QStringLiteral("filesPanelCount"), pane);
            return count != nullptr && count->property("text").toString() == QString::number(n);
        });
    }

    AppFixture app;
};

// Files picked first, then "New item": the type picker leaves out task lists, typing a type's
// name and Return opens its editor, the picked files wait in its card as thumbnails; one is
// previewed and removed there, and the save attaches the other.
TEST_F(FileFlows, FilesPickedFirstWaitInTheNewItemsCardUntilItIsSaved)
{
    const QString dir = test::freshDir(QStringLiteral("picked"));
    const QString keep = writeFile(dir, QStringLiteral("keep.txt"), "kept");
    const QString drop = writeFile(dir, QStringLiteral("drop.txt"), "dropped");
    auto* picker = pickForANewItem({keep, drop});
    ASSERT_TRUE(picker);
    EXPECT_FALSE(picker->shownKeys().contains(QStringLiteral("task_list")));
    app.type(picker->searchField(), QStringLiteral("password"));
    QTest::keyClick(picker->searchField(), Qt::Key_Return);

    QWidget* card = app.waitFor(QStringLiteral("pendingFilesCard"));
    ASSERT_TRUE(card);
    EXPECT_TRUE(app.find<PickedFileThumb>(keep, card));
    app.click(app.waitFor<PickedFileThumb>(drop, card));
    auto* preview = app.waitFor<PickedFilesPreviewScreen>(QStringLiteral("pickedFilesPreview"));
    ASSERT_TRUE(preview);
    ASSERT_EQ(preview->files().at(preview->index()).path, drop);
    preview->removeCurrent();
    ASSERT_TRUE(app.waitUntil([&] {
        QWidget* shown = app.find(QStringLiteral("pendingFilesCard"));
        return shown && app.find<PickedFileThumb>(keep, shown) && !app.find<PickedFileThumb>(drop, shown);
    }));
    if (auto* still = app.find<PickedFilesPreviewScreen>(QStringLiteral("pickedFilesPreview"))) {
        QWidget* focused = QApplication::focusWidget();
        QTest::keyClick(focused ? focused : still, Qt::Key_Escape);
    }

    auto* nameField = app.waitFor<QLineEdit>(QStringLiteral("edit-item-name"));
    ASSERT_TRUE(nameField);
    app.type(nameField, QStringLiteral("Scans"));
    app.click(app.waitFor(QStringLiteral("editItemSave")));
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("editItemScreen")) == nullptr; }, 30000));
    const auto item = app.storedItem(QStringLiteral("Scans"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->itemType, QStringLiteral("password"));
    ASSERT_TRUE(app.waitUntil([&] { return storedFiles(item->id).size() == 1; }, 30000));
    EXPECT_EQ(storedFiles(item->id).front().name, QStringLiteral("keep.txt"));
}

// A file over the size limit picked for a new item: the save keeps the item without it, and the
// one notice that stays on screen is the one saying the file was left out and why; no "Changes
// saved" takes its place.
TEST_F(FileFlows, AFileTooLargeForANewItemIsToldAndNoSaveNoticeTakesItsPlace)
{
    const QString big = test::freshDir(QStringLiteral("big")) + QStringLiteral("/film.mkv");
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(500LL * 1024 * 1024)); // sparse: takes no room on the disk
    }
    auto* picker = pickForANewItem({big});
    ASSERT_TRUE(picker);
    app.type(picker->searchField(), QStringLiteral("document"));
    QTest::keyClick(picker->searchField(), Qt::Key_Return);
    ASSERT_TRUE(app.waitFor(QStringLiteral("pendingFilesCard")));
    auto* nameField = app.waitFor<QLineEdit>(QStringLiteral("edit-item-name"));
    ASSERT_TRUE(nameField);
    app.type(nameField, QStringLiteral("Holiday"));

    // Every notice the window shows from the save on, in order.
    QStringList notices;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const auto* message = app.find<QLabel>(QStringLiteral("snackMessage"));
        if (message && (notices.isEmpty() || notices.last() != message->text())) {
            notices << message->text();
        }
    });
    watch.start(10);
    app.click(app.waitFor(QStringLiteral("editItemSave")));
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("editItemScreen")) == nullptr; }, 30000));
    const QString leftOut =
        AppLocalizations::current().format(k::filesSkippedTooLarge, 1, FileActions::formatSize(26'214'400));
    EXPECT_EQ(leftOut, QStringLiteral("1 file was skipped. Files must be smaller than 25.0 MB."));
    ASSERT_TRUE(app.waitUntil([&] { return notices.contains(leftOut); }, 30000))
        << notices.join(u'|').toStdString();
    // The notice has had its time and nothing waits to follow it.
    ASSERT_TRUE(app.waitUntil(
        [&] {
            const auto* message = app.find<QLabel>(QStringLiteral("snackMessage"));
            return !message || message->text() != leftOut;
        },
        30000));
    QCoreApplication::processEvents();
    EXPECT_EQ(notices, QStringList{leftOut});
    const Navigator* nav = Navigator::of(app.home());
    ASSERT_TRUE(nav);
    EXPECT_EQ(nav->snackBars()->pendingCount(), 0);
    const auto item = app.storedItem(QStringLiteral("Holiday"));
    ASSERT_TRUE(item);
    EXPECT_TRUE(storedFiles(item->id).isEmpty());
}

// "Send" on an item with two attachments: the desktop is shown one private folder holding the
// item's text and both files.
TEST_F(FileFlows, SendingAnItemShowsOneFolderWithEveryFile)
{
    DesktopOpens desktop;
    const QString picked = test::freshDir(QStringLiteral("picked"));
    bankWith(
        {writeFile(picked, QStringLiteral("receipt.txt"), "paid in full\n"),
         writeFile(picked + QStringLiteral("/other"), QStringLiteral("receipt.txt"), "second receipt\n")});
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    ASSERT_TRUE(panelCounts(pane, 2));
    app.click(app.waitFor(QStringLiteral("sendButton"), pane));
    ASSERT_TRUE(app.waitUntil([&] { return !desktop.urls.isEmpty(); }));
    ASSERT_EQ(desktop.urls.size(), 1);
    const QString folder = desktop.urls.first().toLocalFile();
    ASSERT_FALSE(folder.isEmpty()) << desktop.urls.first().toString().toStdString();
    EXPECT_EQ(QFileInfo(folder).absolutePath(), app.registry().secureFileStorage().openDir());
    QStringList names = QDir(folder).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(names, (QStringList{QStringLiteral("Bank.txt"), QStringLiteral("receipt (2).txt"),
                                  QStringLiteral("receipt.txt")}));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Locking the vault takes the copies away.
    app.chooseMenuEntry(text(k::statusBarLock));
    EXPECT_TRUE(app.waitUntil([&] { return !QFileInfo::exists(folder); }));
}

// A tile of the item's files opens the preview; a sideways touchpad swipe over the page turns to
// the next file.
TEST_F(FileFlows, SwipingTheOpenedFileTurnsToTheNext)
{
    const QString picked = test::freshDir(QStringLiteral("swipe"));
    bankWith({writeFile(picked, QStringLiteral("a.txt"), "first\n"),
              writeFile(picked, QStringLiteral("b.txt"), "second\n")});
    QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
    ASSERT_TRUE(panelCounts(pane, 2));
    app.click(app.waitFor(QStringLiteral("fileThumbTile"), pane));
    auto* preview = app.waitFor<FilePreviewScreen>(QStringLiteral("filePreviewScreen"));
    ASSERT_TRUE(preview);
    ASSERT_TRUE(app.waitUntil([&] { return preview->hasBytes() && preview->pager()->swipeEnabled(); }));
    const int first = preview->index();
    QWidget* page = preview->pager()->currentPage();
    const int dx = (first == 0 ? -1 : 1) * preview->pager()->width() / 6;
    const auto wheel = [&](Qt::ScrollPhase phase, int pixels) {
        const QPointF centre(page->width() / 2.0, page->height() / 2.0);
        QWheelEvent event(centre, page->mapToGlobal(centre), QPoint(pixels, 0), QPoint(pixels, 0),
                          Qt::NoButton, Qt::NoModifier, phase, false);
        QCoreApplication::sendEvent(page, &event);
    };
    wheel(Qt::ScrollBegin, 0);
    for (int i = 0; i < 4; ++i) {
        wheel(Qt::ScrollUpdate, dx);
    }
    wheel(Qt::ScrollEnd, 0);
    EXPECT_TRUE(app.waitUntil([&] { return preview->index() == 1 - first && preview->hasBytes(); }));
}

// The home screen's backup reminder: "Remind Me Later" hides it, and it is set to look again
// when the snooze runs out rather than waiting for some other change.
TEST_F(FileFlows, SnoozedBackupReminderComesBackWhenItsTimeComes)
{
    app.addItem(QStringLiteral("password"), QStringLiteral("Bank"));
    auto* banner = app.waitFor<BackupReminderBanner>(QStringLiteral("backupReminderBanner"));
    ASSERT_TRUE(banner);
    app.click(app.waitFor(QStringLiteral("backupReminderLater"), banner));
    ASSERT_TRUE(app.waitUntil([&] { return banner->isHidden(); }));
    ASSERT_TRUE(banner->recheck().isActive());
    AutoBackupManager& manager = app.registry().autoBackupManager();
    ASSERT_TRUE(manager.snoozedUntil());
    const qint64 left = QDateTime::currentDateTime().msecsTo(*manager.snoozedUntil());
    EXPECT_GT(left, 3600 * 1000) << "snoozed for a while";
    // Set a second past the snooze's end, as counted when the banner was built a moment ago.
    EXPECT_GE(banner->recheck().interval(), left + 1000);
    EXPECT_LT(banner->recheck().interval(), left + 1000 + 60000);
}

// Notes that a widget of a given name was shown, however briefly.
class ShownOnce : public QObject {
  public:
    explicit ShownOnce(QString name) : m_name(std::move(name)) { qApp->installEventFilter(this); }
    ~ShownOnce() override { qApp->removeEventFilter(this); }
    bool seen = false;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->objectName() == m_name) {
            seen = true;
        }
        return false;
    }

  private:
    QString m_name;
};

// An own export larger than any file the import holds in memory (attachments are stored whole)
// is picked from "Import", read behind a modal progress card and brought back as new items with
// every file.
TEST_F(FileFlows, ImportBringsBackAnExportLargerThanTheFileCap)
{
    app.addItem(QStringLiteral("note"), QStringLiteral("Photos"));
    const auto item = app.storedItem(QStringLiteral("Photos"));
    ASSERT_TRUE(item);
    ServiceRegistry& r = app.registry();
    const QString sources = test::freshDir(QStringLiteral("photos"));
    for (int n = 0; n < 3; ++n) {
        QByteArray bytes(22 * 1024 * 1024, char('a' + n));
        const QString path = writeFile(sources, QStringLiteral("photo%1.jpg").arg(n), bytes);
        awaitTask(r.vaultFilesRepository().addFile(item->id, QStringLiteral("image/jpeg"),
                                                   QFileInfo(path).fileName(), path,
                                                   r.authService().dataKey()));
    }
    const QString archive = test::freshDir(QStringLiteral("export")) + QStringLiteral("/vault.zip");
    awaitTask(r.exportService().exportVaultToFile(archive));
    ASSERT_GT(QFileInfo(archive).size(), 64LL * 1024 * 1024);

    ShownOnce progress(QStringLiteral("importParsingProgress"));
    app.dialogs().toOpen = {archive};
    app.chooseMenuEntry(text(k::csvImport));
    QAbstractButton* asNew = app.waitFor<QAbstractButton>(QStringLiteral("addAsNewBox"), nullptr, 30000);
    ASSERT_TRUE(asNew);
    EXPECT_EQ(app.dialogs().openTitles, QStringList{text(k::csvImport)});
    EXPECT_TRUE(progress.seen);
    app.click(asNew);
    app.click(app.waitFor(QStringLiteral("confirmButton")));
    ASSERT_TRUE(app.waitUntil([&] { return app.storedItems().size() == 2; }, 30000));
    QString copyId;
    for (const VaultItem& stored : app.storedItems()) {
        if (stored.id != item->id) {
            copyId = stored.id;
        }
    }
    EXPECT_TRUE(app.waitUntil([&] { return storedFiles(copyId).size() == 3; }, 60000));
}

// A vault holding 100 MiB of files goes out through "Export", its progress notice showing while
// the archive is written, and comes back through "Import" behind the modal progress card, every
// file whole.
TEST_F(FileFlows, AVaultWithAHundredMebibytesOfFilesRoundTripsThroughExportAndImport)
{
    // The recovery kit's reminder holds the notices behind it until it is answered.
    app.click(app.waitForButton(text(k::dismiss)));
    const QString sources = test::freshDir(QStringLiteral("scans"));
    QStringList paths;
    QHash<QString, QByteArray> digests; // file name -> SHA-256 of what was attached
    for (int n = 0; n < 4; ++n) {
        QByteArray bytes(25 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            bytes[i] = char((i * 131 + n * 7) >> 3);
        }
        const QString name = QStringLiteral("scan%1.bin").arg(n);
        paths << writeFile(sources, name, bytes);
        digests.insert(name, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    }
    const QString bankId = bankWith(paths);
    // "4 files added" has had its time on screen.
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("snackBar")) == nullptr; }, 30000));

    const QString archive = test::freshDir(QStringLiteral("export")) + QStringLiteral("/vault.zip");
    app.dialogs().saveTo = archive;
    ShownOnce exporting(QStringLiteral("progressNotice"));
    app.chooseMenuEntry(text(k::csvExport));
    app.click(app.waitFor(QStringLiteral("exportButton")));
    const QString saved = text(k::exportSavedSuccessfully);
    ASSERT_TRUE(app.waitUntil(
        [&] {
            const auto* message = app.find<QLabel>(QStringLiteral("snackMessage"));
            return message && message->text() == saved;
        },
        180000));
    EXPECT_TRUE(exporting.seen);
    EXPECT_GT(QFileInfo(archive).size(), 100LL * 1024 * 1024);

    ShownOnce reading(QStringLiteral("importParsingProgress"));
    app.dialogs().toOpen = {archive};
    app.chooseMenuEntry(text(k::csvImport));
    QAbstractButton* asNew = app.waitFor<QAbstractButton>(QStringLiteral("addAsNewBox"), nullptr, 180000);
    ASSERT_TRUE(asNew);
    EXPECT_TRUE(reading.seen);
    app.click(asNew);
    app.click(app.waitFor(QStringLiteral("confirmButton")));
    QString copyId;
    ASSERT_TRUE(app.waitUntil(
        [&] {
            for (const VaultItem& stored : app.storedItems()) {
                if (stored.id != bankId) {
                    copyId = stored.id;
                }
            }
            return !copyId.isEmpty() && storedFiles(copyId).size() == 4;
        },
        180000));
    ServiceRegistry& r = app.registry();
    for (const VaultFile& file : storedFiles(copyId)) {
        const QByteArray bytes =
            awaitTask(r.vaultFilesRepository().readFileBytes(file.id, r.authService().dataKey()));
        EXPECT_EQ(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256), digests.value(file.name))
            << file.name.toStdString();
    }
}

// A browser's password export picked from "Import", taken as recognised or through the mapping
// screen: each column lands in its own field of a login (the password hidden, the address as the
// website, the notes).
class CsvFlows : public FileFlows, public ::testing::WithParamInterface<bool> {};

TEST_P(CsvFlows, ABrowserPasswordExportImportsIntoLoginFields)
{
    const bool throughMapping = GetParam();
    app.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    const QString csv = writeFile(test::freshDir(QStringLiteral("csv")), QStringLiteral("passwords.csv"),
                                  "name,username,password,url,notes\n"
                                  "Mail,ann,s3cret!,https://mail.example.org,second account\n");
    app.dialogs().toOpen = {csv};
    app.chooseMenuEntry(text(k::csvImport));
    if (throughMapping) {
        app.click(app.waitFor(QStringLiteral("csvAdjustMappingButton"), nullptr, 30000));
        QWidget* mapping = app.waitFor(QStringLiteral("csvMappingScreen"), nullptr, 30000);
        ASSERT_TRUE(mapping);
        // The page scrolls under the pointer; a drop-down it passes over keeps its choice.
        auto* nameColumn = app.waitFor<AppDropdown>(QStringLiteral("csvNameColumn"), mapping);
        ASSERT_TRUE(nameColumn);
        const int chosen = nameColumn->combo()->currentIndex();
        for (int step = 0; step < 3; ++step) {
            const QPointF at(nameColumn->combo()->rect().center());
            QWheelEvent wheel(at, nameColumn->combo()->mapToGlobal(at), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(nameColumn->combo(), &wheel);
        }
        EXPECT_EQ(nameColumn->combo()->currentIndex(), chosen);
        app.click(app.waitFor(QStringLiteral("csvImportPreview"), mapping));
    } else {
        app.click(app.waitFor(QStringLiteral("csvImportKnownButton"), nullptr, 30000));
    }
    QWidget* preview = app.waitFor(QStringLiteral("importPreviewScreen"), nullptr, 30000);
    ASSERT_TRUE(preview);
    auto* importButton = app.waitFor(QStringLiteral("confirmButton"), preview);
    ASSERT_TRUE(importButton);
    ASSERT_TRUE(app.waitUntil([&] { return importButton->isEnabled(); }));
    // The preview opens with the keys on the import: Enter takes it.
    app.window().activateWindow();
    QApplication::setActiveWindow(&app.window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == importButton; }))
        << "the keys are with "
        << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName()) : "nothing");
    QTest::keyClick(importButton, Qt::Key_Return);
    ASSERT_TRUE(app.waitUntil(
        [&] {
            const QList<VaultItem> items = app.storedItems();
            return std::any_of(items.begin(), items.end(),
                               [](const VaultItem& i) { return i.displayName() == QStringLiteral("Mail"); });
        },
        30000));
    const auto item = app.storedItem(QStringLiteral("Mail"));
    const auto payload = nlohmann::json::parse(app.payloadOf(*item).toStdString());
    QHash<QString, std::pair<QString, QString>> fields; // key -> (type, value)
    for (const auto& field : payload) {
        fields.insert(QString::fromStdString(field.value("key", std::string())),
                      {QString::fromStdString(field.value("type", std::string())),
                       QString::fromStdString(field.value("value", std::string()))});
    }
    EXPECT_EQ(fields.value(QStringLiteral("password")),
              std::make_pair(QStringLiteral("password"), QStringLiteral("s3cret!")));
    EXPECT_EQ(fields.value(QStringLiteral("website")).second, QStringLiteral("https://mail.example.org"));
    EXPECT_EQ(fields.value(QStringLiteral("username")).second, QStringLiteral("ann"));
    EXPECT_EQ(fields.value(QStringLiteral("notes")).first, QStringLiteral("notes"));
    EXPECT_FALSE(fields.contains(QStringLiteral("url")));
    EXPECT_EQ(fields.size(), 4) << app.payloadOf(*item).toStdString();
}

INSTANTIATE_TEST_SUITE_P(AsRecognisedOrMapped, CsvFlows, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ThroughTheMappingScreen")
                                               : std::string("AsRecognised");
                         });

} // namespace
} // namespace quorvan

#include "file_flows_test.moc"
