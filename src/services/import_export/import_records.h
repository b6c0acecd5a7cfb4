#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quorvan {

class ImportZipReader;

// One item ready for import. Field maps hold "key", "label", "value", "type" and "order" and
// are written into the payload as they are.
struct ParsedItem {
    QString id;
    std::optional<QString> name;
    QString type;
    QList<nlohmann::ordered_json> fields;
    qint64 version = 1;
    qint64 lastModified = 0;
};

struct ParsedLink {
    QString id;
    QString fromId;
    QString toId;
    QString role;
};

struct ParsedTaskIndex {
    QString itemId;
    std::optional<QString> fieldKey;
    std::optional<QString> listId;
    bool isCompleted = false;
    std::optional<qint64> dueDate;
    std::optional<qint64> reminderTime;
    std::optional<qint64> completedAt;
    qint64 lastModified = 0;
};

// One attachment inside an own export archive; its bytes stay in the opened archive until the
// import attaches the file.
struct ParsedFile {
    QString fileId;
    QString itemId;
    QString name;
    QString mimeType;
    qint64 size = 0;
    std::shared_ptr<ImportZipReader> archive;
    int entry = -1;
};

struct VaultParseResult {
    QList<ParsedItem> items;
    QList<ParsedLink> links;
    QList<ParsedTaskIndex> taskIndices;
    // Type texts that named no known item type, with their counts, in order of first appearance.
    QList<std::pair<QString, int>> unresolvedTypes;
    QList<ParsedFile> files;
};

// One thing an import run could not bring in: what it was, its name as the user knows it (an
// item's or file's name, else its id) and the failure, whose type picks the text the user reads.
struct ImportFailure {
    enum class Subject { item, file, link, taskIndex, run };
    Subject subject = Subject::run;
    QString name;
    std::exception_ptr error;
};

struct ImportResult {
    int imported = 0;
    int skipped = 0;
    // English lines for the log, one per failure.
    QStringList errors;
    // The same failures for the screen.
    QList<ImportFailure> failures;
    int filesImported = 0;
    int filesSkipped = 0;
};

enum class ParsedItemStatusKind { added, updated, duplicate };

// Maps a type text to an item type key, or to nothing when it names none.
using ItemTypeResolver = std::function<std::optional<QString>(const QString&)>;
using ProgressCallback = std::function<void(int done, int total)>;

} // namespace quorvan
