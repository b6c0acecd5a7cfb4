#pragma once

#include "database/models/otp_data.h"
#include "database/models/task_status.h"
#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"
#include "viewmodels/item_form_model.h"
#include "widgets/editor/password_generator_widgets.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QScrollArea;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

class EditItemViewModel;
class RichTextEditor;

// Opens the OTP set-up dialog (scanning first when asked); none when it was closed without a
// result.
using OtpSetupOpener = std::function<QCoro::Task<std::optional<OtpData>>(
    QWidget* context, std::optional<OtpData> initial, bool startScanning)>;

// The eleven entries of the add-field menus (fixed English words).
struct FieldOption {
    const char* label;
    const char* icon;
    FieldType type;
    const char* key;        // nullptr: a generated key
    const char* fieldLabel; // nullptr: the type's display name
};
const QList<FieldOption>& fieldOptions();
// The options whose label contains the query, ignoring case.
QList<FieldOption> matchingFieldOptions(const QString& query);

// What a read row shows for a field's current value.
QString fieldDisplayValue(const VaultItemField& field, const QWidget* context);

// The body of the item editor: the header with the type chip and the name, one row per field
// (read, edit or manage), and the add controls. Values are edited in place in the working
// list, so what is shown is always what a save writes.
class ItemForm : public QWidget {
    Q_OBJECT
  public:
    struct Inputs {
        EditItemViewModel* viewModel = nullptr;
        QString itemType;
        std::optional<QList<VaultItemField>> initialFields;
        bool isEditing = false;
        std::optional<QString> initialPassword;
        PasswordGeneratorServices generator;
        std::function<void(QString)> onTypeChanged;
        std::function<bool()> hasPendingFiles;
        // Attaches the files waiting for the save; false when some were left out (the user was told).
        std::function<QCoro::Task<bool>(QString itemId)> onAttachPending;
        // The editor's card of files waiting for the first save, placed by the form: in its side
        // panel under the header on a wide but short window, else above the header. Optional.
        QWidget* pendingFilesCard = nullptr;
        std::function<void(QString itemId)> onSaved;
        std::function<void(bool result)> onClose;
        // Opens the files screen of the saved item (none: the Files entry stays disabled).
        std::function<void(QString itemId)> openFiles;
        // The OTP set-up dialog; the default shows OtpSetupDialog.
        OtpSetupOpener otpSetup;
        // Test seam: the clock for generated field keys; the application uses the system clock.
        std::function<qint64()> nowMs;
    };
    explicit ItemForm(Inputs inputs, QWidget* parent = nullptr);
    ~ItemForm() override;

    // The edit screen's calls into the form.
    QCoro::Task<void> saveItem();
    QCoro::Task<void> saveAndAddItem();
    void setManageMode(bool on);
    void markTypeChangedByUser();
    void setItemType(const QString& type);

    // The fields with the values and labels now shown.
    QList<VaultItemField> currentFields();
    const QString& itemType() const { return m_itemType; }
    bool manageMode() const { return m_manageMode; }
    std::optional<QString> expandedFieldKey() const { return m_expandedKey; }
    QLineEdit* nameInput() const { return m_name; }
    QWidget* rowFor(const QString& key) const;
    QList<TaskStatus> statuses() const { return m_statuses; }

    // Field operations (the add menus and manage rows call these).
    void addField(FieldType type, std::optional<QString> key = std::nullopt,
                  std::optional<QString> label = std::nullopt);
    void addTaskAtBottom();
    void moveField(int index, int delta);
    void removeField(int index);
    QCoro::Task<void> changeFieldType(int index, FieldType type);
    void expandField(const QString& key, bool openPicker = false);
    // Replaces a value as its editor would, then re-evaluates the change state.
    void setFieldValue(const QString& key, const QString& value);
    void setFieldLabel(const QString& key, const QString& label);
    QCoro::Task<void> showAddFieldSheet();
    // Asks before replacing a set-up key, then scans into the field and suggests the item's
    // name and user name from what was read.
    QCoro::Task<void> scanOtp(QString key);
    // Whether the header and add buttons stand in a side panel (wide but short windows).
    bool usesSidePanel() const { return m_sidePanel; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void arrange(bool sidePanel);
    QWidget* buildHeader();
    QWidget* buildAddButtons();
    void initializeFields();
    void loadStatuses();
    void rebuildRows();
    // Rebuilds after the date field `key` changed, its new editor keeping the keys.
    void rebuildKeepingFocus(const QString& key, const QString& control);
    QWidget* buildRow(int index);
    QWidget* buildReadRow(const VaultItemField& field);
    QWidget* buildTaskReadRow(const VaultItemField& field);
    QWidget* buildEditRow(const VaultItemField& field);
    QWidget* buildValueEditor(const VaultItemField& field);
    QLineEdit* buildLabelInput(const QString& key, const QString& label);
    // The height the open row's label input and value editor of a one-line field take; a closed
    // row reserves them, so that opening it moves nothing. 0 for the types that open taller.
    int openLabelHeight();
    int openValueHeight(FieldType type);
    QWidget* buildManageRow(const VaultItemField& field, int index);
    QWidget* buildNotesEditor(const VaultItemField& field);
    // Writes the open notes editor's document into its field (deferred while typing).
    void flushOpenNote();
    void scheduleOtpAutoScan();
    void suggestOtpName(const QString& issuer);
    void suggestOtpUsername(const QString& accountName);
    void releaseField(const QString& key);
    void recomputeDirty();
    int indexOf(const QString& key) const;
    QCoro::Task<void> save(bool andAddAnother);
    void scrollToBottom();
    void refreshTypeChip();
    qint64 now() const;

    Inputs m_in;
    QString m_itemType;
    ItemFormModel m_model;
    QList<TaskStatus> m_statuses;
    QString m_openNoteKey;
    QPointer<RichTextEditor> m_openNote;
    QSet<QString> m_expandedToolbarKeys;
    QTimer* m_noteFlush = nullptr;
    bool m_otpAutoScanDone = false;
    std::optional<QString> m_expandedKey;
    std::optional<QString> m_justAddedKey;
    std::optional<QString> m_pickerKey;
    bool m_manageMode = false;
    bool m_saving = false;
    bool m_rebuilding = false;

    QVBoxLayout* m_outer = nullptr;
    QWidget* m_header = nullptr;
    QWidget* m_arrangement = nullptr;
    bool m_sidePanel = false;
    QToolButton* m_typeChip = nullptr;
    QLineEdit* m_name = nullptr;
    QLabel* m_nameError = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_rowsHost = nullptr;
    QVBoxLayout* m_rows = nullptr;
    QWidget* m_addHost = nullptr;
    QPointer<QWidget> m_pendingCard;
    QHash<QString, QPointer<QWidget>> m_rowWidgets;
    QHash<int, int> m_openHeights; // by field type; -1 for the label input
    TaskScope m_tasks{QStringLiteral("ItemForm")};
};

} // namespace quorvan
