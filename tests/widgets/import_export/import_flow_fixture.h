/*
 * Runs the import and export flows in an offscreen window, with scripted answers in place of the
 * platform's file dialogs. A test fills dialogs first, then starts a flow with page() and
 * services; the flow reaches the scripted answers through the pointer that SetUp puts into
 * services. From there the test works as a user would: it finds visible widgets by object name,
 * clicks them, and reads the result back from the vault. The window is destroyed in TearDown,
 * while the vault and the dialogs still exist.
 */
#pragma once

#include "services/import_export/vault_fixture.h"
#include "store/files/file_picker_service.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "widgets/import_export/import_export_flows.h"
#include "widgets/kit/navigation.h"
#include "widgets/theme/theme_manager.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::test {

// The platform dialogs answered by the test.
class ScriptedDialogs : public FileDialogs {
  public:
    QCoro::Task<QList<Chosen>> openFiles(bool) override
    {
        // Both openFiles and openFile count here; asking for a save path does not.
        ++opens;
        const QList<Chosen> answer = open; // co_return of a member would move it away
        co_return answer;
    }
    QCoro::Task<std::optional<Chosen>> openFile(QString title, QStringList extensions) override
    {
        ++opens;
        openTitle = title;
        openExtensions = extensions;
        // An empty list stands for a dialog closed without a choice. With several files set, only
        // the first is answered.
        const std::optional<Chosen> answer =
            open.isEmpty() ? std::nullopt : std::optional<Chosen>(open.first());
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName) override
    {
        saveTitle = title;
        suggested = suggestedName;
        // Copied for the same reason as in openFiles, so that a second save gets the same answer.
        const std::optional<QString> answer = save;
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> openFolder(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> capturePhoto() override { co_return std::nullopt; }

    QList<Chosen> open;
    std::optional<QString> save;
    int opens = 0;
    QString saveTitle;
    QString suggested;
    QString openTitle;
    QStringList openExtensions;
};

// A window with a navigator over a real vault and the import and export services, for driving
// the flows and their screens offscreen.
class ImportFlowFixture : public ::testing::Test {
  protected:
    explicit ImportFlowFixture(QSize size) : m_size(size) {}
    // Pushes a blank page first, so that page() has a widget to start a flow from.
    void SetUp() override
    {
        root->resize(m_size);
        nav->push(new QWidget);
        root->show();
        services = {vault.exporter, vault.importer, vault.auth, vault.items, vault.settingsStore, &dialogs};
    }
    void TearDown() override { root.reset(); }

    QWidget* page() { return nav->pages()->currentWidget(); }
    // The visible widget of that name (a closed or rebuilt part may linger hidden until deleted).
    template <class W = QWidget> W* shown(const QString& name)
    {
        // Polls until a match is visible and stays null if the wait ends without one, so callers
        // check the result before using it.
        W* found = nullptr;
        waitUntil([&] {
            for (W* w : root->findChildren<W*>(name)) {
                if (w->isVisible()) {
                    found = w;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Looks once, without waiting, and may return an empty list. That suits checks that something
    // is gone; wrap it in waitUntil when the change is still on its way.
    template <class W = QWidget> QList<W*> allShown(const QString& name)
    {
        QList<W*> out;
        for (W* w : root->findChildren<W*>(name)) {
            if (w->isVisible()) {
                out << w;
            }
        }
        return out;
    }
    // Light and dark pictures under build/test-output/import-export, at each given width (at
    // the window's own width, without a width in the name, when none is given).
    void shoot(const QString& name, const QList<int>& widths = {})
    {
        const QString dir =
            QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/import-export");
        QDir().mkpath(dir);
        const QSize before = root->size();
        // Widths {420, 900} give four pictures, such as name-420-light.png and name-900-dark.png;
        // no widths give name-light.png and name-dark.png. The height stays that of the window.
        const QList<int> shots = widths.isEmpty() ? QList<int>{before.width()} : widths;
        for (const int width : shots) {
            root->resize(width, before.height());
            for (const bool dark : {false, true}) {
                Appearance appearance;
                appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
                ThemeManager::instance().setAppearance(appearance);
                ThemeManager::instance().apply();
                // The new size and theme have to reach the widgets before the grab, or the picture
                // would show the previous state.
                ASSERT_TRUE(test::runPendingEvents());
                const QString file =
                    dir + QLatin1Char('/') + name +
                    (widths.isEmpty() ? QString() : QLatin1Char('-') + QString::number(width)) +
                    (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"));
                const QImage picture = root->grab().toImage();
                test::expectDrawnInTheme(*root, picture);
                EXPECT_TRUE(picture.save(file)) << file.toStdString();
            }
        }
        // The theme manager is shared by the whole process, so the default appearance is put back
        // for the tests that follow.
        ThemeManager::instance().setAppearance(Appearance{});
        ThemeManager::instance().apply();
        root->resize(before);
        ASSERT_TRUE(test::runPendingEvents());
    }
    // Returns the full path to hand to dialogs.open. The file is closed on return, which flushes
    // the bytes before a flow reads them.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = freshDir(QStringLiteral("picked")) + QLatin1Char('/') + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    QList<VaultItem> vaultItems() { return awaitTask(vault.items->getAllItems(vault.key())); }
    int itemCount() { return int(vaultItems().size()); }

    // Declared before the members that work with it, so it is built first and destroyed last.
    ExportVault vault{freshDir(QStringLiteral("flows"))};
    ScriptedDialogs dialogs;
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    // Built from root, so it has to be declared after it. Don't use it once TearDown has destroyed
    // the window.
    Navigator* nav = new Navigator(root.get());
    ImportExportServices services;

  private:
    QSize m_size;
};

} // namespace quorvan::test
