/*
 * Starts the main window with a stored interface language and checks that it comes up in that
 * language. The code is first saved in a fresh database, then AppBootstrap opens the same file and
 * has to pick it up. Once start-up is done, the test looks at texts, layout direction and
 * clipping, and saves a screenshot. The clipping helpers work from font metrics alone. The
 * interface language is shared by the whole process, so TearDown sets it back to English.
 */
#include <gtest/gtest.h>

#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/qstring_printer.h"
#include "foundation/runtime/secure_store.h"
#include "shell/app_bootstrap.h"
#include "shell/catalogue_setup.h"
#include "shell/quorvan_root.h"
#include "store/repositories/settings_store.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/fonts/ui_text.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextDocument>

namespace quorvan {
namespace {

using test::awaitTask;
using test::waitUntil;

// Where the letters of `text` reach, from the top of a line box of `fm` at y = 0.
std::pair<int, int> inkOf(const QFontMetrics& fm, const QString& text)
{
    // The rectangle is measured from the baseline, so ink above it has a negative top. Adding the
    // ascent moves the origin to the top of the line: an ascent of 12 and an ink top of -14 give
    // -2, two pixels above the line box.
    const QRect ink = fm.boundingRect(text);
    return {fm.ascent() + ink.top(), fm.ascent() + ink.bottom()};
}

// A line edit draws its text centred in its contents and cuts off whatever reaches outside.
bool lineEditClips(const QLineEdit* e)
{
    // An empty field shows its placeholder, so that is the text to measure.
    const QString text = e->text().isEmpty() ? e->placeholderText() : e->text();
    if (text.isEmpty())
        return false;
    QStyleOptionFrame opt;
    opt.initFrom(e);
    opt.rect = e->rect();
    opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e) : 0;
    const QRect r =
        e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e).marginsRemoved(e->textMargins());
    const QFontMetrics fm(e->font());
    // Centres the line: a height of 20 and a font height of 17 give an offset of 2. A font much
    // taller than the field gives a negative offset, and the line then starts above it.
    const int line = r.y() + (r.height() - fm.height() + 1) / 2;
    const auto [top, bottom] = inkOf(fm, text);
    // QRect::bottom() is the last row inside the rectangle, so ink that ends on it still fits.
    return line + top < r.top() || line + bottom > r.bottom();
}

// A label paints inside its own rectangle; its lines sit where its vertical alignment puts them.
bool labelClips(const QLabel* label)
{
    const QString text = label->text();
    // Rich text is not laid out by plain font metrics, so such labels are left out and count as
    // not clipped.
    if (text.isEmpty() || Qt::mightBeRichText(text) || label->height() <= 0)
        return false;
    const QFontMetrics fm(label->font());
    const QRect cr = label->contentsRect();
    const int flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
    // The height of the whole block, which may be several lines if the label wraps.
    const int block = fm.boundingRect(cr, flags, text).height();
    int y = cr.top();
    if (label->alignment() & Qt::AlignVCenter)
        y += (cr.height() - block) / 2;
    else if (label->alignment() & Qt::AlignBottom)
        y = cr.bottom() + 1 - block;
    const auto [top, bottom] = inkOf(fm, text);
    // The top is checked on the first line and the bottom on the last, which starts one font
    // height above the end of the block: at 20 for a block of 40 and a font height of 20. The ink
    // is that of the whole text, so the tallest and deepest letters are assumed on both lines.
    return y + top < 0 || y + block - fm.height() + bottom >= label->height();
}

// The main window started with a stored interface language, for a look at each language.
class LanguageWindow : public testing::TestWithParam<const char*> {
  protected:
    // Set once for the whole suite and not per language, so start-up in these tests does not pay
    // for full key derivation.
    static void SetUpTestSuite() { setKdfCostsForTesting({1000, 64, 1}); }
    static void TearDownTestSuite() { setKdfCostsForTesting({}); }
    void TearDown() override
    {
        // The work has to end before the window goes, because the bootstrap is its central widget
        // and is deleted with it. If the test stopped before making a window, there is nothing to
        // cast and null is passed.
        test::waitForOutstandingWork(window ? qobject_cast<AppBootstrap*>(window->centralWidget()) : nullptr);
        delete window;
        // Carries out pending deleteLater() calls now, so no leftover object reaches the next
        // language.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        useCatalogue(QStringLiteral("en"));
    }

    // Becomes null by itself if the window is destroyed elsewhere, and deleting null does nothing,
    // so TearDown also works after an early stop.
    QPointer<QMainWindow> window;
};

TEST_P(LanguageWindow, OpensInTheStoredLanguage)
{
    const QString code = QString::fromLatin1(GetParam());
    registerBundledFonts();
    const QString path = test::freshDir(QStringLiteral("language-") + code) + QStringLiteral("/db.sqlite");
    {
        // The block ends this connection before the bootstrap opens the same file. Both waits are
        // needed: the setting must be written, and the database closed, by then.
        db::AppDatabase database(path);
        database.appSettings().save(QStringLiteral("app_language"), code).waitForFinished();
        database.close().waitForFinished();
    }
    window = new QMainWindow;
    window->resize(1280, 800);
    AppBootstrap::Options options;
    // Keeps secrets in memory, so the test does not touch the system's own store.
    options.environment.secureStore = std::make_shared<InMemorySecureStore>();
    // Nothing listens there: account requests fail at once.
    options.environment.accountServiceOrigin = QUrl(QStringLiteral("http://127.0.0.1:9"));
    options.environment.updateFeedUrl = QUrl(QStringLiteral("http://127.0.0.1:9/updater/config-prod.json"));
    options.environment.authEntryDelayMs = 0;
    auto* bootstrap = new AppBootstrap(window, std::make_unique<db::AppDatabase>(path), options);
    // The window takes ownership, so deleting the window is enough.
    window->setCentralWidget(bootstrap);
    awaitTask(bootstrap->finished());
    // A finished task alone does not show that the screens exist, so the root and its stack are
    // waited for as well. ASSERT stops here because the checks below look inside them.
    ASSERT_TRUE(waitUntil([&] { return bootstrap->root() && bootstrap->root()->rootStack(); }));
    EXPECT_EQ(uiLanguage(), code);
    const AppLocalizations l = AppLocalizations::forLanguage(code);
    EXPECT_EQ(window->layoutDirection(), l.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    EXPECT_EQ(AppLocalizations::current().text(l10n::key::cancel), l.text(l10n::key::cancel));
    // The comparison before would also hold if both sides had fallen back to English; this one
    // rules that out.
    EXPECT_NE(AppLocalizations::current().text(l10n::key::cancel),
              AppLocalizations::english().text(l10n::key::cancel));

    // Every label shown speaks the language: none shows a whole English text.
    QCoreApplication::processEvents();
    const AppLocalizations en = AppLocalizations::english();
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        // Only a label that consists of one of these three English texts fails; one that merely
        // contains it passes.
        for (const std::string_view k :
             {l10n::key::cancel, l10n::key::createAccountAction, l10n::key::login}) {
            EXPECT_NE(label->text(), en.text(k)) << label->objectName().toStdString();
        }
    }

    // Nothing shown in Urdu is cut off, however far Nastaliq letters reach above and below.
    if (l.isRightToLeft()) {
        // Of the languages listed below only ur is right to left, so the clipping checks run for
        // it alone.
        for (const QLineEdit* e : window->findChildren<QLineEdit*>()) {
            if (e->isVisible())
                EXPECT_FALSE(lineEditClips(e)) << e->placeholderText().toStdString();
        }
        for (const QLabel* label : window->findChildren<QLabel*>()) {
            if (label->isVisible())
                EXPECT_FALSE(labelClips(label)) << label->text().toStdString();
        }
    }

    // Right to left mirrors the window: the menu bar starts at the right edge.
    if (const QMenuBar* bar = window->findChild<QMenuBar*>(); bar && bar->actions().size() > 1) {
        const QRect first = bar->actionGeometry(bar->actions().first());
        const QRect last = bar->actionGeometry(bar->actions().last());
        // Covers both directions in one check: the first menu lies to the right of the last
        // exactly when the language is right to left.
        EXPECT_EQ(first.x() > last.x(), l.isRightToLeft());
    }

    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    const QImage shot = window->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(dir + QStringLiteral("/language-") + code + QStringLiteral(".png")));
}

// The code also names the test, the database directory and the screenshot, so it has to be unique
// and made of plain letters.
INSTANTIATE_TEST_SUITE_P(Languages, LanguageWindow,
                         testing::Values("ne", "or", "pa", "kn", "ml", "mr", "ta", "te", "ur"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
} // namespace quorvan
