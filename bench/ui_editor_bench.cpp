// The item editor on large items: an item of 200 fields and a note of about 1 MB. Times from
// opening the editor to its first paint, and from pressing Save to the stored item.
// Targets: under 100 ms to the first paint, under 200 ms to save.

#include "bench_vault.h"

#include "database/db/app_database.h"
#include "database/models/item_payload.h"
#include "foundation/crypto/kdf.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "services/app/auth_service.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/edit_item_view_model.h"
#include "widgets/editor/edit_item_form.h"
#include "widgets/editor/edit_item_screen.h"
#include "widgets/kit/navigation.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quorvan;

namespace {

// Runs a coroutine task to its end through bench::runTask and hands back its result, so that
// set-up and timed steps read as plain sequential calls. The task is moved because a QCoro::Task
// cannot be copied.
template <typename T> T wait(QCoro::Task<T> task)
{
    return bench::runTask(std::move(task));
}

// Builds the payload of an item with `count` fields whose keys and labels carry their index, so no
// two fields share a key.
QByteArray manyFields(int count)
{
    static const FieldType types[] = {FieldType::text, FieldType::password, FieldType::multiline,
                                      FieldType::date, FieldType::notes};
    OrderedJson list = OrderedJson::array();
    for (int i = 0; i < count; ++i) {
        // The five types take turns: index 3 is a date, 4 a note, 5 plain text again. With 200
        // fields each type occurs 40 times.
        const FieldType type = types[i % 5];
        VaultItemField field;
        field.key = QStringLiteral("field_%1").arg(i);
        field.label = QStringLiteral("Field %1").arg(i);
        field.type = type;
        // The value has to fit the type: a date gets an ISO timestamp, a note gets a JSON list of
        // inserts. In the raw string `\n` stays two characters, which JSON needs; a real line
        // break inside the quotes would make the text invalid.
        field.value = type == FieldType::date    ? QStringLiteral("2024-03-05T10:00:00.000Z")
                      : type == FieldType::notes ? QStringLiteral(R"([{"insert":"note %1\n"}])").arg(i)
                                                 : QStringLiteral("value %1").arg(i);
        list.push_back(field.toJson());
    }
    return toJsonBytes(list);
}

// About 1 MB of rich text: paragraphs with bold and italic runs.
QByteArray bigNote()
{
    OrderedJson ops = OrderedJson::array();
    std::size_t size = 0;
    // The loop is bounded by the running size, not by the index. Each round counts as 120, a fixed
    // estimate, so it stops after 8,334 rounds (8,333 x 120 = 999,960 is still below the bound)
    // with three inserts each.
    for (int i = 0; size < 1'000'000; ++i) {
        // A braced list made up of pairs that begin with a string becomes a JSON object, hence the
        // double braces even around a single key.
        OrderedJson plain = {
            {"insert",
             QStringLiteral("Paragraph %1 holds some ordinary words of a long note. ").arg(i).toStdString()}};
        OrderedJson bold = {{"insert", "bold words"}, {"attributes", {{"bold", true}}}};
        OrderedJson end = {{"insert", " and the end of the line.\n"}};
        size += 120;
        ops.push_back(plain);
        ops.push_back(bold);
        ops.push_back(end);
    }
    // The inserts are dumped to text first, because a field's value is a string. That text is
    // escaped once more when the field itself is written as JSON.
    VaultItemField field{QStringLiteral("content"), QStringLiteral("Content"), fromStd(ops.dump()),
                         FieldType::notes};
    return toJsonBytes(OrderedJson::array({field.toJson()}));
}

// The base class is constructed before this constructor body runs, so `items` and `auth` can be
// used here to store both items. Only their ids are kept; the benchmarks open the items by id.
struct Vault : bench::BenchVault {
    QString wide;
    QString note;

    Vault()
    {
        wide = wait(items->createItem(auth->dataKey(), QStringLiteral("Wide"), manyFields(200),
                                      QStringLiteral("note")));
        note = wait(
            items->createItem(auth->dataKey(), QStringLiteral("Long"), bigNote(), QStringLiteral("note")));
    }
};

// The vault is built on the first call and then shared by the benchmarks of this program, so a
// change one of them stores is still there for the next.
Vault& vault()
{
    static Vault& v = bench::keep<Vault>();
    return v;
}

// `nav` is initialised from the address of `root`, so `root` must stay declared before it.
struct Window {
    QWidget root;
    Navigator* nav = new Navigator(&root);
    Window()
    {
        // openAndPaint opens the editor from the navigator's top page, so one page has to be there
        // first.
        nav->push(new QLabel(QStringLiteral("home")));
        root.resize(1280, 800);
        root.show();
    }
};

// Fills in the two services set here and leaves the others at their defaults. The pointers are
// borrowed, so the vault has to outlive the screens that use them.
EditItemServices services(Vault& v)
{
    EditItemServices s;
    s.items = v.items.get();
    s.auth = v.auth.get();
    return s;
}

// Opens the editor and paints it once the form stands.
EditItemScreen* openAndPaint(Window& w, Vault& v, const QString& id)
{
    EditItemRequest request;
    request.itemId = id;
    EditItemScreen* screen = EditItemScreen::open(w.nav->pages()->top(), services(v), request);
    // An error notice ends the wait as well, since a failed open would never produce a form.
    // Callers tell the two outcomes apart by form().
    bench::runUntil([&] { return screen->form() || screen->errorNotice(); });
    // repaint() paints at once, whereas update() would only queue a paint that might fall outside
    // the measured time.
    w.root.repaint();
    return screen;
}

// Takes a function instead of an id, because the ids exist only once the vault is built. Building
// the vault and the window stays outside the timer, and so does tearing the window down at the end
// of each round.
void firstPaint(benchmark::State& state, const QString& (*pick)(Vault&))
{
    Vault& v = vault();
    for (auto _ : state) {
        Window w;
        QElapsedTimer timer;
        timer.start();
        EditItemScreen* screen = openAndPaint(w, v, pick(v));
        // SetIterationTime expects seconds: 80,000,000 ns become 0.08, which is reported as 80 ms.
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        if (!screen->form()) {
            state.SkipWithError("the item did not open");
        }
    }
}

// Measures the save alone: opening the editor and making the edit come before the timer starts.
void save(benchmark::State& state, const QString& (*pick)(Vault&))
{
    Vault& v = vault();
    int round = 0;
    for (auto _ : state) {
        Window w;
        EditItemScreen* screen = openAndPaint(w, v, pick(v));
        ItemForm* form = screen->form();
        const QString key = form->currentFields().first().key;
        // The growing number gives each round a label other than the one the round before stored,
        // so the form has a real change to save.
        form->setFieldLabel(key, QStringLiteral("Label %1").arg(++round));
        QElapsedTimer timer;
        timer.start();
        wait(form->saveItem());
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        // A change still pending after the save marks the run as failed, so that its time is not
        // taken for that of a completed save.
        if (screen->viewModel().hasUnsavedChanges()) {
            state.SkipWithError("the save did not complete");
        }
    }
}

const QString& wideItem(Vault& v)
{
    return v.wide;
}
const QString& longNote(Vault& v)
{
    return v.note;
}

void BM_Editor200FieldsFirstPaint(benchmark::State& state)
{
    firstPaint(state, wideItem);
}
void BM_Editor1MbNoteFirstPaint(benchmark::State& state)
{
    firstPaint(state, longNote);
}
void BM_Editor200FieldsSave(benchmark::State& state)
{
    save(state, wideItem);
}
void BM_Editor1MbNoteSave(benchmark::State& state)
{
    save(state, longNote);
}
// Writes the note straight through the repository, without window or form. Set against
// BM_Editor1MbNoteSave, it shows how much of a save is spent in the editor. The payload is built
// once before the loop and equals the seeded one, so later benchmarks still open the same note.
void BM_StoreUpdateNote(benchmark::State& state)
{
    Vault& v = vault();
    const QByteArray payload = bigNote();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        wait(v.items->updateItem(v.note, v.auth->dataKey(), QStringLiteral("Long"), payload,
                                 QStringLiteral("note")));
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}
// Manual time makes the library report the values given to SetIterationTime instead of timing the
// whole loop body.
BENCHMARK(BM_StoreUpdateNote)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(3));
BENCHMARK(BM_Editor200FieldsFirstPaint)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(5));
BENCHMARK(BM_Editor1MbNoteFirstPaint)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(5));
BENCHMARK(BM_Editor200FieldsSave)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(5));
BENCHMARK(BM_Editor1MbNoteSave)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(5));

} // namespace

int main(int argc, char** argv)
{
    // The platform plugin is chosen while QApplication is constructed, so the variable must be set
    // before that. Offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    quorvan::bench::endProgram();
    return 0;
}
