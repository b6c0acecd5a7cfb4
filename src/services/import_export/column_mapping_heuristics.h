#pragma once

#include "services/import_export/csv_profiles.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quorvan {

// Suggests what each column of an unknown CSV file becomes, from its header and its values,
// and the item type for all rows. Pure functions.
class ColumnMappingHeuristics {
  public:
    static ColumnMapping suggest(bool hasHeader, const QStringList& headers, const QList<QStringList>& rows);
    static QString suggestItemType(const ColumnMapping& mapping);
    static bool isKnownColumnName(const QString& normalizedHeader);
    static bool isNotesLabel(const QString& label);

    // Value tests, on the trimmed value.
    static bool isUrl(const QString& value);
    static bool isEmail(const QString& value);
    static bool isOtpSecret(const QString& value);
    static bool isPaymentCardNumber(const QString& value);
    static bool isCardExpiry(const QString& value);
    static bool isDate(const QString& value);

    static QString slugify(const QString& header);
    static QStringList samplesFor(const QList<QStringList>& rows, int column);
    static FieldType inferFieldType(const QStringList& samples);
};

} // namespace quorvan
