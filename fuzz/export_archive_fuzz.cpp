#include "fuzz_target.h"
#include "services/import_export/import_service.h"

using namespace quorvan;

// Own export archives picked for import, and their items table read as a plain CSV file.
QUORVAN_FUZZ_TARGET(export_archive)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const ItemTypeResolver resolver = [](const QString& text) -> std::optional<QString> {
        return text == QLatin1String("password") ? std::optional<QString>(text) : std::nullopt;
    };
    fuzz::refusing([&] { ImportService::parseVaultNow(bytes, resolver); });
    fuzz::refusing([&] { ImportService::parseExportCsvNow(QString::fromUtf8(bytes), resolver); });
    return 0;
}
