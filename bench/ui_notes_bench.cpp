// The notes section over 1,000 notes of about 2 KB of rich text: time until the cards are
// shown, and until a filter keystroke (a type filter) is shown. The reminders of a vault of
// 10,000 items: time of one refresh.

#include "bench_vault.h"

#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "services/app/auth_service.h"
#include "services/app/reminders_service.h"
#include "services/app/session_state_service.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/notes_view_model.h"
#include "widgets/kit/navigation.h"
#include "widgets/notes/note_card.h"
#include "widgets/notes/notes_screen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quorvan;

namespace {

// Lets constructors and benchmark loops, which are not coroutines themselves, use the asynchronous
// repository and service calls.
template <typename T> T wait(QCoro::Task<T> task)
{
    return bench::runTask(std::move(task));
}

// About 2 KB of formatted Delta.
QString richNote(int n)
{
    // Opens the JSON array and leaves it open. Each later piece starts with a comma, and the
    // bracket added at the end closes the array.
    QString ops = QStringLiteral(R"([{"insert":"Note %1"},{"insert":"\n","attributes":{"header":2}})").arg(n);
    // One round adds about 85 characters, so 24 rounds come to roughly 2,000.
    for (int i = 0; i < 24; ++i) {
        ops +=
            QStringLiteral(
                R"(,{"insert":"line %1 of the note","attributes":{"bold":true}},{"insert":" with text\n"})")
                .arg(i);
    }
    return ops + QStringLiteral("]");
}

// Stores `notes` rich-text items first and `others` dated events after them, so one type serves
// both the notes and the reminders benchmarks.
struct Vault : bench::BenchVault {
    explicit Vault(int notes, int others)
    {
        QList<NewItem> batch;
        // Stores the collected items in one call and empties the batch for the next ones.
        const auto flush = [&] {
            wait(items->createItems(auth->dataKey(), batch));
            batch.clear();
        };
        for (int n = 0; n < notes + others; ++n) {
            QString payload;
            QString type;
            if (n < notes) {
                const std::string value = richNote(n).toStdString();
                // The note is itself JSON text. Building the field with the library escapes its
                // quotes, which pasting it into a string template would not do.
                nlohmann::ordered_json field = {
                    {"key", "notes"}, {"label", "Notes"}, {"value", value}, {"type", "notes"}};
                payload = QString::fromStdString(nlohmann::ordered_json::array({field}).dump());
                // Every fifth item is a password: 200 of 1,000. BM_NotesFilterKeystroke waits for
                // exactly that number, so the two have to change together.
                type = n % 5 == 0 ? QStringLiteral("password") : QStringLiteral("note");
            } else {
                // Spreads the events over 40 days from today on. With 10,000 events and no notes
                // that makes 250 a day, so there are always some close to the current date.
                const QDate day = QDate::currentDate().addDays(n % 40);
                // Local midnight is converted to UTC, so the stored text can show the previous
                // day: midnight in UTC+2 is 22:00 of the day before.
                payload = QStringLiteral(R"([{"key":"when","label":"When","value":"%1","type":"date"}])")
                              .arg(day.startOfDay().toUTC().toString(Qt::ISODateWithMs));
                type = QStringLiteral("event");
            }
            batch.append(
                NewItem{QStringLiteral("Item %1").arg(n, 5, 10, QLatin1Char('0')), payload.toUtf8(), type});
            // Storing 500 at a time turns 10,000 items into 20 calls.
            if (batch.size() == 500) {
                flush();
            }
        }
        // Stores what is left when the total is not a multiple of 500, and skips the call when
        // nothing is.
        if (!batch.isEmpty()) {
            flush();
        }
    }
};

void BM_NotesSectionShown(benchmark::State& state)
{
    // Built when the benchmark first runs, ahead of the loop. The total of 1,000 is repeated in
    // the wait below and has to match.
    static Vault& v = bench::keep<Vault>(1000, 0);
    for (auto _ : state) {
        NotesViewModel vm(*v.items, *v.auth, *v.settingsStore, *v.session, v.nothingShared);
        // Loading is finished before the timer starts, so the figure covers building the section
        // and drawing its cards, not reading the notes.
        bench::runUntil([&] { return vm.totalCount() == 1000 && !vm.isLoading(); });
        QWidget window;
        auto* nav = new Navigator(&window);
        window.resize(1440, 900);
        window.show();
        QElapsedTimer timer;
        timer.start();
        auto* section =
            new NotesScreen(NotesScreenServices{&vm, nullptr, {v.items.get(), v.auth.get()}}, true);
        nav->push(section);
        QCoreApplication::processEvents();
        // Forces a paint now, so that drawing the cards is included in the time.
        window.repaint();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        // Without this check an empty or still loading section would pass for a very fast one.
        if (section->cards().isEmpty() || section->bodyState() != QStringLiteral("notes")) {
            state.SkipWithError("the notes are not shown");
        }
    }
}
BENCHMARK(BM_NotesSectionShown)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(3));

// Keeps a single section alive and changes only its filter, so each round measures refiltering and
// redrawing cards that have been shown before.
void BM_NotesFilterKeystroke(benchmark::State& state)
{
    static Vault& v = bench::keep<Vault>(1000, 0);
    NotesViewModel vm(*v.items, *v.auth, *v.settingsStore, *v.session, v.nothingShared);
    bench::runUntil([&] { return vm.totalCount() == 1000 && !vm.isLoading(); });
    QWidget window;
    auto* nav = new Navigator(&window);
    window.resize(1440, 900);
    window.show();
    auto* section = new NotesScreen(NotesScreenServices{&vm, nullptr, {v.items.get(), v.auth.get()}}, true);
    nav->push(section);
    QCoreApplication::processEvents();
    int round = 0;
    for (auto _ : state) {
        // Even rounds set the filter and odd rounds clear it. The section starts unfiltered, so
        // each round really changes the list: 1,000 to 200, then back to 1,000.
        const bool narrow = round++ % 2 == 0;
        QElapsedTimer timer;
        timer.start();
        // The first branch is spelled out as an optional because a plain QString and nullopt have
        // no common type.
        vm.setFilterType(narrow ? std::optional<QString>(QStringLiteral("password")) : std::nullopt);
        // The list size shows that the new filter has been applied, as the two states differ in
        // their count.
        bench::runUntil([&] { return vm.notes().size() == (narrow ? 200 : 1000); });
        QCoreApplication::processEvents();
        window.repaint();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}
BENCHMARK(BM_NotesFilterKeystroke)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(6));

// Uses a vault of dated events alone. No window is involved; the time is that of one query for the
// coming 7 days, and the counter holds how many reminders the last round returned.
void BM_RemindersRefresh(benchmark::State& state)
{
    static Vault& v = bench::keep<Vault>(0, 10000);
    RemindersService service(*v.database, *v.items);
    int found = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        found = static_cast<int>(wait(service.getUpcomingReminders(7, v.auth->dataKey())).size());
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
    state.counters["reminders"] = found;
}
BENCHMARK(BM_RemindersRefresh)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(3));

} // namespace

int main(int argc, char** argv)
{
    // Has to precede QApplication, which picks its platform plugin on construction.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    quorvan::bench::endProgram();
    return 0;
}
