#pragma once

#include "services/import_export/kdbx/kdbx_credentials.h"
#include "services/import_export/kdbx/kdbx_entry_parser.h"
#include "services/import_export/kdbx/kdbx_errors.h"

#include <QByteArray>
#include <QString>

namespace quorvan {

// What the worker gets: copies of the file, the credentials and the name for nameless entries.
struct KdbxParseRequest {
    QByteArray bytes;
    KdbxCredentials credentials;
    QString fallbackName;
};

// Opens the database and turns its entries into import records; meant for a worker thread.
// The credentials in the request are wiped before it returns or throws.
KdbxParseResult parseKdbxDatabase(KdbxParseRequest request, const KdbxWorkControl& control = {});

} // namespace quorvan
