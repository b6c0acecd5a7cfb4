/*
 * Gives each test of the file widgets a vault holding one item, a file cache over that vault's
 * storage, a file picker fed by scripted dialogs, and a shown window whose pages are pushed
 * through a navigator. Widgets get their surroundings from services(), whose callbacks record what
 * they were asked to do in the fixture's fields and answer from other fields that a test can set.
 * Widgets work asynchronously, so the helpers that look for a widget or a message poll until it
 * shows up. The byte builders make real PNG and PDF content to store in the vault.
 */
#pragma once

#include "store/vault_files/vault_files_fixture.h"
#include "support/picture_checks.h"
#include "support/scripted_file_dialogs.h"
#include "support/test_env.h"

#include "foundation/runtime/vault_change_notifier.h"
#include "store/repositories/file_cache.h"
#include "store/repositories/vault_files_repository.h"
#include "widgets/files/file_actions.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QTest>

namespace quorvan::test {

// The top left quarter is painted yellow over the given colour: a 300 by 200 picture gets a 150 by
// 100 block, so it is not one flat colour.
inline QByteArray pngBytes(int width, int height, Qt::GlobalColor color = Qt::darkCyan)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QPainter p(&image);
    p.fillRect(0, 0, width / 2, height / 2, Qt::yellow);
    p.end();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

inline QByteArray pdfBytes(int pages = 2)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setTitle(QStringLiteral("Scan"));
    QPainter p(&writer);
    // The writer starts with its first page in place, so newPage() is needed only before later
    // ones: with pages = 2 it runs once.
    for (int i = 0; i < pages; ++i) {
        if (i > 0) {
            writer.newPage();
        }
        p.fillRect(QRect(500, 500, 4000, 2000), QColor(30, 90, 200));
        p.drawText(QPoint(600, 3500), QStringLiteral("Page %1").arg(i + 1));
    }
    // Ending the painter finishes the document, so it must happen before the bytes are returned.
    p.end();
    return out;
}

class FilesUiTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        vault = std::make_unique<Vault>(QStringLiteral("device-1"));
        vault->addItem(itemId);
        cache = std::make_unique<FileCache>(*vault->storage, false);
        picker = std::make_unique<FilePickerService>(dialogs);
        window = std::make_unique<QWidget>();
        nav = new Navigator(window.get());
        auto* page = new QWidget;
        nav->push(page);
        window->resize(900, 700);
        window->show();
        QApplication::setActiveWindow(window.get());
        QCoreApplication::processEvents();
    }
    // Takes things down in reverse order of use: widgets in the window may still hold the cache
    // and storage from services(), and the cache was built on the vault's storage.
    void TearDown() override
    {
        window.reset();
        cache.reset();
        vault.reset();
    }

    // The callbacks capture this, so whatever holds them must not outlive the fixture. They read
    // its fields at call time, which lets a test change locked, launchAccepts or shareTaken after
    // the widget is built.
    FileViewServices services()
    {
        FileViewServices s;
        s.files = vault->files;
        s.cache = cache.get();
        s.storage = vault->storage;
        s.picker = picker.get();
        SecretKeyPtr key = vault->key;
        s.dataKey = [this, key] { return locked ? SecretKeyPtr() : key; };
        s.launchUrl = [this](const QUrl& url) {
            launched << url;
            return launchAccepts;
        };
        s.runProcess = [this](QString program, QStringList args) -> QCoro::Task<ProcessOutcome> {
            // Recorded before the answer is chosen, so a run that fails is listed too. Without
            // processAnswer the outcome is a fixed failure with the text "missing".
            ran << OpenCommand{program, args};
            ProcessOutcome outcome = processAnswer ? processAnswer(program)
                                                   : ProcessOutcome{false, 0, {}, QStringLiteral("missing")};
            co_return outcome;
        };
        s.share = [this](const ShareRequest& r) {
            shared << r;
            return shareTaken;
        };
        return s;
    }

    QWidget* context() const { return nav->pages()->currentWidget(); }

    // Files written elsewhere (a sync run, a blob that arrived) as the vault's feed tells of them.
    void announceFilesChanged() { vault->files->changes().announceTables({QStringLiteral("vault_files")}); }

    VaultFile add(const QString& name, const QByteArray& bytes, const QString& mime)
    {
        return vault->add(itemId, name, bytes, mime);
    }

    static QString textOf(QWidget* snackBar)
    {
        QString text;
        for (QLabel* label : snackBar->findChildren<QLabel*>()) {
            text += label->text();
        }
        return text;
    }

    // Keeps polling while no snack bar is up or its labels are still blank; the result is empty if
    // none showed text in time.
    QString snackText()
    {
        QString text;
        waitUntil([&] {
            QWidget* current = nav->snackBars()->current();
            if (current == nullptr) {
                return false;
            }
            text = textOf(current);
            return !text.isEmpty();
        });
        return text;
    }

    // Hidden widgets of the same name are skipped. Returns null when the wait ends without a
    // match, so callers check before use.
    template <typename T> T* waitFor(const QString& name)
    {
        T* found = nullptr;
        waitUntil([&] {
            for (T* w : window->findChildren<T*>(name)) {
                if (w->isVisible()) {
                    found = w;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    void shoot(QWidget* widget, const QString& name)
    {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/files");
        QDir().mkpath(dir);
        for (const bool dark : {false, true}) {
            Appearance appearance;
            appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            ThemeManager::instance().setAppearance(appearance);
            // Lets the theme change reach the widget before it is grabbed. The assertion returns
            // from the function it stands in, which is why shoot() returns void.
            ASSERT_TRUE(runPendingEvents());
            const QImage picture = widget->grab().toImage();
            expectDrawnInTheme(*widget, picture);
            EXPECT_TRUE(picture.save(dir + QLatin1Char('/') + name +
                                     (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))));
        }
        // The theme manager is shared by the whole process, so the default appearance is put back
        // for whatever runs next.
        ThemeManager::instance().setAppearance(Appearance{});
    }

    QString itemId = QStringLiteral("item-1");
    std::unique_ptr<Vault> vault;
    std::unique_ptr<FileCache> cache;
    // Declared ahead of picker, which is built on it: members are destroyed in reverse order, so
    // the dialogs are still there when the picker goes.
    ScriptedFileDialogs dialogs;
    std::unique_ptr<FilePickerService> picker;
    std::unique_ptr<QWidget> window;
    Navigator* nav = nullptr;
    bool locked = false;
    bool launchAccepts = false;
    QList<QUrl> launched;
    QList<OpenCommand> ran;
    std::function<ProcessOutcome(const QString&)> processAnswer;
    QList<ShareRequest> shared;
    // Whether the desktop takes what is shared (false: no program here does).
    bool shareTaken = true;
};

} // namespace quorvan::test
