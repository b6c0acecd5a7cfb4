/*
 * Holds the editable state between recognising a CSV file and turning its rows into vault items.
 * applyDetection() seeds the column targets, the column order and the default item type from a
 * detection; the setters then adjust them and emit changed() when something changed. Single
 * targets are written through putTarget() and whole mappings are followed by lockSecretColumns(),
 * so a column titled like a secret cannot stay a plain text field. restoreSavedMapping() and
 * rememberMapping() exchange this state with the settings, and buildItems() passes it to the
 * converter.
 */
#include "viewmodels/csv_mapping_view_model.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/import_export/column_mapping_heuristics.h"
#include "services/import_export/csv_mapping_memory.h"
#include "services/import_export/csv_value_normalizer.h"
#include "services/import_export/import_export_log.h"
#include "services/import_export/import_service.h"

#include <QRegularExpression>

#include <algorithm>

namespace quorvan {

// Only a "browser" profile that still carries its own display name is translated. A different name
// set by the detection wins, and without a profile the result is the detected name or an empty
// string.
QString shownProfileName(const CsvDetection& detection, const AppLocalizations& l)
{
    if (!detection.profile) {
        return detection.profileName.value_or(QString());
    }
    const QString name = detection.profileName.value_or(detection.profile->displayName);
    if (detection.profile->id == QLatin1String("browser") && name == detection.profile->displayName) {
        return l.text(l10n::key::csvProfileBrowser);
    }
    return name;
}

namespace {

bool normalizedType(FieldType type)
{
    return type == FieldType::date || type == FieldType::time || type == FieldType::dateTime ||
           type == FieldType::otp;
}

// Lower case with everything but a-z and 0-9 removed.
QString slugOf(const QString& text)
{
    QString out;
    for (const QChar c : text.toLower()) {
        // Only ASCII letters and digits survive, so "E-Mail 2" gives "email2", while a title
        // written wholly in Cyrillic gives an empty string that the caller must replace.
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) {
            out.append(c);
        }
    }
    return out;
}

} // namespace

CsvMappingViewModel::CsvMappingViewModel(CsvDetection detection, FieldLabel fieldLabel, QString fileName,
                                         SettingsStore* settings, QString sourceText,
                                         ItemTypeResolver typeResolver, QString fallbackName,
                                         Reparser reparser, QObject* parent)
    : QObject(parent), m_fieldLabel(std::move(fieldLabel)), m_fileName(std::move(fileName)),
      m_settings(settings), m_sourceText(std::move(sourceText)), m_typeResolver(std::move(typeResolver)),
      m_fallbackName(std::move(fallbackName)), m_reparser(std::move(reparser))
{
    // Calling an empty std::function throws std::bad_function_call, which reparse() would log as a
    // failed reading, so the default is filled in here.
    if (!m_reparser) {
        m_reparser = &ImportService::reparse;
    }
    applyDetection(std::move(detection), true);
}

// Takes the larger of the header count and the first row's cell count. Later rows are not
// measured: 3 headers, a first row of 4 cells and a later row of 6 give 4.
int CsvMappingViewModel::width() const
{
    qsizetype width = m_detection.headers.size();
    if (!m_detection.rows.isEmpty()) {
        width = std::max(width, m_detection.rows.first().size());
    }
    return int(width);
}

QList<QStringList> CsvMappingViewModel::importRows() const
{
    return m_detection.rows.mid(std::min<qsizetype>(m_skipRows, m_detection.rows.size()));
}

int CsvMappingViewModel::rowCount() const
{
    return std::max(0, m_detection.rowCount() - m_skipRows);
}

int CsvMappingViewModel::maxSkipRows() const
{
    // One row is held back so that skipping leaves something to import: 5 rows allow 0 to 4. Zero
    // for an empty file keeps the upper bound in setSkipRows() from dropping below the lower one.
    return m_detection.rows.isEmpty() ? 0 : m_detection.rowCount() - 1;
}

// The role is searched for on each call instead of being stored, so there is no second record to
// keep in step with the mapping.
std::optional<int> CsvMappingViewModel::nameColumn() const
{
    for (auto it = m_mapping.constBegin(); it != m_mapping.constEnd(); ++it) {
        if (it->role == ColumnRole::itemName) {
            return it.key();
        }
    }
    return std::nullopt;
}

std::optional<int> CsvMappingViewModel::typeColumn() const
{
    for (auto it = m_mapping.constBegin(); it != m_mapping.constEnd(); ++it) {
        if (it->role == ColumnRole::itemType) {
            return it.key();
        }
    }
    return std::nullopt;
}

// A type column alone is not enough, because it chooses the kind of item but brings no content.
bool CsvMappingViewModel::hasUsableMapping() const
{
    return std::any_of(m_mapping.cbegin(), m_mapping.cend(), [](const ColumnTarget& t) {
        return t.role == ColumnRole::field || t.role == ColumnRole::itemName;
    });
}

bool CsvMappingViewModel::isColumnImported(int column) const
{
    const auto it = m_mapping.constFind(column);
    // A column missing from the mapping counts as not imported, in line with targetFor(), which
    // reads it as ignored.
    return it != m_mapping.constEnd() && it->role != ColumnRole::ignore;
}

QString CsvMappingViewModel::headerFor(int column) const
{
    return column >= 0 && column < m_detection.headers.size() ? m_detection.headers[column] : QString();
}

// Falls back in steps: the custom label, the display text of the field key, then the header. Name,
// type and ignored columns go straight to the header, which is empty when the headers do not reach
// the column.
QString CsvMappingViewModel::labelFor(int column, const FieldLabel& displayLabel) const
{
    const ColumnTarget target = targetFor(column);
    if (target.role == ColumnRole::field) {
        if (target.customLabel && !target.customLabel->isEmpty()) {
            return *target.customLabel;
        }
        if (!target.fieldKey.isEmpty() && displayLabel) {
            return displayLabel(target.fieldKey);
        }
    }
    return headerFor(column);
}

QString CsvMappingViewModel::sampleFor(int column) const
{
    // The preview row counts from the first row that is not skipped: with 2 skipped rows, preview
    // row 1 reads rows[3].
    const int row = m_skipRows + m_previewRow;
    if (row < 0 || row >= m_detection.rows.size() || column < 0) {
        return QString();
    }
    const QStringList& cells = m_detection.rows[row];
    return column < cells.size() ? cells[column].trimmed() : QString();
}

std::optional<QString> CsvMappingViewModel::normalizedSampleFor(int column) const
{
    const ColumnTarget target = targetFor(column);
    const QString sample = sampleFor(column);
    if (target.role != ColumnRole::field || !normalizedType(target.fieldType) || sample.isEmpty()) {
        return std::nullopt;
    }
    // The date order is judged from the whole column, not from the sample alone, because
    // 03/04/2024 by itself leaves day and month open. Skipped rows take no part.
    QStringList values;
    for (const QStringList& row : importRows()) {
        if (column < row.size() && !row[column].trimmed().isEmpty()) {
            values.append(row[column].trimmed());
        }
    }
    const CsvValueNormalizer normalizer(CsvValueNormalizer::detectDateOrder(values));
    const QString normalized = normalizer.normalize(sample, target.fieldType);
    // An unchanged value yields nothing, so a result means there is a difference to show.
    if (normalized == sample) {
        return std::nullopt;
    }
    return normalized;
}

bool CsvMappingViewModel::isSecretTitle(const QString& title)
{
    // The word must not touch other letters, while digits and punctuation may: "PIN code" and
    // "Password1" match, "shipping" and "MyPassword" do not. The static object is compiled once.
    static const QRegularExpression secret(
        QStringLiteral("(^|[^a-z])(password|passwd|secret|pin|cvv|cvc)([^a-z]|$)"),
        QRegularExpression::CaseInsensitiveOption);
    return secret.match(title).hasMatch();
}

bool CsvMappingViewModel::isSecretColumn(int column) const
{
    return m_detection.hasHeader && isSecretTitle(headerFor(column));
}

// Text, notes and other field types of a secret column become password, but otp is let through, so
// a column titled "Secret" can still hold it. Roles other than field pass unchanged.
ColumnTarget CsvMappingViewModel::lockedTarget(int column, const ColumnTarget& target) const
{
    // The screen locks the type of a column named like a secret; its values are then kept as
    // passwords, never as text shown in the clear.
    if (target.role == ColumnRole::field && target.fieldType != FieldType::password &&
        target.fieldType != FieldType::otp && isSecretColumn(column)) {
        return target.copyWith(FieldType::password);
    }
    return target;
}

// Setters write through here so that none of them can get round the secret lock. Code that assigns
// m_mapping as a whole must call lockSecretColumns() afterwards.
void CsvMappingViewModel::putTarget(int column, const ColumnTarget& target)
{
    m_mapping.insert(column, lockedTarget(column, target));
}

void CsvMappingViewModel::lockSecretColumns()
{
    for (auto it = m_mapping.begin(); it != m_mapping.end(); ++it) {
        *it = lockedTarget(it.key(), *it);
    }
}

// Drops earlier choices made per column, since a column number may mean something else after
// another delimiter or header choice. A re-read passes resetType as false to keep the chosen item
// type. Nothing is emitted here; reparse() and clearSavedMapping() do that once they are done.
void CsvMappingViewModel::applyDetection(CsvDetection detection, bool resetType)
{
    m_detection = std::move(detection);
    m_skipRows = 0;
    m_previewRow = 0;
    const ColumnMapping suggested =
        ColumnMappingHeuristics::suggest(m_detection.hasHeader, m_detection.headers, m_detection.rows);
    const bool known = m_detection.source == CsvSource::knownProfile && m_detection.profile.has_value();
    if (known) {
        m_mapping = GenericCsvConverter::mappingFromProfile(suggested, m_detection.normalizedHeaders,
                                                            *m_detection.profile);
        // Written after the profile's mapping, so the type role replaces whatever that mapping
        // gave the column.
        if (const auto typeColumn =
                GenericCsvConverter::typeColumnIndex(m_detection.normalizedHeaders, *m_detection.profile)) {
            putTarget(*typeColumn, ColumnTarget::itemType());
        }
    } else {
        m_mapping = suggested;
    }
    lockSecretColumns();
    m_columnOrder.clear();
    for (int i = 0; i < width(); ++i) {
        m_columnOrder.append(i);
    }
    m_parkedTargets.clear();
    m_typeChosen.clear();
    if (resetType) {
        // The guess reads m_mapping, so it has to come after the mapping is filled and locked.
        m_defaultItemType =
            known ? QStringLiteral("password") : ColumnMappingHeuristics::suggestItemType(m_mapping);
    }
}

void CsvMappingViewModel::reparse(QChar delimiter, bool hasHeader)
{
    try {
        // The reading goes into a local first, so a reader that throws leaves the detection and
        // the mapping as they were.
        CsvDetection next = m_reparser(m_sourceText, delimiter, m_fileName, hasHeader);
        applyDetection(std::move(next), false);
        Q_EMIT changed();
    } catch (const std::exception& e) {
        // The last good reading stays on screen.
        qCInfo(lcImportExport) << "CsvMappingViewModel: re-reading the CSV file failed:" << e.what();
    }
}

void CsvMappingViewModel::setHasHeader(bool hasHeader)
{
    if (hasHeader != m_detection.hasHeader) {
        // An empty delimiter string has no first character to take, so a comma stands in for it.
        reparse(m_detection.delimiter.isEmpty() ? QLatin1Char(',') : m_detection.delimiter.at(0), hasHeader);
    }
}

void CsvMappingViewModel::setDelimiter(QChar delimiter)
{
    if (QString(delimiter) != m_detection.delimiter) {
        reparse(delimiter, m_detection.hasHeader);
    }
}

void CsvMappingViewModel::setSkipRows(int rows)
{
    const int clamped = std::clamp(rows, 0, maxSkipRows());
    if (clamped != m_skipRows) {
        m_skipRows = clamped;
        // The preview row is relative to the skipped rows, so an old index could point past the
        // rows that remain.
        m_previewRow = 0;
        Q_EMIT changed();
    }
}

void CsvMappingViewModel::setPreviewRow(int row)
{
    // With no rows the upper bound below would be -1, and std::clamp requires it not to be less
    // than the lower one.
    if (rowCount() == 0) {
        return;
    }
    // showNextRow() and showPreviousRow() may ask for one row too far; clamping turns that into no
    // change and no signal.
    const int clamped = std::clamp(row, 0, rowCount() - 1);
    if (clamped != m_previewRow) {
        m_previewRow = clamped;
        Q_EMIT changed();
    }
}

void CsvMappingViewModel::setSkipEmptyFields(bool skip)
{
    if (skip != m_skipEmptyFields) {
        m_skipEmptyFields = skip;
        Q_EMIT changed();
    }
}

void CsvMappingViewModel::setDefaultItemType(const QString& type)
{
    if (type != m_defaultItemType) {
        m_defaultItemType = type;
        Q_EMIT changed();
    }
}

// Numbers in keys start at 1, so column 0 of a file without a header gives "column1". A header
// without ASCII letters or digits falls back to the same form.
QString CsvMappingViewModel::slugFor(int column) const
{
    const QString numbered = QStringLiteral("column") + QString::number(column + 1);
    const QString slug = slugOf(m_detection.hasHeader ? headerFor(column) : numbered);
    return slug.isEmpty() ? numbered : slug;
}

// The header is kept as the label because the key has lost its case and punctuation. Without a
// header no label is set, and labelFor() turns to the field key.
ColumnTarget CsvMappingViewModel::customFieldFor(int column) const
{
    return ColumnTarget::field(slugFor(column), FieldType::text,
                               m_detection.hasHeader ? std::optional<QString>(headerFor(column))
                                                     : std::nullopt);
}

// Hands a role from one column to another. The column that loses it becomes a text field, so its
// data stays in the import. With the name at 0 and 2 chosen, column 0 turns into a field and 2
// into the name, losing any role it had. An empty column only gives the role up.
void CsvMappingViewModel::setRoleColumn(std::optional<int> current, std::optional<int> column,
                                        const ColumnTarget& target)
{
    if (current == column) {
        return;
    }
    if (current) {
        putTarget(*current, customFieldFor(*current));
    }
    if (column) {
        putTarget(*column, target);
    }
    Q_EMIT changed();
}

void CsvMappingViewModel::setNameColumn(std::optional<int> column)
{
    setRoleColumn(nameColumn(), column, ColumnTarget::itemName());
}

void CsvMappingViewModel::setTypeColumn(std::optional<int> column)
{
    setRoleColumn(typeColumn(), column, ColumnTarget::itemType());
}

// Switches only between field and ignored; name and type columns are left alone. Switching a field
// off parks its target, so switching it on again brings back its key, label and type.
void CsvMappingViewModel::setColumnImported(int column, bool imported)
{
    const ColumnTarget target = targetFor(column);
    if (imported && target.role == ColumnRole::ignore) {
        const auto parked = m_parkedTargets.constFind(column);
        if (parked != m_parkedTargets.constEnd()) {
            // The iterator points into m_parkedTargets, so the target has to be used before its
            // entry is removed.
            putTarget(column, *parked);
            m_parkedTargets.remove(column);
        } else {
            putTarget(column, customFieldFor(column));
        }
        Q_EMIT changed();
    } else if (!imported && target.role == ColumnRole::field) {
        m_parkedTargets.insert(column, target);
        putTarget(column, ColumnTarget::ignored());
        Q_EMIT changed();
    }
}

void CsvMappingViewModel::setColumnFieldType(int column, FieldType type)
{
    const ColumnTarget target = targetFor(column);
    if (target.role != ColumnRole::field) {
        return;
    }
    // Marks the type as the user's own choice, which stops setColumnLabel() from changing it to
    // notes.
    m_typeChosen.insert(column);
    putTarget(column, target.copyWith(type));
    Q_EMIT changed();
}

// Labelling an ignored column also turns it into a field, since only name and type columns are
// turned away. An empty text removes the custom label and returns to the key from the header or
// number.
void CsvMappingViewModel::setColumnLabel(int column, const QString& text)
{
    const ColumnTarget target = targetFor(column);
    if (target.role == ColumnRole::itemName || target.role == ColumnRole::itemType) {
        return;
    }
    const QString trimmed = text.trimmed();
    QString key = slugFor(column);
    if (!trimmed.isEmpty()) {
        key = slugOf(trimmed);
        // A label such as "***" leaves no characters for a key, so a fixed one is used.
        if (key.isEmpty()) {
            key = QStringLiteral("field");
        }
    }
    FieldType type = target.fieldType;
    if (!m_typeChosen.contains(column) && ColumnMappingHeuristics::isNotesLabel(trimmed)) {
        type = FieldType::notes;
    }
    putTarget(column, ColumnTarget::field(
                          key, type, trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed)));
    Q_EMIT changed();
}

// Columns that are not fields are stepped over. In the order 0, 1, 2, 3 with 1 ignored, moving 0
// down finds position 2, and moveColumn() then produces 1, 2, 0, 3.
std::optional<int> CsvMappingViewModel::swapPositionFor(int column, int step) const
{
    const qsizetype position = m_columnOrder.indexOf(column);
    if (targetFor(column).role != ColumnRole::field || position < 0) {
        return std::nullopt;
    }
    for (qsizetype i = position + step; i >= 0 && i < m_columnOrder.size(); i += step) {
        if (targetFor(m_columnOrder[i]).role == ColumnRole::field) {
            return int(i);
        }
    }
    return std::nullopt;
}

void CsvMappingViewModel::moveColumn(int column, int step)
{
    const auto target = swapPositionFor(column, step);
    if (!target) {
        return;
    }
    m_columnOrder.removeOne(column);
    // Taking the column out shifts the later positions by one; moving down lands right after the
    // passed field column, moving up right before it.
    m_columnOrder.insert(*target, column);
    Q_EMIT changed();
}

QCoro::Task<void> CsvMappingViewModel::restoreSavedMapping()
{
    if (m_settings == nullptr) {
        co_return;
    }
    const std::optional<SavedCsvMapping> saved = co_await CsvMappingMemory(*m_settings).recall(m_detection);
    if (!saved) {
        co_return;
    }
    const int columns = width();
    ColumnMapping kept;
    for (auto it = saved->columns.constBegin(); it != saved->columns.constEnd(); ++it) {
        // Saved columns outside this file's width are dropped. If none fit, the detected mapping
        // stays in place.
        if (it.key() >= 0 && it.key() < columns) {
            kept.insert(it.key(), *it);
        }
    }
    if (kept.isEmpty()) {
        co_return;
    }
    m_mapping = kept;
    lockSecretColumns();
    m_columnOrder = GenericCsvConverter::columnSequence(columns, saved->columnOrder);
    m_defaultItemType = saved->defaultItemType;
    m_skipEmptyFields = saved->skipEmptyFields;
    // This file may be shorter than the one the mapping was saved for: a saved skip of 5 becomes 2
    // when there are 3 rows.
    m_skipRows = std::clamp(saved->skipRows, 0, maxSkipRows());
    m_previewRow = 0;
    m_parkedTargets.clear();
    // Restored types count as chosen, so a later change of label does not turn them into notes.
    m_typeChosen = QSet<int>(kept.keyBegin(), kept.keyEnd());
    m_savedMappingApplied = true;
    Q_EMIT changed();
}

// Parked targets and the preview row are not saved, so a column stored as ignored comes back
// without its former label and type.
void CsvMappingViewModel::rememberMapping() const
{
    if (m_settings == nullptr) {
        return;
    }
    SavedCsvMapping saved;
    saved.columns = m_mapping;
    saved.columnOrder = m_columnOrder;
    saved.defaultItemType = m_defaultItemType;
    saved.skipEmptyFields = m_skipEmptyFields;
    saved.skipRows = m_skipRows;
    CsvMappingMemory(*m_settings).remember(m_detection, saved);
}

void CsvMappingViewModel::clearSavedMapping()
{
    if (m_settings != nullptr) {
        CsvMappingMemory(*m_settings).forget(m_detection);
    }
    // The parameter is taken by value, so the detection is copied before m_detection is assigned.
    // The delimiter and header choice in use therefore survive.
    applyDetection(m_detection, true);
    // applyDetection() does not touch this flag or the next one, so both are put back here.
    m_skipEmptyFields = true;
    m_savedMappingApplied = false;
    Q_EMIT changed();
}

CsvConversionResult CsvMappingViewModel::buildItems() const
{
    CsvConversionOptions options;
    options.defaultType = m_defaultItemType;
    options.fallbackName = m_fallbackName;
    options.typeColumn = typeColumn();
    const bool known = m_detection.source == CsvSource::knownProfile && m_detection.profile.has_value();
    // A type column in the mapping comes first; without one, a known layout still supplies its
    // own.
    if (!options.typeColumn && known) {
        options.typeColumn =
            GenericCsvConverter::typeColumnIndex(m_detection.normalizedHeaders, *m_detection.profile);
    }
    if (known) {
        options.typeMap = m_detection.profile->typeMap;
    }
    options.typeResolver = m_typeResolver;
    options.fieldLabel = m_fieldLabel;
    options.columnOrder = m_columnOrder;
    options.skipEmptyFields = m_skipEmptyFields;
    return GenericCsvConverter::convert(m_mapping, options, importRows());
}

} // namespace quorvan
