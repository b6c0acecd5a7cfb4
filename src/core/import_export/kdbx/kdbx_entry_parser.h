#pragma once

#include "core/import_export/import_records.h"
#include "core/import_export/kdbx/kdbx_reader.h"

#include <QList>
#include <QString>

#include <functional>

namespace quorvan {

struct KdbxParseResult {
    QList<ParsedItem> items;
    int skippedRecycled = 0;
    int skippedAttachments = 0;
    int skippedHistory = 0;
};

// Turns a database document into import records of type "password": one per live entry, with
// the recycle bin, earlier versions and attachments counted but not imported.
class KdbxEntryParser {
  public:
    using IdGenerator = std::function<QString()>;
    explicit KdbxEntryParser(IdGenerator ids = {});

    KdbxParseResult parse(KdbxPayload& payload, const QString& fallbackName) const;

    static QString slugify(const QString& name);

  private:
    IdGenerator m_ids;
};

} // namespace quorvan
