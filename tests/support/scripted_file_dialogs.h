#pragma once

#include "store/files/file_picker_service.h"

#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace quorvan::test {

// The platform dialogs with scripted answers: an open dialog answers with the files in `toOpen`
// (none: cancelled), a save dialog with `saveTo`, a folder dialog with `folder`.
class ScriptedFileDialogs : public FileDialogs {
  public:
    QCoro::Task<QList<Chosen>> openFiles(bool) override
    {
        ++opens;
        QList<Chosen> out;
        for (const QString& path : toOpen) {
            out << Chosen{QUrl::fromLocalFile(path), QFileInfo(path).fileName()};
        }
        co_return out;
    }
    // Answers with the first file of `toOpen`.
    QCoro::Task<std::optional<Chosen>> openFile(QString title, QStringList extensions) override
    {
        ++opens;
        openTitles << title;
        openExtensions = extensions;
        std::optional<Chosen> out;
        if (!toOpen.isEmpty()) {
            out = Chosen{QUrl::fromLocalFile(toOpen.first()), QFileInfo(toOpen.first()).fileName()};
        }
        co_return out;
    }
    QCoro::Task<std::optional<QString>> saveFile(QString, QString suggested) override
    {
        suggestedNames << suggested;
        if (whileSaving) {
            whileSaving();
        }
        const std::optional<QString> answer = saveTo;
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> openFolder(QString title) override
    {
        openTitles << title;
        const std::optional<QString> answer = folder;
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> capturePhoto() override { co_return std::nullopt; }

    QStringList toOpen;
    std::optional<QString> saveTo;
    // What happens while a save dialog is open, before it answers.
    std::function<void()> whileSaving;
    // What a folder dialog answers.
    std::optional<QString> folder;
    QStringList suggestedNames;
    // The titles of the one-file and folder dialogs and the extensions the last one offered.
    QStringList openTitles;
    QStringList openExtensions;
    int opens = 0;
};

} // namespace quorvan::test
