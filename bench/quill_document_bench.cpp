// Writing a note back after one key when its operations' attributes are wide, as a contact may
// share it: a run and its line break of 10^5 and 10^4 members of a few bytes each. The targets: 10^5 members
// written in under a second, and ten times the members at most twenty times the time.

#include "bench_support.h"

#include "foundation/utils/quill_document.h"

#include <QGuiApplication>
#include <QTextCursor>
#include <QTextDocument>

#include <benchmark/benchmark.h>

#include <string>

using namespace quorvan;

namespace {

QString wideNote(int members)
{
    std::string attributes = R"("bold":true)";
    for (int i = 0; i < members; ++i) {
        attributes += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return QString::fromStdString(R"([{"insert":"wide","attributes":{)" + attributes +
                                  R"(}},{"insert":"\n","attributes":{"align":"center",)" + attributes +
                                  "}}]");
}

const int kWide = bench::size(100'000, 5'000);
const int kNarrow = kWide / 10;

void writeAfterOneKey(benchmark::State& state, const char* step, int members)
{
    const QString note = wideNote(members);
    for (auto _ : state) {
        QTextDocument document;
        QuillDocument::load(document, note);
        QTextCursor cursor(&document);
        cursor.setPosition(2);
        cursor.insertText(QStringLiteral("x"));
        bench::StepTimer timer{step};
        if (QuillDocument::toDelta(document).size() != note.size() + 1) {
            state.SkipWithError("not written");
        }
    }
}

void BM_ToDeltaWide(benchmark::State& state)
{
    writeAfterOneKey(state, "toDelta wide", kWide);
}
void BM_ToDeltaNarrow(benchmark::State& state)
{
    writeAfterOneKey(state, "toDelta narrow", kNarrow);
}

BENCHMARK(BM_ToDeltaWide)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));
BENCHMARK(BM_ToDeltaNarrow)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }
    bench::printBestMillis(24);
    const auto& best = bench::bestMillis();
    std::printf("toDelta at %d members: %.1f ms\n", kWide, best.at("toDelta wide"));
    bench::ratioTarget("toDelta wide / one second", best.at("toDelta wide") / 1000.0, 1.0);
    bench::ratioTarget("toDelta wide / narrow (ten times the members)",
                       best.at("toDelta wide") / best.at("toDelta narrow"), 20.0);
    quorvan::bench::endProgram();
    return bench::exitStatus();
}
