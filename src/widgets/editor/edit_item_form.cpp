/*
 * Shows an item's fields as a column of cards, at most one of them open for editing, and saves
 * them through the view model. The field list in m_model is the source: rows are built from it,
 * editors write back to it by field key, and recomputeDirty then reports whether anything changed.
 * Changes to the list or to which row is open go through rebuildRows, which replaces the rows. An
 * open note is the exception, since its text waits in the editor until flushOpenNote runs, so that
 * must come before the fields are read. Dialogs and saving run as coroutines that check the form
 * still exists after waiting.
 */
#include "widgets/editor/edit_item_form.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/utils/iso8601.h"
#include "foundation/utils/json_input.h"
#include "foundation/utils/quill_document.h"
#include "foundation/utils/quill_utils.h"
#include "store/logic/field_value_conversion.h"
#include "viewmodels/edit_item_view_model.h"
#include "viewmodels/error_messages.h"
#include "widgets/editor/field_editors.h"
#include "widgets/editor/field_type_selector.h"
#include "widgets/editor/item_type_picker_sheet.h"
#include "widgets/kit/device_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/search_field.h"
#include "widgets/kit/search_list_keys.h"
#include "widgets/kit/side_panel_layout.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/otp/otp_editor_field.h"
#include "widgets/otp/otp_setup_dialog.h"
#include "widgets/rich_text/rich_text_editor.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QDateTime>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

Q_LOGGING_CATEGORY(lcItemForm, "quorvan.editor")

namespace {

using Json = ItemFormModel::Json;

QString msg(const QWidget* view, std::string_view key)
{
    return AppLocalizations::of(view).text(key);
}

bool isDateType(FieldType type)
{
    return type == FieldType::date || type == FieldType::time || type == FieldType::dateTime;
}

// A missing member and one of another type both read as an empty string, so {"status": null} gives
// "" instead of an exception.
QString jsonText(const Json& task, const char* name)
{
    const auto it = task.find(name);
    return it != task.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// A compact card that opens its field on a tap or when the keyboard reaches it.
class ReadRow : public QFrame {
  public:
    // Tap and keyboard focus have separate callbacks because a tap on an empty date may also open
    // its picker, while tabbing past it must not.
    ReadRow(std::function<void()> onTap, std::function<void()> onFocus)
        : m_onTap(std::move(onTap)), m_onFocus(std::move(onFocus))
    {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // The release has to land inside the card, so pressing, dragging off and letting go
        // cancels the tap. The callback usually rebuilds the rows and schedules this one for
        // deletion, hence the return straight after it.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            m_onTap();
            return;
        }
        QFrame::mouseReleaseEvent(event);
    }
    void focusInEvent(QFocusEvent* event) override
    {
        QFrame::focusInEvent(event);
        // A click gives focus on the press. Opening the row at that point would replace it before
        // the release arrives, so only Tab and Shift+Tab count here.
        if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
            m_onFocus();
        }
    }

  private:
    std::function<void()> m_onTap;
    std::function<void()> m_onFocus;
};

// Rows take their look from one style sheet on the list (a sheet per row makes a long item
// slow to open).
QFrame* card(QFrame* frame, const QString& objectName)
{
    // The name is what the selectors in rowsStyle match; a card with a name not listed there gets
    // no background.
    frame->setObjectName(objectName);
    return frame;
}

QLabel* labelText(const QString& text)
{
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("fieldReadLabel"));
    // Labels are typed by the user. Plain text keeps QLabel from reading something like "<b>" as
    // markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString rowsStyle(const AppTheme& t)
{
    QString sheet;
    for (const char* row : {"fieldReadRow", "fieldEditRow", "fieldManageRow"}) {
        // The selector names the card itself. A bare QFrame rule would also hit the labels inside
        // it, since QLabel is a QFrame.
        sheet += QStringLiteral("QFrame#%1{background:%2;border-radius:%3px;}")
                     .arg(QString::fromLatin1(row), t.cardColor.name(),
                          QString::number(currentAppearance().cornerRadius()));
    }
    // An open row reads like a closed one: its inputs sit where the label and the value were,
    // without the inner space of a free-standing input, so opening it moves nothing.
    sheet +=
        QStringLiteral("QLineEdit#fieldLabelInput,QLineEdit#fieldValueInput,QLineEdit#passwordEditorInput,"
                       "QPlainTextEdit#fieldValueInput{padding:0;background:transparent;}");
    // The size, 14 * 0.85 = 11.9 before scaling, matches buildLabelInput, so a label keeps its
    // size when its row opens.
    return sheet + QStringLiteral("QLabel#fieldReadLabel{color:%1;font-weight:600;font-size:%2px;}"
                                  "QLabel#fieldReadPlaceholder{color:%3;}")
                       .arg(t.scheme.onSurfaceVariant.name(), QString::number(scaledPx(14 * 0.85)),
                            t.hintColor.name());
}

} // namespace

// ---------------------------------------------------------------- options

const QList<FieldOption>& fieldOptions()
{
    // Each entry holds the shown label, the icon, the type, and an optional fixed key and field
    // label. Email and Website are plain text fields that differ from Text by those last two;
    // where they are null, addField makes up a key and takes the type's display name.
    static const QList<FieldOption> options{
        {"Date", "calendar_today", FieldType::date, nullptr, nullptr},
        {"Date & Time", "event", FieldType::dateTime, nullptr, nullptr},
        {"Email", "email", FieldType::text, "email", "Email"},
        {"Multiline Text", "subject", FieldType::multiline, nullptr, nullptr},
        {"Notes", "notes", FieldType::notes, nullptr, nullptr},
        {"OTP", "security", FieldType::otp, nullptr, nullptr},
        {"Password", "password", FieldType::password, nullptr, nullptr},
        {"Task", "check_circle_outline", FieldType::task, nullptr, nullptr},
        {"Text", "text_fields", FieldType::text, nullptr, nullptr},
        {"Time", "access_time", FieldType::time, nullptr, nullptr},
        {"Website", "language", FieldType::text, "website", "Website"},
    };
    return options;
}

QList<FieldOption> matchingFieldOptions(const QString& query)
{
    QList<FieldOption> out;
    const QString q = query.toLower();
    for (const FieldOption& option : fieldOptions()) {
        // The match is a case-insensitive substring: "time" finds "Date & Time" and "Time", and an
        // empty query finds everything.
        if (q.isEmpty() || QString::fromLatin1(option.label).toLower().contains(q)) {
            out << option;
        }
    }
    return out;
}

// Gives the text a closed row shows for a value. An empty result tells the caller to show a
// placeholder instead.
QString fieldDisplayValue(const VaultItemField& field, const QWidget* context)
{
    const AppLocalizations l10n = AppLocalizations::of(context);
    switch (field.type) {
    case FieldType::password:
        // The number of bullets is fixed at eight, so the row does not give away the password's
        // length.
        return field.value.isEmpty() ? QString() : QString(8, QChar(0x2022));
    case FieldType::otp: {
        if (field.value.isEmpty()) {
            return {};
        }
        // The stored value is JSON that holds more than may be shown. Just the issuer and the
        // account name are read from it; if it does not parse to an object, the row merely says
        // that a code is set up.
        const Json otp = parseJsonInput<Json>(field.value.toUtf8());
        if (otp.is_discarded() || !otp.is_object()) {
            return l10n.text(l10n::key::otpConfigured);
        }
        QStringList parts;
        for (const char* member : {"issuer", "accountName"}) {
            const QString text = jsonText(otp, member);
            if (!text.isEmpty()) {
                parts << text;
            }
        }
        // Issuer "Bank" and account "ann" give "Bank - ann". With one of them missing the other
        // stands alone, without the dash.
        return parts.isEmpty() ? l10n.text(l10n::key::otpConfigured) : parts.join(QStringLiteral(" - "));
    }
    case FieldType::reminderPeriod:
        return getReminderPeriodLabel(field.value, l10n);
    case FieldType::notes:
        // A note is stored as rich text and is turned into plain text here; if that conversion
        // fails, the stored value is shown as it is.
        return convertFieldValue(field.value, FieldType::notes, FieldType::multiline)
            .value_or(field.value)
            .trimmed();
    case FieldType::date:
    case FieldType::time:
    case FieldType::dateTime: {
        const auto parsed = parseIso8601(field.value);
        // A value that is no valid date is shown unchanged, so the user can still see what the
        // field holds.
        if (!parsed) {
            return field.value;
        }
        // The two flags ask for the date part and the time part: a date passes true and false, a
        // time false and true, a date with time true twice.
        return formatFieldInstant(parsed->toLocalTime(), field.type != FieldType::time,
                                  field.type != FieldType::date);
    }
    default:
        return field.value;
    }
}

// ---------------------------------------------------------------- form

ItemForm::ItemForm(Inputs inputs, QWidget* parent)
    : QWidget(parent), m_in(std::move(inputs)), m_itemType(m_in.itemType)
{
    setObjectName(QStringLiteral("itemForm"));
    m_outer = new QVBoxLayout(this);
    m_outer->setContentsMargins(0, 0, 0, 0);
    m_outer->setSpacing(0);
    // This creates m_name, m_nameError and m_typeChip, which the rest of the constructor uses, so
    // it has to come early.
    m_header = buildHeader();
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("itemFormScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_rowsHost = new QWidget;
    m_rowsHost->setObjectName(QStringLiteral("itemFormRows"));
    styleWithTheme(m_rowsHost, rowsStyle);
    m_rows = new QVBoxLayout(m_rowsHost);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(8);
    m_scroll->setWidget(m_rowsHost);
    m_addHost = new QWidget;
    auto* addLayout = new QVBoxLayout(m_addHost);
    addLayout->setContentsMargins(0, 0, 0, 0);
    // The card for files waiting to be attached comes from the caller and may be null. arrange
    // places it in the form's layout like the form's own pieces.
    m_pendingCard = m_in.pendingFilesCard;
    // No arrangement exists yet, so this first call builds one whichever shape the window has.
    arrange(DeviceUtils::isWideButShort(this));

    // With a default in place, scanOtp and the OTP editor can call the opener without checking it
    // first.
    if (!m_in.otpSetup) {
        m_in.otpSetup = [](QWidget* context, std::optional<OtpData> initial, bool startScanning) {
            return OtpSetupDialog::show(context, std::move(initial), startScanning);
        };
    }
    // Reading a long note back into Delta form on every keystroke would stall typing; the
    // field takes the document after a pause, and before anything reads the fields.
    m_noteFlush = new QTimer(this);
    // A start() while the timer runs begins the 300 ms again, so the flush comes once typing has
    // paused, not 300 ms after the first key.
    m_noteFlush->setSingleShot(true);
    m_noteFlush->setInterval(300);
    connect(m_noteFlush, &QTimer::timeout, this, &ItemForm::flushOpenNote);

    // The name goes in before initializeFields, which takes it as part of the starting state.
    // setText does not emit textEdited, so this does not count as an edit.
    m_name->setText(m_in.viewModel->itemName().value_or(QString()));
    // The statuses have to be known before the rows are built, because the task rows offer them.
    // The flush timer must exist by then too: rebuildRows stops it without a null check.
    loadStatuses();
    initializeFields();
    // The focus waits for the event loop, when the form has had a chance to show. With m_name as
    // the context, the call is dropped if the field is gone by then.
    QTimer::singleShot(0, m_name, [this] { m_name->setFocus(); });
}

ItemForm::~ItemForm() = default;

void ItemForm::arrange(bool sidePanel)
{
    // Asking for the shape already in place costs nothing, so several queued calls after a resize
    // do no harm.
    if (m_arrangement && m_sidePanel == sidePanel) {
        return;
    }
    m_sidePanel = sidePanel;
    // The pieces outlive the arrangement that holds them.
    QWidget* pending = m_pendingCard;
    // Deleting the old arrangement deletes its children. The header, the scroll area with its open
    // editor, the add buttons and the pending card are taken out first, which keeps typed text and
    // the scroll area alive.
    for (QWidget* piece : {m_header, static_cast<QWidget*>(m_scroll), m_addHost, pending}) {
        if (piece) {
            piece->setParent(nullptr);
        }
    }
    delete m_arrangement;
    if (sidePanel) {
        // A wide but short window has no height to spare: the header and the add buttons
        // stand in a panel beside the fields.
        auto* panel = new QWidget;
        auto* column = new QVBoxLayout(panel);
        column->setContentsMargins(12, 0, 12, 0);
        column->addWidget(m_header);
        if (pending) {
            column->addSpacing(12);
            column->addWidget(pending);
        }
        auto* footer = new QWidget;
        auto* footerColumn = new QVBoxLayout(footer);
        footerColumn->setContentsMargins(12, 8, 12, 8);
        footerColumn->addWidget(m_addHost);
        SidePanelLayout::Options options;
        // The add buttons go into the panel's footer, apart from the column that holds the header
        // and the pending card.
        options.panelOnStart = true;
        options.footer = footer;
        m_arrangement = new SidePanelLayout(m_scroll, panel, options);
        m_arrangement->setObjectName(QStringLiteral("itemFormSidePanel"));
    } else {
        m_arrangement = new QWidget;
        auto* column = new QVBoxLayout(m_arrangement);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        if (pending) {
            column->addWidget(pending);
            column->addSpacing(12);
        }
        column->addWidget(m_header);
        column->addSpacing(24);
        // The scroll area has the only stretch factor, so it takes the spare height and the other
        // pieces keep theirs.
        column->addWidget(m_scroll, 1);
        column->addSpacing(8);
        column->addWidget(m_addHost);
        column->addSpacing(8);
    }
    m_outer->addWidget(m_arrangement);
    m_arrangement->show();
    // setParent(nullptr) hid the pieces, and putting them in a layout does not undo an explicit
    // hide, so they are shown by hand.
    for (QWidget* piece : {m_header, static_cast<QWidget*>(m_scroll), m_addHost}) {
        piece->show();
    }
    if (pending) {
        // The card shows if files are waiting at this moment; without a callback it counts as
        // having none.
        pending->setVisible(m_in.hasPendingFiles && m_in.hasPendingFiles());
    }
}

void ItemForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool sidePanel = DeviceUtils::isWideButShort(this);
    // The queued call measures again instead of reusing this result. If the window has changed
    // back by then, arrange finds the right shape in place and returns.
    if (sidePanel != m_sidePanel) {
        // Not from inside the resize: the arrangement being replaced is part of it.
        QTimer::singleShot(0, this, [this] { arrange(DeviceUtils::isWideButShort(this)); });
    }
}

qint64 ItemForm::now() const
{
    // The caller can supply its own clock. The time goes into the keys of newly added fields.
    return m_in.nowMs ? m_in.nowMs() : QDateTime::currentMSecsSinceEpoch();
}

QWidget* ItemForm::buildHeader()
{
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("itemFormHeader"));
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    m_typeChip = new QToolButton;
    m_typeChip->setObjectName(QStringLiteral("itemTypeChip"));
    m_typeChip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_typeChip->setCursor(Qt::PointingHandCursor);
    connect(m_typeChip, &QToolButton::clicked, this, [this] {
        // The form is passed as a parameter, not captured: the coroutine lives on after this
        // temporary lambda, whose captures would be gone when it resumes.
        m_tasks.start(
            [](ItemForm* self) -> QCoro::Task<void> {
                const auto alive = self->m_tasks.guard();
                const auto picked = co_await ItemTypePickerSheet::pick(self);
                alive.check();
                // A dismissed picker or the same type changes nothing. A new type is only reported
                // here; m_itemType itself changes in setItemType.
                if (picked && *picked != self->m_itemType && self->m_in.onTypeChanged) {
                    self->m_in.onTypeChanged(*picked);
                }
            }(this),
            "pick type");
    });
    row->addWidget(m_typeChip);
    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("edit-item-name"));
    m_name->setPlaceholderText(msg(this, l10n::key::sortByName));
    // textEdited fires for the user's typing and not for setText, so code that sets the name
    // itself has to call recomputeDirty where the change should count.
    connect(m_name, &QLineEdit::textEdited, this, [this] {
        m_nameError->hide();
        recomputeDirty();
    });
    row->addWidget(m_name, 1);
    column->addLayout(row);
    m_nameError = new QLabel(msg(this, l10n::key::fieldRequired));
    m_nameError->setObjectName(QStringLiteral("itemNameError"));
    styleWithTheme(m_nameError,
                   [](const AppTheme& t) { return QStringLiteral("color:%1;").arg(t.scheme.error.name()); });
    m_nameError->hide();
    column->addWidget(m_nameError);
    refreshTypeChip();
    return header;
}

void ItemForm::refreshTypeChip()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    m_typeChip->setIcon(
        materialIcon(getIconForItemType(m_itemType), [](const AppTheme& t) { return t.scheme.primary; }));
    // The chip's text is just a small down arrow beside the icon; the name of the type is in the
    // tool tip.
    m_typeChip->setText(QStringLiteral("\u25BE"));
    m_typeChip->setToolTip(plainToolTip(getItemTypeDisplayName(m_itemType, l10n)));
    styleWithTheme(m_typeChip, [](const AppTheme& t) {
        return QStringLiteral("QToolButton{color:%1;border:1px solid %1;border-radius:%2px;padding:6px;}")
            .arg(t.primaryText.name())
            .arg(currentAppearance().cornerRadius());
    });
}

void ItemForm::loadStatuses()
{
    m_statuses.clear();
    const OrderedJson& extra = m_in.viewModel->extraPayload();
    // A payload that is no object is treated like one without "statuses", so the check below
    // covers both.
    const auto it = extra.is_object() ? extra.find("statuses") : extra.end();
    if (it != extra.end() && it->is_array()) {
        try {
            for (const auto& entry : *it) {
                // One entry that fails to parse throws out of the loop, and the default set then
                // replaces those already read; a partial list is not kept.
                m_statuses << TaskStatus::fromJson(entry);
            }
        } catch (const std::exception& e) {
            qCWarning(lcItemForm).noquote()
                << "ItemForm: error parsing statuses: " + QString::fromUtf8(e.what());
            m_statuses = defaultTaskStatuses();
        }
    } else if (m_itemType == QLatin1String(kTaskListType)) {
        // Other types keep an empty list. buildTaskReadRow then offers the default statuses on its
        // own.
        m_statuses = defaultTaskStatuses();
    }
}

void ItemForm::initializeFields()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    // The open note belongs to the list about to be replaced. If it stayed registered, the flush
    // in rebuildRows could write its text into a new field with the same key.
    m_openNote.clear();
    m_openNoteKey.clear();
    m_expandedKey.reset();
    QList<VaultItemField> fields;
    // No initial fields means the type's template is used, and a type without a definition starts
    // with an empty list. A given list is taken even if it is empty, with its labels put into
    // display form.
    if (!m_in.initialFields) {
        if (const auto definition = itemTypeDefinition(canonicalItemType(m_itemType))) {
            fields = ItemFormModel::templateFields(
                *definition, [&](const QString& key) { return getFieldLabel(key, l10n); },
                m_in.initialPassword.value_or(QString()));
        }
    } else {
        for (const VaultItemField& field : *m_in.initialFields) {
            fields << field.copyWith(displayFieldLabel(field, l10n));
        }
    }
    for (VaultItemField& field : fields) {
        // Tasks are rewritten into the form that later task edits produce, before the model takes
        // the list as its starting state.
        if (field.type == FieldType::task) {
            const Json task = ItemFormModel::taskObject(field.value);
            field.value = ItemFormModel::taskValue(task, jsonText(task, "text"));
        }
    }
    // A new task list whose template holds no task starts with one empty task at the top. If its
    // text stays empty, save leaves it out.
    if (!m_in.initialFields && m_itemType == QLatin1String(kTaskListType) &&
        std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f.type == FieldType::task; })) {
        VaultItemField task;
        task.key = ItemFormModel::newFieldKey(fields, now(), QStringLiteral("_init"));
        task.label = l10n.text(l10n::key::task);
        task.type = FieldType::task;
        task.value = ItemFormModel::taskValue(ItemFormModel::taskObject(QString()), QString());
        fields.prepend(task);
    }
    // This comes after the template, the rewritten tasks and the initial task, so they all belong
    // to the starting state and are not edits.
    m_model.reset(m_name->text(), fields);
    // A password handed in for a new item is worth saving although the user has typed nothing. The
    // pointer is guarded because the view model could be gone before the queued call runs.
    if (m_in.initialPassword && !m_in.isEditing) {
        QPointer<EditItemViewModel> vm(m_in.viewModel);
        QTimer::singleShot(0, this, [vm] {
            if (vm) {
                vm->markAsDirty();
            }
        });
    }
    rebuildRows();
    scheduleOtpAutoScan();
}

void ItemForm::setItemType(const QString& type)
{
    m_itemType = type;
    refreshTypeChip();
    // A new item that has no id yet starts over from the new type's fields, keeping its name. An
    // item being edited, or one that already has an id, keeps its fields and just gets the new
    // type and chip.
    if (!m_in.isEditing && !m_in.viewModel->itemId()) {
        // The new type's fields may include an empty OTP field, so its automatic scan is allowed
        // again.
        m_otpAutoScanDone = false;
        loadStatuses();
        initializeFields();
    }
}

void ItemForm::markTypeChangedByUser()
{
    // The type is not among the fields, so the model is told separately that it changed.
    m_model.markTypeChangedByUser();
    m_in.viewModel->markAsDirty();
}

void ItemForm::setManageMode(bool on)
{
    m_manageMode = on;
    if (on) {
        // Management rows have no editor, and on leaving the mode the rows come back closed. An
        // open note loses nothing by this, since the flush in rebuildRows goes by m_openNoteKey,
        // not by this key.
        m_expandedKey.reset();
    }
    rebuildRows();
}

int ItemForm::indexOf(const QString& key) const
{
    // The key is a field's lasting identity; positions shift when fields are moved or removed.
    // Callbacks that may run late look the position up here and give up on -1.
    const auto& fields = m_model.fields();
    for (int i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) {
            return i;
        }
    }
    return -1;
}

QList<VaultItemField> ItemForm::currentFields()
{
    // The last typing in a note may still be in its editor alone, so it is taken over first. That
    // is why this getter is not const.
    flushOpenNote();
    return m_model.fields();
}

QWidget* ItemForm::rowFor(const QString& key) const
{
    return m_rowWidgets.value(key);
}

void ItemForm::recomputeDirty()
{
    // The name counts towards the comparison, so the model gets the current one first. Marking
    // clean matters as much as marking dirty: typing a letter and deleting it leaves nothing to
    // save.
    m_model.setName(m_name->text());
    if (m_model.isDirty()) {
        m_in.viewModel->markAsDirty();
    } else {
        m_in.viewModel->markAsClean();
    }
}

void ItemForm::setFieldValue(const QString& key, const QString& value)
{
    const int i = indexOf(key);
    // Editors can outlive their field, and the probe editors in openValueHeight have no field at
    // all; their writes end here.
    if (i < 0) {
        return;
    }
    // The row is not rebuilt: its editor already shows the text, and replacing it on a keystroke
    // would take the cursor away.
    m_model.fields()[i].value = value;
    recomputeDirty();
}

void ItemForm::setFieldLabel(const QString& key, const QString& label)
{
    const int i = indexOf(key);
    if (i < 0) {
        return;
    }
    m_model.fields()[i].label = label;
    recomputeDirty();
}

// ---------------------------------------------------------------- rows

void ItemForm::rebuildRows()
{
    // Hiding the focused row moves the focus on, which must not open another row meanwhile.
    flushOpenNote();
    m_rebuilding = true;
    // The guard clears the flag on leaving, even if building a row throws. Left set, it would keep
    // expandField from opening another row.
    const auto done = qScopeGuard([this] { m_rebuilding = false; });
    for (const auto& row : std::as_const(m_rowWidgets)) {
        if (row) {
            row->hide();
            // The rebuild is often started by a signal or a mouse event of one of these very rows,
            // so the row must survive until that handler has returned.
            row->deleteLater();
        }
    }
    m_rowWidgets.clear();
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        // This frees the layout's items, including the stretch at the end; the row widgets are
        // already scheduled for deletion above.
        delete item;
    }
    const int count = static_cast<int>(m_model.fields().size());
    for (int i = 0; i < count; ++i) {
        QWidget* row = buildRow(i);
        m_rowWidgets.insert(m_model.fields()[i].key, row);
        m_rows->addWidget(row);
    }
    // Spare height collects below the last card, so a short list stays at the top and its cards
    // keep their height.
    m_rows->addStretch(1);

    // The add controls follow the mode and the type.
    QLayout* addLayout = m_addHost->layout();
    while (QLayoutItem* item = addLayout->takeAt(0)) {
        if (item->widget()) {
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        delete item;
    }
    // While fields are being arranged there are no add buttons; the area stays empty.
    if (!m_manageMode) {
        addLayout->addWidget(buildAddButtons());
    }
}

void ItemForm::rebuildKeepingFocus(const QString& key, const QString& control)
{
    rebuildRows();
    // The rebuild replaced the control the keys were on (a date, a task's status): they go to
    // its successor, not to whatever control comes first (the back arrow).
    if (QWidget* row = m_rowWidgets.value(key)) {
        // The new control is found by object name inside the new row. The names passed to this
        // method must therefore match those the editors set, or the focus is not restored.
        if (auto* successor = row->findChild<QWidget*>(control)) {
            FocusRing::focusFromKeyboard(successor);
        }
    }
}

QWidget* ItemForm::buildRow(int index)
{
    const VaultItemField& field = m_model.fields()[index];
    // The mode decides before the open row does, so a leftover open key could not bring up an
    // editor among the management rows.
    if (m_manageMode) {
        return buildManageRow(field, index);
    }
    // With no row open the optional is empty and differs from any key, so the field gets its
    // closed form.
    if (m_expandedKey != field.key) {
        return field.type == FieldType::task ? buildTaskReadRow(field) : buildReadRow(field);
    }
    return buildEditRow(field);
}

QWidget* ItemForm::buildReadRow(const VaultItemField& field)
{
    // The callbacks run after this method is done, when the reference to the field may point to
    // nothing valid, so they hold a copy of the key.
    const QString key = field.key;
    // A tap passes true and may open the date picker at once; reaching the row with Tab opens the
    // editor alone.
    auto* row = card(new ReadRow([this, key] { expandField(key, true); }, [this, key] { expandField(key); }),
                     QStringLiteral("fieldReadRow"));
    row->setProperty("fieldKey", key);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(6);
    QLabel* fieldLabel = labelText(field.label);
    // The height of the input that will replace this label is reserved now, which keeps the row
    // from growing when it opens.
    fieldLabel->setMinimumHeight(openLabelHeight());
    column->addWidget(fieldLabel);
    // A read row is a glance: a long note shows its beginning, the whole opens in the editor.
    constexpr int kReadRowChars = 2000;
    // A note is cut before anything else reads it: a 1 MB note is then parsed once, not once
    // for its plain text and again for its view.
    const QString notePreview =
        field.type == FieldType::notes ? QuillUtils::truncatedDelta(field.value, kReadRowChars) : QString();
    // The field is copied with the shortened note as its value, so the conversion to plain text
    // works on the short version.
    QString shown = field.type == FieldType::notes
                        ? fieldDisplayValue(field.copyWith(std::nullopt, std::nullopt, notePreview), this)
                        : fieldDisplayValue(field, this);
    // Other long values are cut here: of 2500 characters the row shows the first 2000 and an
    // ellipsis.
    if (shown.size() > kReadRowChars) {
        shown = shown.left(kReadRowChars) + QChar(0x2026);
    }
    // A note without visible text skips this view and gets the placeholder further down, like
    // other empty fields.
    if (field.type == FieldType::notes && !shown.isEmpty()) {
        // The note as it will read, its beginning only; the row takes the clicks.
        auto* note = new RichTextReadView(notePreview, -1, true);
        note->setObjectName(QStringLiteral("fieldReadNote"));
        column->addWidget(note);
        return row;
    }
    auto* value = new QLabel(
        shown.isEmpty() ? AppLocalizations::of(this).format(l10n::key::enterValue, field.label) : shown);
    // The object name picks the style: the placeholder gets the hint colour from rowsStyle.
    value->setObjectName(shown.isEmpty() ? QStringLiteral("fieldReadPlaceholder")
                                         : QStringLiteral("fieldReadValue"));
    value->setTextFormat(Qt::PlainText);
    value->setWordWrap(true);
    // For types whose editor is taller than one line this is 0, which leaves the label at its
    // natural height.
    value->setMinimumHeight(openValueHeight(field.type));
    if (field.type == FieldType::otp) {
        auto* line = new QHBoxLayout;
        line->addWidget(value, 1);
        auto* scan =
            new QPushButton(msg(this, shown.isEmpty() ? l10n::key::otpScanQR : l10n::key::otpRescanQr));
        scan->setObjectName(QStringLiteral("otpScanButton"));
        scan->setIcon(materialIcon(QStringLiteral("qr_code_scanner"),
                                   [](const AppTheme& t) { return t.scheme.primary; }));
        // The button handles its own click, so scanning does not also open the row.
        connect(scan, &QPushButton::clicked, this, [this, key] { m_tasks.start(scanOtp(key), "scan OTP"); });
        line->addWidget(scan);
        column->addLayout(line);
    } else {
        column->addWidget(value);
    }
    return row;
}

QWidget* ItemForm::buildTaskReadRow(const VaultItemField& field)
{
    const QString key = field.key;
    // A tap does not ask for a picker here: a task row opens on its text, not on a date.
    auto* row = card(new ReadRow([this, key] { expandField(key); }, [this, key] { expandField(key); }),
                     QStringLiteral("fieldReadRow"));
    row->setProperty("fieldKey", key);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(12, 10, 12, 10);
    const Json task = ItemFormModel::taskObject(field.value);
    auto* texts = new QVBoxLayout;
    const QString text = jsonText(task, "text");
    // The field's own label is not shown for a task; its text stands in for it, or a hint while
    // the text is empty.
    auto* label = new QLabel(text.isEmpty() ? msg(this, l10n::key::taskDescription) : text);
    label->setObjectName(QStringLiteral("taskReadText"));
    label->setTextFormat(Qt::PlainText);
    const bool done = task.value("done", false) == true;
    styleWithTheme(label, [done, empty = text.isEmpty()](const AppTheme& t) {
        if (done) {
            return QStringLiteral("color:%1;text-decoration:line-through;").arg(t.hintColor.name());
        }
        return empty ? QStringLiteral("color:%1;").arg(t.hintColor.name()) : QString();
    });
    texts->addWidget(label);
    const auto due = ItemFormModel::parseDueDate(task.value("dueDate", Json()));
    if (due) {
        // The closed row shows the date alone, also for a task whose due date has a time.
        auto* dueLabel = new QLabel(formatFieldInstant(*due, true, false));
        dueLabel->setObjectName(QStringLiteral("taskReadDue"));
        styleWithTheme(dueLabel, [](const AppTheme& t) {
            return QStringLiteral("color:%1;font-size:%2px;").arg(t.primaryText.name()).arg(scaledPx(12));
        });
        texts->addWidget(dueLabel);
    }
    line->addLayout(texts, 1);
    line->addSpacing(8);
    // Items that bring no statuses of their own still get a working button, with the default set.
    const QList<TaskStatus> offered = m_statuses.isEmpty() ? defaultTaskStatuses() : m_statuses;
    line->addWidget(makeTaskStatusButton(
        offered, jsonText(task, "status"),
        [this, key](const QString& id) {
            // The list may have changed since the button was built, so the field is looked up by
            // key and the task is read afresh from the model.
            const int i = indexOf(key);
            if (i < 0) {
                return;
            }
            Json t = ItemFormModel::taskObject(m_model.fields()[i].value);
            t["status"] = id.toStdString();
            // The status and the done flag describe the same thing and are written together: the
            // done status sets true, another status sets false.
            t["done"] = id == QLatin1String(kStatusDone);
            m_model.fields()[i].value = ItemFormModel::taskValue(t, jsonText(t, "text"));
            recomputeDirty();
            // The strike-through depends on the done flag, so the row has to be built again to
            // show the change.
            rebuildRows();
        },
        false));
    return row;
}

QWidget* ItemForm::buildEditRow(const VaultItemField& field)
{
    const QString key = field.key;
    auto* row = card(new QFrame, QStringLiteral("fieldEditRow"));
    row->setProperty("fieldKey", key);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(6);
    // A task has no separate label to edit; its text is both its title and its content.
    if (field.type != FieldType::task) {
        column->addWidget(buildLabelInput(key, field.label));
    }
    column->addWidget(buildValueEditor(field));
    return row;
}

QLineEdit* ItemForm::buildLabelInput(const QString& key, const QString& text)
{
    auto* label = new QLineEdit(text);
    label->setObjectName(QStringLiteral("fieldLabelInput"));
    label->setFrame(false);
    label->setPlaceholderText(msg(this, l10n::key::csvLabel));
    // The label can be clicked but is skipped by Tab, so tabbing moves from value to value.
    label->setFocusPolicy(Qt::ClickFocus);
    styleWithTheme(label, [](const AppTheme& t) {
        return QStringLiteral("QLineEdit{color:%1;font-weight:600;font-size:%2px;background:transparent;}")
            .arg(t.primaryText.name())
            .arg(scaledPx(14 * 0.85));
    });
    connect(label, &QLineEdit::textEdited, this,
            [this, key](const QString& value) { setFieldLabel(key, value); });
    return label;
}

namespace {

// The editor of these types is one line high, like the closed row's value.
bool opensInPlace(FieldType type)
{
    // These types have editors of several lines or with more controls, so a closed row reserves no
    // height for them.
    switch (type) {
    case FieldType::multiline:
    case FieldType::notes:
    case FieldType::task:
    case FieldType::otp:
        return false;
    default:
        return true;
    }
}

// Measured off screen, under the rows (for their style), and gone at once.
int measuredHeight(QWidget* probe, QWidget* owner)
{
    // The owner gives the probe the style sheet it would have in a row, and ensurePolished applies
    // it. Without both, the size hint would include the padding that the sheet removes. The probe
    // belongs to this function and is deleted below.
    probe->setParent(owner);
    probe->hide();
    probe->ensurePolished();
    const int height = probe->sizeHint().height();
    delete probe;
    return height;
}

} // namespace

int ItemForm::openLabelHeight()
{
    // The label's height shares the cache with the value heights, which are stored under their
    // type's number; -1 is the slot for the label. It is measured once, not for each row.
    if (!m_openHeights.contains(-1)) {
        m_openHeights.insert(-1, measuredHeight(buildLabelInput(QString(), QString()), m_rowsHost));
    }
    return m_openHeights.value(-1);
}

int ItemForm::openValueHeight(FieldType type)
{
    // This check is more than a shortcut: building a notes editor registers it as the open note,
    // so a probe of that type would displace the real one.
    if (!opensInPlace(type)) {
        return 0;
    }
    const int slot = static_cast<int>(type);
    if (!m_openHeights.contains(slot)) {
        // A probe field of no key: its editor's callbacks find no field to change.
        const VaultItemField probe{QString(), QString(), QString(), type};
        m_openHeights.insert(slot, measuredHeight(buildValueEditor(probe), m_rowsHost));
    }
    return m_openHeights.value(slot);
}

QWidget* ItemForm::buildNotesEditor(const VaultItemField& field)
{
    const QString key = field.key;
    auto* editor = new RichTextEditor;
    editor->setObjectName(QStringLiteral("fieldNotesEditor"));
    // The text is loaded before the signals are connected and before the editor is registered, so
    // loading it does not count as an edit.
    editor->setDelta(field.value);
    editor->setPlaceholderText(msg(this, l10n::key::enterYourNoteHere));
    editor->textEdit()->setFixedHeight(200);
    // Whether the toolbar was unfolded is remembered by field key, because the editor is replaced
    // on each rebuild.
    editor->setToolbarExpanded(m_expandedToolbarKeys.contains(key));
    styleWithTheme(editor->textEdit(), [](const AppTheme& t) {
        return QStringLiteral("QTextEdit{background:%1;border:1px solid #d0d0d0;}")
            .arg(t.scheme.surface.name());
    });
    connect(editor, &RichTextEditor::toolbarExpandedChanged, this, [this, key](bool expanded) {
        if (expanded) {
            m_expandedToolbarKeys.insert(key);
        } else {
            m_expandedToolbarKeys.remove(key);
        }
    });
    connect(editor, &RichTextEditor::changed, this, [this, editor] {
        // A replaced editor lives on until the event loop deletes it. Its late signals must not
        // touch the note that is open now.
        if (editor != m_openNote) {
            return;
        }
        // The form counts as changed from the first keystroke, while the costly read of the text
        // waits for a pause. The flush then settles by comparison whether anything really differs.
        if (editor->isModified()) {
            m_in.viewModel->markAsDirty();
            m_noteFlush->start();
        } else {
            // Undone back to what was opened: cheap to take now, and clean again at once.
            flushOpenNote();
        }
    });
    // Undoing back to what was opened makes the field clean again at once.
    connect(editor->document(), &QTextDocument::modificationChanged, this, [this, editor](bool modified) {
        if (!modified && editor == m_openNote) {
            flushOpenNote();
        }
    });
    // One note can be registered at a time, which suffices because one row at most is open. The
    // key is kept beside the editor so the flush knows which field to write.
    m_openNote = editor;
    m_openNoteKey = key;
    return editor;
}

void ItemForm::flushOpenNote()
{
    // A flush called directly does the work of a waiting timer, which would otherwise read the
    // whole document a second time.
    m_noteFlush->stop();
    if (!m_openNote) {
        return;
    }
    const int i = indexOf(m_openNoteKey);
    if (i < 0) {
        return;
    }
    const QString value = m_openNote->delta();
    // Typing has marked the form as changed before the text was compared. If the text turns out
    // equal, for example after an undo, the state still has to be worked out again, or the form
    // would stay marked.
    if (m_model.fields()[i].value != value) {
        setFieldValue(m_openNoteKey, value);
    } else {
        recomputeDirty();
    }
}

QWidget* ItemForm::buildValueEditor(const VaultItemField& field)
{
    const QString key = field.key;
    const AppLocalizations l10n = AppLocalizations::of(this);
    const QString hint = l10n.format(l10n::key::enterValue, field.label);
    switch (field.type) {
    case FieldType::multiline: {
        auto* edit = new QPlainTextEdit(field.value);
        edit->setObjectName(QStringLiteral("fieldValueInput"));
        edit->setPlaceholderText(hint);
        edit->setFrameShape(QFrame::NoFrame);
        // Tab goes on to the next field, as from every other one.
        edit->setTabChangesFocus(true);
        // Three lines of text plus 12 pixels: with a line spacing of 17 that is 17 * 3 + 12 = 63.
        edit->setMinimumHeight(edit->fontMetrics().lineSpacing() * 3 + 12);
        // This signal also fires when code sets the text, but the starting text went in through
        // the constructor, before the connection.
        connect(edit, &QPlainTextEdit::textChanged, this,
                [this, key, edit] { setFieldValue(key, edit->toPlainText()); });
        return edit;
    }
    case FieldType::notes:
        return buildNotesEditor(field);
    case FieldType::date:
    case FieldType::time:
    case FieldType::dateTime: {
        const auto parsed = parseIso8601(field.value);
        // The picker opens by itself for a field added moments ago and for an empty one the user
        // has tapped. On a later rebuild neither key matches any more, and the editor appears
        // without it.
        const bool autoOpen = m_justAddedKey == key || m_pickerKey == key;
        auto* editor = makeDateEditorField(
            parsed ? std::optional<QDateTime>(parsed->toLocalTime()) : std::nullopt, field.type,
            [this, key](const QDateTime& local, bool) {
                // Picked: the field just added has had its picker, the rebuild does not open it again.
                if (m_justAddedKey == key) {
                    m_justAddedKey.reset();
                }
                // The editor works in local time and the model stores UTC: 09:00 picked at UTC+2
                // is stored as 07:00, and turned back when shown.
                setFieldValue(key, toIsoUtcMs(local.toUTC()));
                // This callback runs inside the editor that the rebuild replaces, so the rebuild
                // waits until it has returned.
                QTimer::singleShot(
                    0, this, [this, key] { rebuildKeepingFocus(key, QStringLiteral("fieldDateEditor")); });
            },
            [this, key] {
                // An empty string stands for no date, and the row then shows its placeholder.
                setFieldValue(key, QString());
                QTimer::singleShot(
                    0, this, [this, key] { rebuildKeepingFocus(key, QStringLiteral("fieldDateEditor")); });
            },
            autoOpen);
        editor->setObjectName(QStringLiteral("fieldDateEditor"));
        return editor;
    }
    case FieldType::password: {
        auto* editor = new PasswordEditorField(
            field.value, field.label, [this, key](const QString& text) { setFieldValue(key, text); },
            m_in.generator);
        return editor;
    }
    case FieldType::reminderPeriod:
        return new ReminderPeriodField(field.value,
                                       [this, key](const QString& period) { setFieldValue(key, period); });
    case FieldType::task: {
        const Json task = ItemFormModel::taskObject(field.value);
        // The task is read from the model again for each change. Working on the object parsed
        // above would undo edits made since the editor was built, such as text typed before a new
        // status was picked. The callbacks hold this helper by value, as it would otherwise be
        // gone when they run.
        const auto update = [this, key](const std::function<void(Json&)>& change) {
            const int i = indexOf(key);
            if (i < 0) {
                return;
            }
            Json t = ItemFormModel::taskObject(m_model.fields()[i].value);
            change(t);
            m_model.fields()[i].value = ItemFormModel::taskValue(t, jsonText(t, "text"));
            recomputeDirty();
        };
        TaskEditorField::Callbacks callbacks;
        // Typing does not rebuild the row, unlike the status and the due date below, whose
        // controls are replaced to show the new value.
        callbacks.onTextChanged = [update](const QString& text) {
            update([&](Json& t) { t["text"] = text.toStdString(); });
        };
        // The pointer may be kept for the queued call because the callers pass string literals,
        // which last as long as the program.
        const auto rebuildOn = [this, key](const char* control) {
            QTimer::singleShot(
                0, this, [this, key, control] { rebuildKeepingFocus(key, QString::fromLatin1(control)); });
        };
        callbacks.onStatusChanged = [update, rebuildOn](const QString& id) {
            update([&](Json& t) {
                t["status"] = id.toStdString();
                t["done"] = id == QLatin1String(kStatusDone);
            });
            rebuildOn("taskStatusButton");
        };
        callbacks.onDueDateChanged = [update, rebuildOn](const QDateTime& local, bool hasTime) {
            update([&](Json& t) {
                // The moment is stored in UTC; hasTime beside it records whether the user chose a
                // time or a date alone.
                t["dueDate"] = toIsoUtcMs(local.toUTC()).toStdString();
                t["hasTime"] = hasTime;
            });
            rebuildOn("taskDueDatePicker");
        };
        callbacks.onDueDateCleared = [update, rebuildOn] {
            // The due date becomes JSON null and stays in the object; hasTime is left as it was.
            update([](Json& t) { t["dueDate"] = nullptr; });
            rebuildOn("taskDueDatePicker");
        };
        const QString status = jsonText(task, "status");
        // An empty status is passed as none, not as a status with an empty name.
        return new TaskEditorField(jsonText(task, "text"),
                                   status.isEmpty() ? std::nullopt : std::optional(status), m_statuses,
                                   ItemFormModel::parseDueDate(task.value("dueDate", Json())),
                                   task.value("hasTime", false) == true, callbacks);
    }
    case FieldType::otp: {
        // The set-up key is chosen through its dialog, never typed into the row.
        OtpEditorField::Callbacks callbacks;
        callbacks.onChanged = [this, key](const QString& value) { setFieldValue(key, value); };
        callbacks.onIssuerFound = [this](const QString& issuer) { suggestOtpName(issuer); };
        callbacks.onAccountNameFound = [this](const QString& account) { suggestOtpUsername(account); };
        // The opener is copied into the callback. From here the dialog opens with false, so not
        // straight into scanning, while scanOtp passes true.
        const OtpSetupOpener setup = m_in.otpSetup;
        return new OtpEditorField(field.value, field.label, callbacks,
                                  [setup](QWidget* context, std::optional<OtpData> initial) {
                                      return setup(context, std::move(initial), false);
                                  });
    }
    default: {
        auto* edit = new QLineEdit(field.value);
        edit->setObjectName(QStringLiteral("fieldValueInput"));
        setFieldHint(edit, hint);
        edit->setFrame(false);
        // textEdited keeps suggestOtpUsername from coming back through here when it fills this
        // input with setText.
        connect(edit, &QLineEdit::textEdited, this,
                [this, key](const QString& text) { setFieldValue(key, text); });
        return edit;
    }
    }
}

// The buttons hold positions, not keys. That works because moving, removing or retyping a field
// rebuilds the rows, which gives the buttons new positions.
QWidget* ItemForm::buildManageRow(const VaultItemField& field, int index)
{
    auto* row = card(new QFrame, QStringLiteral("fieldManageRow"));
    row->setProperty("fieldKey", field.key);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(12, 6, 6, 6);
    const AppLocalizations l10n = AppLocalizations::of(this);
    QString title = field.label.trimmed();
    // A task is listed by its text: one labelled "Task" with the text "Buy milk" appears as "Buy
    // milk". With no text the label is used.
    if (field.type == FieldType::task) {
        const QString text = jsonText(ItemFormModel::taskObject(field.value), "text").trimmed();
        if (!text.isEmpty()) {
            title = text;
        }
    }
    const bool muted = title.isEmpty();
    // With neither label nor text the row would be blank, so a preview of the value stands in, in
    // the hint colour to show that it is no title.
    if (muted) {
        title = manageRowValuePreview(field, fieldTypeShortName(field.type, l10n));
    }
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("manageRowTitle"));
    label->setTextFormat(Qt::PlainText);
    label->setMinimumWidth(40);
    // The label's own width is ignored by the layout, so a long title cannot push the buttons out
    // of the row. The text is cut at 400 pixels and the tool tip has it in full.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setText(label->fontMetrics().elidedText(title, Qt::ElideRight, 400));
    label->setToolTip(plainToolTip(title));
    if (muted) {
        styleWithTheme(label,
                       [](const AppTheme& t) { return QStringLiteral("color:%1;").arg(t.hintColor.name()); });
    }
    line->addWidget(label, 1);
    std::function<void(FieldType)> change;
    // For a type that cannot be converted the callback stays empty, and the selector is given
    // nothing to call.
    if (isConvertibleFieldType(field.type)) {
        change = [this, index](FieldType type) {
            m_tasks.start(changeFieldType(index, type), "change field type");
        };
    }
    line->addWidget(new FieldTypeSelector(field.type, change));
    // With three fields this is 2, so the third row's down button and the first row's up button
    // are disabled.
    const int last = static_cast<int>(m_model.fields().size()) - 1;
    const auto button = [&](const QString& icon, std::string_view tip, const char* name, bool enabled,
                            auto action, bool danger = false) {
        auto* b = new QToolButton;
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoRaise(true);
        b->setEnabled(enabled);
        b->setIcon(materialIcon(icon, [danger](const AppTheme& t) {
            return danger ? t.scheme.error : t.scheme.onSurfaceVariant;
        }));
        b->setToolTip(plainToolTip(l10n.text(tip)));
        connect(b, &QToolButton::clicked, this, action);
        line->addWidget(b);
    };
    button(QStringLiteral("arrow_upward"), l10n::key::moveUp, "moveUpButton", index > 0,
           [this, index] { moveField(index, -1); });
    button(QStringLiteral("arrow_downward"), l10n::key::moveDown, "moveDownButton", index < last,
           [this, index] { moveField(index, 1); });
    button(
        QStringLiteral("delete"), l10n::key::removeField, "removeFieldButton", true,
        [this, index] { removeField(index); }, true);
    return row;
}

void ItemForm::expandField(const QString& key, bool openPicker)
{
    const int i = indexOf(key);
    // Rows that gain focus while the list is being replaced must not open, and an open row must
    // not be built again under the user's cursor.
    if (m_rebuilding || i < 0 || m_manageMode || m_expandedKey == key) {
        return;
    }
    const VaultItemField& field = m_model.fields()[i];
    // Replacing the key closes the row open before. The rebuild below takes over its note first,
    // so switching rows loses no text.
    m_expandedKey = key;
    // Three things must hold for the picker to open: a tap, a date type and an empty value. A date
    // already set is shown in the editor without it.
    m_pickerKey =
        openPicker && isDateType(field.type) && field.value.isEmpty() ? std::optional(key) : std::nullopt;
    rebuildRows();
    // The key is meant for the one rebuild above; kept longer, it would open the picker again on
    // the next.
    m_pickerKey.reset();
    QPointer<QWidget> row = m_rowWidgets.value(key);
    // The editor takes the focus before this tap returns: keys typed right after it belong to this
    // field, not to the one the focus would otherwise pass through while the new row shows.
    if (row && row->parentWidget() && row->parentWidget()->isVisible()) {
        row->show();
    }
    // The row is held by a guarded pointer because this may run a second time from a timer, when
    // another rebuild could have replaced it.
    const auto focusEditor = [row, type = field.type] {
        if (!row) {
            return;
        }
        // The value editor takes the focus, its cursor at the end.
        for (const char* name :
             {"fieldValueInput", "passwordEditorInput", "taskTextInput", "fieldNotesEditor"}) {
            // The first name found wins. The names are those set by the editors, so renaming an
            // editor's input without changing this list would leave the opened row without focus.
            if (auto* w = row->findChild<QWidget*>(QString::fromLatin1(name))) {
                w->setFocus(Qt::OtherFocusReason);
                if (auto* line = qobject_cast<QLineEdit*>(w)) {
                    line->end(false);
                } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
                    plain->moveCursor(QTextCursor::End);
                } else if (auto* rich = qobject_cast<RichTextEditor*>(w)) {
                    // Before the document's final line break.
                    rich->textEdit()->setFocus(Qt::OtherFocusReason);
                    rich->textEdit()->moveCursor(QTextCursor::End);
                }
                return;
            }
        }
        // A date editor has no text input; its own control takes the focus so the keyboard can act
        // on it.
        if (isDateType(type)) {
            if (auto* picker = row->findChild<QWidget*>(QStringLiteral("fieldDateEditor"))) {
                picker->setFocus(Qt::OtherFocusReason);
            }
        }
    };
    focusEditor();
    // A row laid out later (the form not on screen yet) takes it once it shows.
    if (row && !row->isVisible()) {
        QTimer::singleShot(0, this, focusEditor);
    }
}

// ---------------------------------------------------------------- field operations

QWidget* ItemForm::buildAddButtons()
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    // A task list gets a bar of two parts: the wide one adds a task at once, the arrow opens a
    // menu with the field options. Other types get one button that opens a searchable sheet.
    if (m_itemType == QLatin1String(kTaskListType)) {
        auto* bar = new QFrame;
        bar->setObjectName(QStringLiteral("addTaskBar"));
        bar->setFixedHeight(48);
        styleWithTheme(bar, [](const AppTheme& t) {
            return QStringLiteral(
                       "QFrame#addTaskBar{background:%1;border-radius:%2px;}"
                       "QFrame#addTaskBar QToolButton{color:%3;border:none;background:transparent;}")
                .arg(t.scheme.secondaryContainer.name())
                .arg(currentAppearance().cornerRadius())
                .arg(t.scheme.onSecondaryContainer.name());
        });
        auto* line = new QHBoxLayout(bar);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(0);
        auto* add = new QToolButton;
        add->setObjectName(QStringLiteral("addTaskButton"));
        add->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        add->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        add->setIcon(materialIcon(QStringLiteral("add"),
                                  [](const AppTheme& t) { return t.scheme.onSecondaryContainer; }));
        add->setText(l10n.text(l10n::key::addTask));
        connect(add, &QToolButton::clicked, this, &ItemForm::addTaskAtBottom);
        line->addWidget(add, 1);
        auto* arrow = new QToolButton;
        arrow->setObjectName(QStringLiteral("addFieldMenuButton"));
        arrow->setFixedWidth(44);
        arrow->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        arrow->setIcon(materialIcon(QStringLiteral("arrow_drop_down"),
                                    [](const AppTheme& t) { return t.scheme.onSecondaryContainer; }));
        arrow->setToolTip(plainToolTip(l10n.text(l10n::key::addField)));
        connect(arrow, &QToolButton::clicked, this, [this, arrow] {
            auto* menu = new QMenu(arrow);
            // The arrow is the menu's parent, so without this a closed menu would stay in memory
            // with it and each click would add another.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            for (const FieldOption& option : fieldOptions()) {
                QAction* a = menu->addAction(
                    materialIcon(QString::fromLatin1(option.icon), currentTheme().scheme.onSurface, 20),
                    menuEntryText(QString::fromLatin1(option.label)));
                connect(a, &QAction::triggered, this, [this, option] {
                    // Null entries in the table become empty optionals, which make addField choose
                    // the key and the label itself.
                    addField(option.type,
                             option.key ? std::optional(QString::fromLatin1(option.key)) : std::nullopt,
                             option.fieldLabel ? std::optional(QString::fromLatin1(option.fieldLabel))
                                               : std::nullopt);
                });
            }
            popupInsideWindow(menu, arrow->mapToGlobal(QPoint(0, arrow->height())), arrow);
        });
        line->addWidget(arrow);
        return bar;
    }
    auto* button = new QPushButton(
        materialIcon(QStringLiteral("add"), [](const AppTheme& t) { return t.scheme.primary; }),
        l10n.text(l10n::key::addField));
    button->setObjectName(QStringLiteral("addFieldButton"));
    // Reached with Tab, Enter opens the sheet as Space and a click do.
    button->setAutoDefault(true);
    button->setMinimumHeight(48);
    styleWithTheme(button, [](const AppTheme& t) {
        return QStringLiteral(
                   "QPushButton{color:%1;border:1px solid %2;border-radius:%3px;background:transparent;}")
            .arg(t.primaryText.name(), t.scheme.outline.name())
            .arg(currentAppearance().cornerRadius());
    });
    connect(button, &QPushButton::clicked, this, [this] { m_tasks.start(showAddFieldSheet(), "add field"); });
    return button;
}

QCoro::Task<void> ItemForm::showAddFieldSheet()
{
    const auto alive = m_tasks.guard();
    auto* sheet = new QWidget;
    sheet->setObjectName(QStringLiteral("addFieldSheet"));
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(16, 8, 16, 16);
    auto* title = new QLabel(msg(this, l10n::key::addField));
    title->setObjectName(QStringLiteral("addFieldSheetTitle"));
    column->addWidget(title);
    column->addSpacing(12);
    auto* search = new SearchField(QString(), msg(this, l10n::key::searchFieldsHint), true);
    column->addWidget(search);
    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("addFieldList"));
    list->setFrameShape(QFrame::NoFrame);
    list->setMinimumHeight(360);
    column->addWidget(list, 1);
    // Files can be opened for an item that has an id. Until then the entry is shown with a note,
    // but disabled.
    const bool saved = m_in.viewModel->itemId().has_value();
    const auto fill = [this, list, saved](const QString& query) {
        list->clear();
        const QColor colour = currentTheme().scheme.onSurfaceVariant;
        // The files entry is no field option and takes no part in the search, so it disappears as
        // soon as something is typed.
        if (query.isEmpty()) {
            auto* files = new QListWidgetItem(materialIcon(QStringLiteral("attach_file"), colour, 24),
                                              msg(this, l10n::key::filesTitle), list);
            // -1 marks the files entry; the others carry their position in fieldOptions.
            files->setData(Qt::UserRole, -1);
            if (!saved) {
                files->setText(msg(this, l10n::key::filesTitle) + QLatin1Char('\n') +
                               msg(this, l10n::key::filesUnsavedItem));
            }
            if (!saved || !m_in.openFiles) {
                // Without flags the entry is greyed out and does not react to a click.
                files->setFlags(Qt::NoItemFlags);
            }
        }
        const QString q = query.toLower();
        // The loop runs over positions because each entry has to carry its own. Filtered by
        // "pass", the list has one row, yet its number still points to Password in the full table.
        for (int i = 0; i < fieldOptions().size(); ++i) {
            const FieldOption& option = fieldOptions()[i];
            if (!QString::fromLatin1(option.label).toLower().contains(q)) {
                continue;
            }
            auto* item = new QListWidgetItem(materialIcon(QString::fromLatin1(option.icon), colour, 24),
                                             QString::fromLatin1(option.label), list);
            item->setData(Qt::UserRole, i);
            item->setSizeHint(QSize(0, 44));
        }
        // While typing, the first match is highlighted and Return takes it.
        if (!query.isEmpty() && list->count() > 0) {
            list->setCurrentRow(0);
        }
    };
    fill(QString());
    connect(search, &SearchField::changed, list, fill);
    QPointer<QWidget> s(sheet);
    // The entry's number travels as the sheet's result to the co_await below. A click and the
    // Return key both come through here.
    const auto choose = [s](QListWidgetItem* item) {
        if (item->data(Qt::UserRole).toInt() >= -1) {
            closeRoute(s, item->data(Qt::UserRole));
        }
    };
    connect(list, &QListWidget::itemClicked, sheet, choose);
    SearchListKeys::install(search, list, choose);
    const RouteResult result = co_await showBottomSheet(this, sheet);
    alive.check();
    // A sheet closed without a choice gives no usable number, and nothing is added.
    if (!result || !result->isValid()) {
        co_return;
    }
    const int index = result->toInt();
    if (index == -1 && m_in.openFiles && m_in.viewModel->itemId()) {
        m_in.openFiles(*m_in.viewModel->itemId());
        co_return;
    }
    // This also catches -1 when files could not be opened, before it is used as a position.
    if (index < 0 || index >= fieldOptions().size()) {
        co_return;
    }
    const FieldOption& option = fieldOptions()[index];
    addField(option.type, option.key ? std::optional(QString::fromLatin1(option.key)) : std::nullopt,
             option.fieldLabel ? std::optional(QString::fromLatin1(option.fieldLabel)) : std::nullopt);
}

void ItemForm::addField(FieldType type, std::optional<QString> key, std::optional<QString> label)
{
    const AppLocalizations l10n = AppLocalizations::of(this);
    VaultItemField field;
    // A fixed key is made unique against the fields present, so a second email field does not
    // share the first one's key. Other fields get a key from the current time.
    field.key = key ? ItemFormModel::uniqueFieldKey(m_model.fields(), *key)
                    : ItemFormModel::newFieldKey(m_model.fields(), now());
    field.label = label.value_or(getFieldTypeDisplayName(type, l10n));
    field.type = type;
    if (type == FieldType::task) {
        // A task's value must hold a task object from the start; the editor and save both read it
        // as one.
        field.value = ItemFormModel::taskValue(ItemFormModel::taskObject(QString()), QString());
    }
    m_model.fields().append(field);
    // Set before expandField, because the date editor built there looks at it to decide whether to
    // open its picker.
    m_justAddedKey = field.key;
    // expandField does nothing in manage mode, so the mode has to end before the new field can
    // open.
    m_manageMode = false;
    m_expandedKey.reset();
    expandField(field.key);
    scrollToBottom();
    const QString added = field.key;
    // The mark lasts half a second. The comparison protects a later field: with A added at 0 ms
    // and B at 300 ms, A's timer finds B's key at 500 ms and leaves it, and B's own clears it at
    // 800 ms.
    QTimer::singleShot(500, this, [this, added] {
        if (m_justAddedKey == added) {
            m_justAddedKey.reset();
        }
    });
}

void ItemForm::addTaskAtBottom()
{
    VaultItemField field;
    // m_justAddedKey is not set here, as the date editors alone read it.
    field.key = ItemFormModel::newFieldKey(m_model.fields(), now(), QStringLiteral("_task"));
    field.label = msg(this, l10n::key::task);
    field.type = FieldType::task;
    field.value = ItemFormModel::taskValue(ItemFormModel::taskObject(QString()), QString());
    m_model.fields().append(field);
    m_manageMode = false;
    m_expandedKey.reset();
    // This rebuilds the rows and puts the cursor in the new task's text, so the user can type
    // straight away.
    expandField(field.key);
    recomputeDirty();
    scrollToBottom();
}

void ItemForm::scrollToBottom()
{
    QPointer<QScrollArea> scroll(m_scroll);
    // The scroll range grows once the new row has been laid out, so the jump waits for the event
    // loop; done now, it would stop at the old end.
    QTimer::singleShot(0, this, [scroll] {
        if (scroll) {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        }
    });
}

void ItemForm::moveField(int index, int delta)
{
    const int target = index + delta;
    // Moving the first row up gives 0 - 1 = -1 and is refused, as is a move past the last row.
    if (index < 0 || index >= m_model.fields().size() || target < 0 || target >= m_model.fields().size()) {
        return;
    }
    m_model.fields().move(index, target);
    rebuildRows();
    recomputeDirty();
}

void ItemForm::removeField(int index)
{
    if (index < 0 || index >= m_model.fields().size()) {
        return;
    }
    // The key is copied before the field goes, since releaseField needs it afterwards.
    const QString key = m_model.fields()[index].key;
    m_model.fields().removeAt(index);
    releaseField(key);
    rebuildRows();
    recomputeDirty();
}

void ItemForm::releaseField(const QString& key)
{
    if (m_openNoteKey == key) {
        // Whatever the editor still holds is dropped on purpose: the field is going away or has
        // its value replaced. A later flush would otherwise write rich text into a field that
        // changed its type.
        m_noteFlush->stop();
        m_openNote.clear();
        m_openNoteKey.clear();
    }
    m_expandedToolbarKeys.remove(key);
    if (m_expandedKey == key) {
        m_expandedKey.reset();
    }
}

QCoro::Task<void> ItemForm::changeFieldType(int index, FieldType type)
{
    const auto alive = m_tasks.guard();
    if (index < 0 || index >= m_model.fields().size()) {
        co_return;
    }
    // A copy, because the list may change while the confirmation is open.
    const VaultItemField field = m_model.fields()[index];
    if (field.type == type) {
        co_return;
    }
    // No result means the value cannot be carried over to the new type; the user is then asked,
    // since going on clears it.
    const std::optional<QString> converted = convertFieldValue(field.value, field.type, type);
    if (!converted) {
        const AppLocalizations l10n = AppLocalizations::of(this);
        const auto answer = co_await ConfirmationDialog::show(
            this, l10n.text(l10n::key::changeFieldTypeTitle),
            l10n.format(l10n::key::changeFieldTypeClearsValue, fieldTypeShortName(type, l10n)),
            l10n.text(l10n::key::changeFieldTypeConfirm), true);
        alive.check();
        // Cancelling and closing the dialog both end here, with the field unchanged.
        if (answer != true) {
            co_return;
        }
    }
    // The field may have moved or been removed while the dialog was open, so its position is
    // looked up again by key.
    const int now = indexOf(field.key);
    if (now < 0) {
        co_return;
    }
    releaseField(field.key);
    // The label is kept. The value is the converted one, or empty if the user agreed to lose it.
    m_model.fields()[now] = field.copyWith(std::nullopt, type, converted.value_or(QString()));
    rebuildRows();
    recomputeDirty();
}

// ---------------------------------------------------------------- saving

QCoro::Task<void> ItemForm::saveItem()
{
    co_await save(false);
}

QCoro::Task<void> ItemForm::saveAndAddItem()
{
    co_await save(true);
}

QCoro::Task<void> ItemForm::save(bool andAddAnother)
{
    const auto alive = m_tasks.guard();
    // A second press while the view model is still saving is ignored, so the item is not saved
    // twice.
    if (m_saving) {
        co_return;
    }
    EditItemViewModel* vm = m_in.viewModel;
    const bool pending = m_in.hasPendingFiles && m_in.hasPendingFiles();
    // With nothing to store the form closes and reports false. Files waiting to be attached count
    // as something to store, and saving to add another always goes on. Typing in a note sets the
    // changed state at once, so this test may come before the flush.
    if (!andAddAnother && !vm->hasUnsavedChanges() && !pending) {
        if (m_in.onClose) {
            m_in.onClose(false);
        }
        co_return;
    }
    flushOpenNote();
    // Without a name the form stays open, with the message shown and the cursor in the name field.
    if (m_name->text().isEmpty()) {
        m_nameError->show();
        m_name->setFocus();
        co_return;
    }
    QList<VaultItemField> fields;
    for (const VaultItemField& field : currentFields()) {
        // Tasks without text are left out of what is saved but stay in the form. Text of spaces
        // alone counts as none.
        if (field.type == FieldType::task &&
            jsonText(ItemFormModel::taskObject(field.value), "text").trimmed().isEmpty()) {
            continue;
        }
        fields << field;
    }
    // Set after the early returns above, which would otherwise leave the form unable to save
    // again.
    m_saving = true;
    try {
        co_await vm->saveItem(m_name->text(), fields, m_itemType);
    } catch (const std::exception& e) {
        // The form may have been closed during the wait, so its members are touched only after
        // this check.
        alive.check();
        m_saving = false;
        const AppLocalizations l10n = AppLocalizations::of(this);
        AppSnackBar::show(this, l10n.text(l10n::key::error) + QStringLiteral(": ") + userMessage(e, l10n));
        // Fields and changed state stay as they are after a failure, so the user can try again.
        co_return;
    }
    alive.check();
    m_saving = false;
    // A notice of files left out stays on screen: a save notice after it would take its place
    // before it could be read.
    bool allAttached = true;
    // Attaching files needs the item's id, so it follows the save. The id is passed on to both
    // callbacks.
    if (const auto id = vm->itemId()) {
        if (m_in.onSaved) {
            // Handing the change on to shared people and own devices runs on its own; its
            // failure never reaches the user nor stops the save.
            try {
                m_in.onSaved(*id);
            } catch (const std::exception& e) {
                qCWarning(lcItemForm).noquote()
                    << "ItemForm: background share push after save failed: " + QString::fromUtf8(e.what());
            }
        }
        if (m_in.onAttachPending) {
            // False means that some files were left out; the plain save notices below are then not
            // shown.
            allAttached = co_await m_in.onAttachPending(*id);
            alive.check();
        }
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    if (andAddAnother) {
        // The view model and the inputs are emptied first, because initializeFields builds from
        // them. With no initial fields left it takes the type's template, and the form behaves
        // like one for a new item.
        vm->reset();
        m_name->clear();
        m_in.initialFields.reset();
        m_in.initialPassword.reset();
        m_in.isEditing = false;
        initializeFields();
        if (allAttached) {
            AppSnackBar::showSuccess(this, l10n.text(l10n::key::itemSavedNext));
        }
    } else {
        // An item deleted while it was open comes back with this save: the user learns why it
        // reappears on the other devices.
        if (vm->lastSaveRestoredItem()) {
            AppSnackBar::showSuccess(this, l10n.text(l10n::key::itemRestoredBySave));
        } else if (allAttached) {
            AppSnackBar::showSuccess(this, l10n.text(l10n::key::changesSaved));
        }
        if (m_in.onClose) {
            // Closing comes last, as the caller may remove the form in response; nothing after it
            // uses the form. True reports that the item was saved.
            m_in.onClose(true);
        }
    }
}

// ---------------------------------------------------------------- OTP

void ItemForm::scheduleOtpAutoScan()
{
    // The scanner starts by itself for a new item, and once for each set of type fields:
    // setItemType clears the mark when it loads others.
    if (m_otpAutoScanDone || m_in.isEditing) {
        return;
    }
    for (const VaultItemField& field : m_model.fields()) {
        if (field.type == FieldType::otp && field.value.isEmpty()) {
            m_otpAutoScanDone = true;
            // The constructor reaches this before the form can be on screen, so the start is
            // queued. If the form is still hidden then, no scan begins, and the user has the
            // button in the row.
            QTimer::singleShot(0, this, [this, key = field.key] {
                if (isVisible()) {
                    m_tasks.start(scanOtp(key), "scan OTP");
                }
            });
            return;
        }
    }
}

// The key is taken by value so that it lives in the coroutine; a reference could point to a row's
// callback that is gone after the first wait.
QCoro::Task<void> ItemForm::scanOtp(QString key)
{
    const auto alive = m_tasks.guard();
    const int i = indexOf(key);
    if (i < 0) {
        co_return;
    }
    const QString current = m_model.fields()[i].value;
    // Scanning over an existing code would lose it, so the user has to agree first. An empty field
    // goes straight to the scanner.
    if (!current.isEmpty()) {
        const AppLocalizations l10n = AppLocalizations::of(this);
        const auto answer = co_await ConfirmationDialog::show(
            this, l10n.text(l10n::key::otpRescanWarningTitle), l10n.text(l10n::key::otpRescanWarningMessage),
            l10n.text(l10n::key::otpReplace), true);
        alive.check();
        if (answer != true || !isVisible()) {
            co_return;
        }
    }
    const std::optional<OtpData> scanned = co_await m_in.otpSetup(this, std::nullopt, true);
    alive.check();
    // The scan is dropped if it was cancelled, if the form is hidden, or if the field was removed
    // in the meantime.
    if (!scanned || !isVisible() || indexOf(key) < 0) {
        co_return;
    }
    // The value is stored before the suggestions, which may find nothing to fill in; the code is
    // kept either way.
    setFieldValue(key, scanned->toFieldValue());
    if (scanned->issuer && !scanned->issuer->isEmpty()) {
        suggestOtpName(*scanned->issuer);
    }
    if (scanned->accountName && !scanned->accountName->isEmpty()) {
        suggestOtpUsername(*scanned->accountName);
    }
    // The closed row still shows the old text and button, so the rows are built again from the
    // model.
    rebuildRows();
}

void ItemForm::suggestOtpName(const QString& issuer)
{
    // The issuer fills an empty name and does not replace one the user has typed.
    if (!m_name->text().isEmpty()) {
        return;
    }
    m_name->setText(issuer);
    // setText does not report an edit, so the change is counted here.
    recomputeDirty();
}

void ItemForm::suggestOtpUsername(const QString& accountName)
{
    for (VaultItemField& field : m_model.fields()) {
        // The first empty field with this key is filled and the search ends. A user name already
        // entered is left alone.
        if (field.key == QLatin1String("username") && field.value.isEmpty()) {
            field.value = accountName;
            recomputeDirty();
            // An open user-name row shows the suggestion too.
            if (m_expandedKey == field.key) {
                if (auto* input = m_rowWidgets.value(field.key)
                                      ? m_rowWidgets.value(field.key)->findChild<QLineEdit*>(
                                            QStringLiteral("fieldValueInput"))
                                      : nullptr) {
                    // The model has the value already; setText emits no textEdited, so it is not
                    // written a second time.
                    input->setText(accountName);
                }
            } else {
                // The suggestion can come from an editor inside one of the rows, so the rebuild
                // waits until that callback has returned.
                QTimer::singleShot(0, this, &ItemForm::rebuildRows);
            }
            return;
        }
    }
}

} // namespace quorvan
