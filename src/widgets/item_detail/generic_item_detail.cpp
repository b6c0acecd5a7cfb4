/*
 * Shows the fields of an item as a column of read-only rows that can be copied, opened or, for
 * tasks, ticked. GenericItemDetail walks the fields of the payload and picks a row class by field
 * type. A DetailRow derives the text on screen and the text for the clipboard separately from the
 * same stored value, so masking and formatting do not alter what is kept. Clipboard, link opening
 * and task toggling come in through DetailRowServices, and the rows cope when one of them is
 * absent. A separate notice covers items that cannot be decrypted.
 */
#include "widgets/item_detail/generic_item_detail.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/utils/json_input.h"
#include "foundation/utils/quill_utils.h"
#include "services/app/clipboard_guard.h"
#include "viewmodels/item_detail_fields.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/item_detail/detail_field_format.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/copy_notice.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/item_filters.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/otp/otp_display_widget.h"
#include "widgets/rich_text/rich_text_editor.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

namespace quorvan {

namespace {

// The length is fixed, so the mask does not give away how long the password is. The text is not
// ASCII and has to be read with fromUtf8().
constexpr const char* kMask = "••••••••";

QToolButton* rowButton(const QString& icon, const QString& tooltip)
{
    QToolButton* b = iconToolButton(icon, tooltip, 20);
    b->setFixedSize(40, 40);
    return b;
}

// The types whose text is formatted for reading; these rows also copy that formatted text instead
// of the stored ISO-8601 value.
bool isDateType(FieldType type)
{
    return type == FieldType::date || type == FieldType::time || type == FieldType::dateTime;
}

// A copy of the task JSON, or an object holding the whole value as its text.
OrderedJson taskObject(const QString& value)
{
    auto json = parseJsonInput<OrderedJson>(value.toUtf8());
    if (json.is_discarded() || !json.is_object()) {
        // "Buy milk" becomes {"text": "Buy milk", "done": false}, so that the row reads plain and
        // structured tasks in the same way.
        OrderedJson out = OrderedJson::object();
        out["text"] = toStd(value);
        out["done"] = false;
        return out;
    }
    return json;
}

} // namespace

DetailRow::DetailRow(const VaultItemField& field, std::optional<VaultItem> item,
                     const DetailRowServices& services, QWidget* parent)
    : QWidget(parent), m_field(field), m_item(std::move(item)), m_s(services)
{
    setObjectName(QStringLiteral("detailRow"));
    const AppLocalizations l10n = AppLocalizations::of(this);
    const bool hasLabel = !field.label.trimmed().isEmpty();
    // Notes can run over many lines, so their label stays beside the first line instead of being
    // centred.
    const bool topAligned = field.type == FieldType::notes;

    m_labelBox = new QWidget;
    auto* labelLayout = new QHBoxLayout(m_labelBox);
    labelLayout->setContentsMargins(8, topAligned ? 12 : 0, 0, 0);
    if (hasLabel) {
        auto* label = new ThemedLabel(
            breakableLongRuns(field.label), TextRole::bodyMedium,
            [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }, 600);
        label->setObjectName(QStringLiteral("rowLabel"));
        // A label the user wrote may be a sentence: it wraps within its room, above or beside.
        label->setWordWrap(true);
        label->setPixelSize(currentTheme().font(TextRole::bodyMedium).pixelSize() * 0.85);
        labelLayout->addWidget(label);
    } else {
        // A label of nothing but spaces counts as missing too, and a glyph chosen from type and
        // value takes its place.
        auto* icon = new IconLabel(unlabeledFieldIcon(field.type, field.value), 16);
        icon->setObjectName(QStringLiteral("rowIcon"));
        icon->setColorRule([](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
        labelLayout->addWidget(icon);
    }
    labelLayout->addStretch(1);

    auto* valueBox = new QWidget;
    valueBox->setObjectName(QStringLiteral("rowValueBox"));
    auto* valueLayout = new QHBoxLayout(valueBox);
    valueLayout->setContentsMargins(8, 4, 8, 4);
    m_value = new QLabel;
    m_value->setObjectName(QStringLiteral("rowValue"));
    // Without this, QLabel would guess the format and could render a value that contains tags as
    // markup.
    m_value->setTextFormat(Qt::PlainText);
    m_value->setWordWrap(true);
    m_value->setMinimumHeight(32);
    // A reminder period keeps the arrow because copyValue() ignores it; the hand marks values that
    // a click copies.
    m_value->setCursor(field.type == FieldType::reminderPeriod ? Qt::ArrowCursor : Qt::PointingHandCursor);
    m_value->setFont(currentTheme().font(TextRole::bodyLarge));
    valueLayout->addWidget(m_value, 1);
    const QString trimmed = field.value.trimmed();
    // A Quill delta is a JSON array, so brackets at both ends select the rich view. Only the
    // brackets are checked here, not the content between them.
    if (field.type == FieldType::notes && trimmed.startsWith(QLatin1Char('[')) &&
        trimmed.endsWith(QLatin1Char(']'))) {
        // Rich text reads as it was written; a link in it opens, a tap elsewhere copies.
        auto* rich = new RichTextReadView(field.value);
        rich->setObjectName(QStringLiteral("rowRichValue"));
        rich->setFont(currentTheme().font(TextRole::bodyLarge));
        rich->setCursor(Qt::PointingHandCursor);
        rich->setLinkOpener([this](const QUrl& url) {
            if (m_s.openUrl) {
                m_s.openUrl(url);
            } else {
                QDesktopServices::openUrl(url);
            }
        });
        connect(rich, &RichTextReadView::tapped, this, &DetailRow::copyValue);
        // The plain label is hidden rather than removed, since setMasked() and mouseReleaseEvent()
        // go on using it.
        m_value->hide();
        valueLayout->addWidget(rich, 1);
        m_rich = rich;
    }
    if (field.type == FieldType::password) {
        QFont mono(QStringLiteral("Monospace"));
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(currentTheme().font(TextRole::bodyLarge).pixelSize());
        m_value->setFont(mono);
        m_reveal = rowButton(QStringLiteral("visibility"), l10n.text(l10n::key::showDetails));
        m_reveal->setObjectName(QStringLiteral("revealButton"));
        connect(m_reveal, &QToolButton::clicked, this, [this] { setMasked(!m_masked); });
        valueLayout->addWidget(m_reveal);
    } else if (field.type == FieldType::text || field.type == FieldType::multiline ||
               field.type == FieldType::notes) {
        // The overload for fields is used, so a user name like "alice.dev" gets no button.
        // Password, date and reminder fields never reach this test.
        if (const auto type = launchableType(field)) {
            m_open = *type == LaunchType::email
                         ? rowButton(QStringLiteral("email"), l10n.text(l10n::key::sendEmail))
                         : rowButton(QStringLiteral("open_in_new"), l10n.text(l10n::key::openInBrowser));
            m_open->setObjectName(QStringLiteral("openButton"));
            connect(m_open, &QToolButton::clicked, this, [this] { openValue(); });
            valueLayout->addWidget(m_open);
        }
    }

    m_outer = new QBoxLayout(QBoxLayout::LeftToRight, this);
    // An unlabelled row gets 2 pixels above and below, a labelled one 8, or 9 if it holds a date,
    // a time or a reminder period.
    const int inset =
        hasLabel ? (isDateType(field.type) || field.type == FieldType::reminderPeriod ? 9 : 8) : 2;
    m_outer->setContentsMargins(0, inset, 0, inset);
    m_outer->setSpacing(0);
    m_outer->addWidget(m_labelBox);
    m_outer->addWidget(valueBox, 1);
    m_outer->setAlignment(m_labelBox, topAligned ? Qt::AlignTop : Qt::AlignVCenter);
    // Called for each type, not just passwords, because this is what first fills the value label.
    // It has to follow the creation of the reveal button, whose state it sets as well.
    setMasked(true);
    relayout();
}

// The one place that writes the value label, so text and reveal button cannot drift apart. Types
// other than password show the same text whatever the flag says.
void DetailRow::setMasked(bool masked)
{
    m_masked = masked;
    // Long runs are made breakable for display only; copyText() works from the stored value and
    // does not see this change.
    m_value->setText(breakableLongRuns(shownValue()));
    if (m_reveal) {
        setRevealState(m_reveal, masked);
    }
}

QString DetailRow::shownValue() const
{
    const QString& value = m_field.value;
    switch (m_field.type) {
    case FieldType::password:
        return m_masked ? QString::fromUtf8(kMask) : value;
    case FieldType::date:
    case FieldType::time:
    case FieldType::dateTime:
        // A value that is not ISO-8601 comes back unchanged and is shown raw.
        return readViewDateText(m_field.type, value, m_s.dateFormat, uiLanguage());
    case FieldType::reminderPeriod:
        return getReminderPeriodLabel(value, AppLocalizations::of(this));
    case FieldType::notes:
        // Notes in Quill format are flattened to plain text; other notes are shown exactly as
        // stored.
        return QuillUtils::isQuillFormat(value) ? QuillUtils::quillDeltaToPlainText(value).trimmed() : value;
    default:
        return value;
    }
}

// Gives what the clipboard receives. A password is copied in full even while it is masked, a date
// as it is displayed, and a Quill delta as its plain text rather than its JSON.
QString DetailRow::copyText() const
{
    if (isDateType(m_field.type)) {
        return shownValue();
    }
    return QuillUtils::isQuillFormat(m_field.value) ? QuillUtils::quillDeltaToPlainText(m_field.value)
                                                    : m_field.value;
}

// Reached by a click on the plain value and by a tap in the rich view. Without a clipboard service
// the click does nothing.
void DetailRow::copyValue()
{
    if (m_field.type == FieldType::reminderPeriod || !m_s.clipboard) {
        return;
    }
    const QString text = copyText();
    // The copy is a task held by m_tasks, and the notice below is shown without waiting for it to
    // complete.
    m_tasks.start(m_s.clipboard->copy(text), "copy field");
    const AppLocalizations l = AppLocalizations::of(this);
    if (isDateType(m_field.type)) {
        AppSnackBar::show(this, copyNotice(l, l.text(l10n::key::copied), m_s.clipboard));
        return;
    }
    // A row can exist without an item; the notice then uses a folder glyph and a neutral name.
    const QString icon = m_item ? getIconForItemType(m_item->itemType) : QStringLiteral("folder");
    const QString name = m_item ? m_item->displayName() : QStringLiteral("Item");
    // The notice repeats the copied text, except for a password, where the mask stands in even if
    // the row is revealed.
    auto* content = new ItemSnackbarContent(
        copyNotice(l, l.text(l10n::key::copiedToClipboardNotice), m_s.clipboard), icon, name, m_field.label,
        m_field.type == FieldType::password ? QString::fromUtf8(kMask) : text);
    AppSnackBar::showCustom(content, this, std::nullopt, 2000);
}

void DetailRow::openValue()
{
    const auto url = launchAddress(m_field.value);
    // The button appears for values that match a pattern, but strict URL parsing can still refuse
    // one, and then nothing opens.
    if (!url) {
        return;
    }
    // The supplied opener replaces the desktop's own one, the same rule as for links inside rich
    // text.
    if (m_s.openUrl) {
        m_s.openUrl(*url);
    } else {
        QDesktopServices::openUrl(*url);
    }
}

void DetailRow::mouseReleaseEvent(QMouseEvent* event)
{
    // The label's geometry is relative to the value box while the event is relative to the row, so
    // the point is mapped first. In a wide left-to-right row the box starts at 160, and a click at
    // x = 200 is tested as 40.
    if (event->button() == Qt::LeftButton &&
        m_value->geometry().contains(m_value->parentWidget()->mapFrom(this, event->pos()))) {
        copyValue();
    }
    QWidget::mouseReleaseEvent(event);
}

void DetailRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

// Rearranges label and value for the current width. From 600 pixels up they stand side by side;
// below that a written label moves above its value, while a glyph stays to the left.
void DetailRow::relayout()
{
    const bool wide = width() >= 600;
    const bool hasLabel = !m_field.label.trimmed().isEmpty();
    m_outer->setDirection(wide || !hasLabel ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    if (wide) {
        // Fixing the width sets minimum and maximum together, so the narrow branch has to release
        // both, or a row that was once wide would keep its 160 pixels.
        m_labelBox->setFixedWidth(160);
        m_labelBox->setMinimumHeight(40);
    } else {
        m_labelBox->setMinimumWidth(0);
        // A glyph may take at most 32 pixels here; a written label may take the full width of the
        // row.
        m_labelBox->setMaximumWidth(hasLabel ? QWIDGETSIZE_MAX : 32);
        m_labelBox->setMinimumHeight(0);
    }
}

TaskDetailRow::TaskDetailRow(const QString& fieldKey, const QString& value, const DetailRowServices& services,
                             QWidget* parent)
    : QWidget(parent), m_fieldKey(fieldKey)
{
    setObjectName(QStringLiteral("taskRow"));
    const OrderedJson task = taskObject(value);
    // Only a JSON boolean counts: the text "true" or the number 1 leaves the task open.
    auto isTrue = [&task](const char* name) {
        const auto it = task.find(name);
        return it != task.end() && it->is_boolean() && it->get<bool>();
    };
    // Either key marks the task as completed, even if the other one says false.
    m_completed = isTrue("done") || isTrue("isCompleted");
    // The untitled wording replaces a missing or non-text title; an empty string is kept as it is.
    const auto text = task.find("text");
    m_title = text != task.end() && text->is_string()
                  ? fromStd(text->get<std::string>())
                  : AppLocalizations::of(this).text(l10n::key::untitledTask);
    m_due = taskDueTime(value);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 12, 4, 16);
    row->setSpacing(8);
    // Stays empty when there is no toggle service, and the check box is then given no callback to
    // run.
    std::function<void(bool)> onChanged;
    if (services.toggleTask) {
        // Copied into the handler, because `services` is a reference that need not outlive the
        // constructor.
        const auto toggle = services.toggleTask;
        const QString key = fieldKey;
        onChanged = [this, toggle, key](bool checked) {
            // Updated before the callback runs, so isOverdue() already agrees with the box during
            // it.
            m_completed = checked;
            toggle(key, checked);
        };
    }
    m_box = new AppCheckbox(m_completed, onChanged, 18);
    m_box->setObjectName(QStringLiteral("taskCheckbox"));
    row->addWidget(m_box, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* title = new ThemedLabel(breakableLongRuns(m_title), TextRole::bodyLarge,
                                  m_completed ? ThemeColor([](const AppTheme& t) { return t.hintColor; })
                                              : ThemeColor{});
    title->setObjectName(QStringLiteral("taskTitle"));
    // A long task wraps: one line of it would widen the pane's every row past the pane.
    title->setWordWrap(true);
    if (m_completed) {
        QFont f = title->font();
        f.setStrikeOut(true);
        title->setFont(f);
    }
    column->addWidget(title);
    if (m_due) {
        // Evaluated once for this row, so that icon and date share one colour. A completed task is
        // not red, however old its date.
        const bool overdue = isOverdue();
        auto* dueRow = new QHBoxLayout;
        dueRow->setSpacing(4);
        auto* icon = new IconLabel(QStringLiteral("calendar_today"), 14);
        icon->setColor(overdue ? QColor(Qt::red) : currentTheme().hintColor);
        dueRow->addWidget(icon);
        auto* dueText = new ThemedLabel(FormatUtils::localizeDigits(DateFormatting::formatSkeleton(
                                            *m_due, QStringLiteral("yMMMd"), QStringLiteral("en_US"))),
                                        TextRole::bodySmall,
                                        overdue ? ThemeColor([](const AppTheme&) { return QColor(Qt::red); })
                                                : ThemeColor([](const AppTheme& t) { return t.hintColor; }));
        dueText->setObjectName(QStringLiteral("taskDue"));
        dueRow->addWidget(dueText);
        dueRow->addStretch(1);
        column->addLayout(dueRow);
    }
    row->addLayout(column, 1);
}

// The comparison is strict: a task due at this very instant is not overdue yet. A task without a
// due time never is.
bool TaskDetailRow::isOverdue() const
{
    return m_due && QDateTime::currentDateTime() > *m_due && !m_completed;
}

GenericItemDetail::GenericItemDetail(const QString& itemType, const std::optional<OrderedJson>& payload,
                                     std::optional<VaultItem> item, bool showTasks,
                                     const DetailRowServices& services, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("genericItemDetail"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // No payload leaves an empty widget with no rows counted.
    if (!payload) {
        return;
    }
    const AppLocalizations l10n = AppLocalizations::of(this);
    // Each field is a copy, because its label is replaced with the display label before a row is
    // built from it.
    for (VaultItemField field : detailFieldsOf(itemType, *payload)) {
        field.label = displayFieldLabel(field, l10n);
        if (field.value.isEmpty()) {
            continue;
        }
        // Hidden tasks are skipped without being counted, so m_rows holds the number of rows
        // really added.
        if (field.type == FieldType::task) {
            if (showTasks) {
                column->addWidget(new TaskDetailRow(field.key, field.value, services));
                ++m_rows;
            }
            continue;
        }
        if (field.type == FieldType::otp) {
            // One-time codes have a widget of their own. The item is passed on without being moved
            // from, since later rows need it as well.
            column->addWidget(
                new OtpDisplayWidget(field.value, item, field.label, false, false, services.clipboard));
        } else {
            column->addWidget(new DetailRow(field, item, services));
        }
        ++m_rows;
    }
}

UndecryptableItemNotice::UndecryptableItemNotice(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("undecryptableNotice"));
    const AppLocalizations l10n = AppLocalizations::of(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    // The text uses the counterpart of the errorContainer colour that paintEvent() fills in behind
    // it; change the two together to keep the notice readable.
    auto onColor = [](const AppTheme& t) { return t.scheme.onErrorContainer; };
    auto* icon = new IconLabel(QStringLiteral("lock"), 24);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.onErrorContainer; });
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* title =
        new ThemedLabel(l10n.text(l10n::key::itemUndecryptableTitle), TextRole::titleSmall, onColor, 600);
    title->setWordWrap(true);
    auto* message =
        new ThemedLabel(l10n.text(l10n::key::itemUndecryptableMessage), TextRole::bodyMedium, onColor);
    message->setWordWrap(true);
    column->addWidget(title);
    column->addWidget(message);
    row->addLayout(column, 1);
}

// Paints the rounded background itself. Colour and corner radius are read at each paint instead of
// being stored, so the next repaint picks up a changed theme.
void UndecryptableItemNotice::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(currentTheme().scheme.errorContainer);
    const double radius = currentAppearance().cornerRadius();
    p.drawRoundedRect(rect(), radius, radius);
}

} // namespace quorvan
