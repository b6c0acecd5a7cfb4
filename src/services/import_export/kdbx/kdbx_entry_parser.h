#pragma once

#include "services/import_export/import_records.h"
#include "services/import_export/kdbx/kdbx_entry_list.h"
#include "services/import_export/kdbx/kdbx_errors.h"
#include "services/import_export/kdbx/kdbx_reader.h"

#include <QList>
#include <QString>

#include <functional>

namespace quorvan {

struct KdbxParseResult {
    // The live entries, packed until the import needs them as records.
    KdbxEntryList entries;
    int skippedRecycled = 0;
    int skippedAttachments = 0;
    int skippedHistory = 0;
    // When the document was read; every record carries it as its last change.
    qint64 parseTime = 0;

    using IdGenerator = std::function<QString()>;
    // The entries as import records of type "password", in order, with ids drawn from `ids`
    // (random ones when it is empty).
    QList<ParsedItem> toItems(const IdGenerator& ids = {}) const;
    static ParsedItem toItem(const KdbxEntry& entry, const QString& id, qint64 lastModified);
};

// Turns a database document into entries to import: one per live entry, with the recycle bin,
// earlier versions and attachments counted but not imported. The document is read piece by
// piece and entries are kept as they close; protected values are unhidden in one pass in
// document order, wherever they stand.
class KdbxEntryParser {
  public:
    // Reads the payload to its end, so damage anywhere in the file is reported. `control` sees
    // the share of the input read (0..100) and may cancel between pieces.
    KdbxParseResult parse(KdbxPayload& payload, const QString& fallbackName,
                          const KdbxWorkControl& control = {}) const;

    static QString slugify(const QString& name);
};

} // namespace quorvan
