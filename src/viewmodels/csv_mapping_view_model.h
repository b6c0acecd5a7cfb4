#pragma once

#include "services/import_export/csv_format_detector.h"
#include "services/import_export/generic_csv_converter.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvan {

class AppLocalizations;
class SettingsStore;

// The detected layout's name as the texts around it show it ("This file looks like a Chrome
// export"): a browser export whose file name tells no browser is named by the language's own word
// for a browser, written as inside a sentence.
QString shownProfileName(const CsvDetection& detection, const AppLocalizations& l);

// Everything the user decides about one CSV file between detection and the import preview:
// how the file is read, the default item type, what each column becomes, the order of the
// fields and which row is shown as the example. Starts from the detection (a known layout's
// mapping or the suggested one), can take the mapping remembered for the file's layout, and
// converts the rows into items. Every acting change emits changed() once.
class CsvMappingViewModel : public QObject {
    Q_OBJECT
  public:
    using FieldLabel = std::function<QString(const QString&)>;
    // Re-reads the file's text with another delimiter or header choice; throws when it cannot.
    using Reparser = std::function<CsvDetection(const QString& text, QChar delimiter, const QString& fileName,
                                                std::optional<bool> hasHeader)>;

    CsvMappingViewModel(CsvDetection detection, FieldLabel fieldLabel, QString fileName,
                        SettingsStore* settings, QString sourceText, ItemTypeResolver typeResolver,
                        QString fallbackName, Reparser reparser = {}, QObject* parent = nullptr);

    const CsvDetection& detection() const { return m_detection; }
    const QString& fileName() const { return m_fileName; }
    ColumnMapping mapping() const { return m_mapping; }
    QList<int> orderedColumns() const { return m_columnOrder; }
    QString defaultItemType() const { return m_defaultItemType; }
    bool skipEmptyFields() const { return m_skipEmptyFields; }
    int skipRows() const { return m_skipRows; }
    int previewRow() const { return m_previewRow; }
    bool savedMappingApplied() const { return m_savedMappingApplied; }
    int width() const;

    int rowCount() const;
    int maxSkipRows() const;
    bool canShowNextRow() const { return m_previewRow + 1 < rowCount(); }
    std::optional<int> nameColumn() const;
    std::optional<int> typeColumn() const;
    bool hasUsableMapping() const;
    bool isColumnImported(int column) const;
    // A column whose title names a secret (Password, PIN code, card cvv, ...): its field type is
    // locked to password.
    static bool isSecretTitle(const QString& title);
    bool isSecretColumn(int column) const;
    ColumnTarget targetFor(int column) const { return m_mapping.value(column, ColumnTarget::ignored()); }
    QString labelFor(int column, const FieldLabel& displayLabel) const;
    QString sampleFor(int column) const;
    std::optional<QString> normalizedSampleFor(int column) const;
    bool canMoveColumn(int column, int step) const { return swapPositionFor(column, step).has_value(); }

    void setSkipRows(int rows);
    void setPreviewRow(int row);
    void showNextRow() { setPreviewRow(m_previewRow + 1); }
    void showPreviousRow() { setPreviewRow(m_previewRow - 1); }
    void setSkipEmptyFields(bool skip);
    void setDefaultItemType(const QString& type);
    void setHasHeader(bool hasHeader);
    void setDelimiter(QChar delimiter);
    void setNameColumn(std::optional<int> column);
    void setTypeColumn(std::optional<int> column);
    void setColumnImported(int column, bool imported);
    void setColumnFieldType(int column, FieldType type);
    void setColumnLabel(int column, const QString& text);
    void moveColumnUp(int column) { moveColumn(column, -1); }
    void moveColumnDown(int column) { moveColumn(column, 1); }

    QCoro::Task<void> restoreSavedMapping();
    void rememberMapping() const;
    void clearSavedMapping();

    // The import rows as items; changes nothing.
    CsvConversionResult buildItems() const;

  Q_SIGNALS:
    void changed();

  private:
    QList<QStringList> importRows() const;
    void applyDetection(CsvDetection detection, bool resetType);
    void reparse(QChar delimiter, bool hasHeader);
    void setRoleColumn(std::optional<int> current, std::optional<int> column, const ColumnTarget& target);
    ColumnTarget customFieldFor(int column) const;
    ColumnTarget lockedTarget(int column, const ColumnTarget& target) const;
    void putTarget(int column, const ColumnTarget& target);
    void lockSecretColumns();
    QString headerFor(int column) const;
    QString slugFor(int column) const;
    std::optional<int> swapPositionFor(int column, int step) const;
    void moveColumn(int column, int step);

    CsvDetection m_detection;
    FieldLabel m_fieldLabel;
    QString m_fileName;
    SettingsStore* m_settings;
    QString m_sourceText;
    ItemTypeResolver m_typeResolver;
    QString m_fallbackName;
    Reparser m_reparser;

    QString m_defaultItemType = QStringLiteral("password");
    bool m_skipEmptyFields = true;
    int m_skipRows = 0;
    int m_previewRow = 0;
    bool m_savedMappingApplied = false;
    ColumnMapping m_mapping;
    QList<int> m_columnOrder;
    ColumnMapping m_parkedTargets;
    QSet<int> m_typeChosen;
};

} // namespace quorvan
