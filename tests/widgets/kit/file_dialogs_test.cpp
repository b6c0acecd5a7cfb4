#include "support/test_env.h"
#include "widgets/kit/qt_file_dialogs.h"

#include <QDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace quorvan::test {
namespace {

// Dialogs start in the user's documents folder, then in the folder of the last file chosen while
// it still exists; never in the process's working folder.
TEST(QtFileDialogs, StartInTheDocumentsFolderThenWhereTheLastFileWas)
{
    const QString documents = testRoot() + QStringLiteral("/documents");
    EXPECT_EQ(QtFileDialogs::documentsFolder(), documents);
    QtFileDialogs dialogs;
    EXPECT_EQ(dialogs.startFolder(), documents);

    const QString folder = freshDir(QStringLiteral("chosen"));
    dialogs.remember(QUrl::fromLocalFile(folder + QStringLiteral("/photo.png")));
    EXPECT_EQ(dialogs.startFolder(), folder);

    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_EQ(dialogs.startFolder(), documents) << "a folder that is gone gives way to the documents";
}

} // namespace
} // namespace quorvan::test
