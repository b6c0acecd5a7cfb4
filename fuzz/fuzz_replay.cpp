// Feeds every file of a corpus folder to one fuzz target without libFuzzer, so that the seeds and
// each crashing input found so far run as ordinary tests in the normal build.
#include "fuzz_target.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <map>
#include <string>

namespace quorvan::fuzz {

namespace {
std::map<std::string, Entry>& targets()
{
    static std::map<std::string, Entry> table;
    return table;
}
} // namespace

bool registerTarget(const char* name, Entry entry)
{
    targets()[name] = entry;
    return true;
}

} // namespace quorvan::fuzz

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const auto& table = quorvan::fuzz::targets();
    if (argc != 3 || !table.count(argv[1])) {
        std::fprintf(stderr, "usage: fuzz_replay <target> <corpus folder>\ntargets:");
        for (const auto& [name, entry] : table) {
            std::fprintf(stderr, " %s", name.c_str());
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    const quorvan::fuzz::Entry entry = table.at(argv[1]);
    const QDir dir(QString::fromLocal8Bit(argv[2]));
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    if (files.isEmpty()) {
        std::fprintf(stderr, "no corpus files in %s\n", argv[2]);
        return 1;
    }
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
            return 1;
        }
        const QByteArray bytes = file.readAll();
        std::printf("%s: %s (%lld bytes)\n", argv[1], qPrintable(name), static_cast<long long>(bytes.size()));
        std::fflush(stdout);
        entry(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
    }
    std::printf("%s: %lld inputs replayed\n", argv[1], static_cast<long long>(files.size()));
    return 0;
}
