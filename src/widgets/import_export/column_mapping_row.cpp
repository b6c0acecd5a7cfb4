/*
 * Shows how one column of an import file is mapped, with a preview, an import box, move buttons, a
 * label field and a field type, and supplies smaller widgets such as a row navigator and an item
 * type field. A mapping row decides nothing itself: setInputs() gives it the full state, and it
 * either rebuilds its widgets, when shape() yields a new string, or refreshes them in place. User
 * changes leave through callbacks, and the owner answers with new inputs. The label field and the
 * import box are updated with their signals blocked, so an update from the owner does not pass for
 * a user's edit.
 */
#include "widgets/import_export/column_mapping_row.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/editor/item_type_picker_sheet.h"
#include "widgets/files/viewer_bars.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/app_dropdown.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QPainter>
#include <QStringListModel>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace k = l10n::key;

namespace {

QColor mutedColor(const AppTheme& t)
{
    return t.scheme.onSurfaceVariant;
}

QToolButton* compactArrow(const QString& icon, const QString& tip)
{
    QToolButton* button = iconToolButton(icon, tip, 18);
    setScaledFixedSize(button, 32, 32);
    return button;
}

// Decides which samples stay hidden: refresh() replaces their preview with bullets and leaves out
// their converted value. A further secret type has to be added here to get both.
bool secretType(FieldType type)
{
    return type == FieldType::password || type == FieldType::otp;
}

} // namespace

// ------------------------------------------------------------------ surface

ImportSurfaceBox::ImportSurfaceBox(Color fill, double radiusFactor, Color outline, Outline where,
                                   QWidget* parent)
    : QWidget(parent), m_fill(std::move(fill)), m_radiusFactor(radiusFactor), m_outline(std::move(outline)),
      m_where(where)
{
    // Fill and outline are rules that paintEvent() evaluates against the current theme, so a
    // repaint is enough to follow a theme change. An empty fill leaves the background as it is,
    // and an empty outline draws no line whatever m_where says.
    repaintOnThemeChange(this);
}

void ImportSurfaceBox::paintEvent(QPaintEvent*)
{
    const AppTheme& t = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = currentAppearance().cornerRadius() * m_radiusFactor;
    // The half-pixel inset keeps a 1-pixel pen, which is centred on its path, inside the widget:
    // at a width of 100 the outline runs from 0.5 to 99.5.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // For a top or bottom outline the pen stays off here; the single line is drawn after the fill
    // so that it lies on top of it.
    p.setPen(m_outline && m_where == Outline::all ? QPen(m_outline(t), 1) : QPen(Qt::NoPen));
    p.setBrush(m_fill ? QBrush(m_fill(t)) : QBrush(Qt::NoBrush));
    p.drawRoundedRect(area, radius, radius);
    if (m_outline && (m_where == Outline::top || m_where == Outline::bottom)) {
        p.setPen(QPen(m_outline(t), 1));
        // Half a pixel from the edge centres the line on the first or last pixel row; at a height
        // of 40 the bottom line lies at 39.5.
        const double y = m_where == Outline::top ? 0.5 : height() - 0.5;
        p.drawLine(QPointF(0, y), QPointF(width(), y));
    }
}

// ------------------------------------------------------------------ preview tile

FieldPreviewTile::FieldPreviewTile(QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    m_label = new ElidedLine(QString(), TextRole::bodySmall, mutedColor, 600);
    m_label->setObjectName(QStringLiteral("csvPreviewLabel"));
    column->addWidget(m_label);
    m_value = new ThemedLabel(QString(), TextRole::bodyMedium);
    m_value->setObjectName(QStringLiteral("csvPreviewValue"));
    m_value->setWordWrap(true);
    // Caps the wrapped value at two lines with a little room to spare: a line spacing of 16 gives
    // 36. Longer text is cut off there.
    m_value->setMaximumHeight(m_value->fontMetrics().lineSpacing() * 2 + 4);
    column->addWidget(m_value);
}

void FieldPreviewTile::set(const QString& label, const QString& value, bool obscured)
{
    m_label->setText(label);
    // The tooltip carries the whole label, for which the line itself may not have the room.
    m_label->setToolTip(plainToolTip(label));
    const QString trimmed = value.trimmed();
    if (obscured && !trimmed.isEmpty()) {
        // The number of bullets is fixed, so the preview does not give away the length: a value of
        // 3 characters and one of 30 look the same. A blank value is not obscured, which lets the
        // user see that this record has nothing in the column.
        m_value->setText(QString(8, QChar(0x2022)));
    } else {
        m_value->setText(trimmed);
    }
    // One line of height stays reserved even for an empty value, so the tile does not shrink
    // between records.
    m_value->setMinimumHeight(m_value->fontMetrics().lineSpacing());
}

// Returns the text as displayed, so an obscured value comes back as bullets.
QString FieldPreviewTile::shownValue() const
{
    return m_value->text();
}

// ------------------------------------------------------------------ label field

LabelCombobox::LabelCombobox(const QString& value, const QStringList& suggestions,
                             std::function<void(const QString&)> onChanged, const QString& hint,
                             QWidget* parent)
    : QLineEdit(value, parent), m_value(value), m_suggestions(suggestions), m_onChanged(std::move(onChanged))
{
    setPlaceholderText(hint);
    m_model = new QStringListModel(suggestions, this);
    m_completer = new QCompleter(m_model, this);
    m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    // The typed text may stand anywhere in a suggestion. listedSuggestions() applies the same rule
    // by hand, so the two have to be changed together.
    m_completer->setFilterMode(Qt::MatchContains);
    m_completer->setCompletionMode(QCompleter::PopupCompletion);
    m_completer->setMaxVisibleItems(6);
    // The completer is attached with setWidget() and not with QLineEdit::setCompleter(), so the
    // line edit does not drive it. The list opens where complete() is called here, which allows
    // openMenu() to offer everything regardless of the text.
    m_completer->setWidget(this);
    connect(m_completer, qOverload<const QString&>(&QCompleter::activated), this,
            [this](const QString& text) {
                // setText() does not emit textEdited, so a picked suggestion has to be reported
                // from here. m_value is left alone: it holds what the owner last set and changes
                // when setValue() is called.
                setText(text);
                if (text != m_value && m_onChanged) {
                    m_onChanged(text);
                }
            });
    QAction* arrow =
        addAction(materialIcon(QStringLiteral("arrow_drop_down"), mutedColor), QLineEdit::TrailingPosition);
    connect(arrow, &QAction::triggered, this, &LabelCombobox::openMenu);
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (text != m_value && m_onChanged) {
            m_onChanged(text);
        }
        // The list stays closed for an empty field and for text that has been typed back to what
        // it was when the field got the focus.
        if (!text.isEmpty() && text != m_textAtFocus) {
            m_completer->setCompletionPrefix(text);
            m_completer->complete();
        }
    });
}

void LabelCombobox::setValue(const QString& value)
{
    // Taken over even when the text already matches. After a user's edit the field shows the new
    // text, and m_value, against which the next edit is compared, still has to catch up.
    m_value = value;
    // Text that is already there is not set again, since setText() would move the cursor to the
    // end while the user is typing in the middle.
    if (value != text()) {
        const QSignalBlocker blocker(this);
        setText(value);
        setCursorPosition(int(value.size()));
        // The new text counts as not yet edited, so listedSuggestions() returns the full list for
        // it.
        m_textAtFocus = value;
    }
}

void LabelCombobox::setSuggestions(const QStringList& suggestions)
{
    // Setting the list resets the model, which would disturb an open popup, so an equal list is
    // ignored.
    if (suggestions != m_suggestions) {
        m_suggestions = suggestions;
        m_model->setStringList(suggestions);
    }
}

// Tells what the popup offers: everything while the text is empty or not edited since the focus
// came or the menu was opened, otherwise the suggestions that contain the text in either case.
// With Email and Name as suggestions, typing "ma" leaves Email.
QStringList LabelCombobox::listedSuggestions() const
{
    if (text().isEmpty() || text() == m_textAtFocus) {
        return m_suggestions;
    }
    QStringList out;
    for (const QString& s : m_suggestions) {
        if (s.contains(text(), Qt::CaseInsensitive)) {
            out << s;
        }
    }
    return out;
}

void LabelCombobox::openMenu()
{
    setFocus();
    // focusInEvent() records the text as well, but it does not run when the field already has the
    // focus, so text edited since then is recorded here.
    m_textAtFocus = text();
    // An empty prefix matches every suggestion, so the arrow shows the full list even when the
    // field holds text.
    m_completer->setCompletionPrefix(QString());
    m_completer->complete();
}

void LabelCombobox::closeMenu()
{
    m_completer->popup()->hide();
}

bool LabelCombobox::menuShown() const
{
    return m_completer->popup()->isVisible();
}

void LabelCombobox::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    m_textAtFocus = text();
}

// ------------------------------------------------------------------ row navigator

RowNavigator::RowNavigator(std::function<void(int)> onSubmit, std::function<void()> onPrevious,
                           std::function<void()> onNext, const QString& caption, const QString& previousTip,
                           const QString& nextTip, QWidget* parent)
    : QWidget(parent), m_onSubmit(std::move(onSubmit))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    if (!caption.isEmpty()) {
        column->addWidget(new ThemedLabel(caption, TextRole::bodySmall, mutedColor));
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    m_previous = compactArrow(QStringLiteral("chevron_left"), previousTip);
    m_previous->setObjectName(QStringLiteral("csvPreviousRow"));
    // The callbacks for the arrows live on in these click lambdas; m_onSubmit is a member because
    // submit() is reached from the event filter.
    connect(m_previous, &QToolButton::clicked, this, [onPrevious] {
        if (onPrevious) {
            onPrevious();
        }
    });
    row->addWidget(m_previous);
    row->addSpacing(4);
    m_field = new QLineEdit;
    m_field->setObjectName(QStringLiteral("csvPreviewRowField"));
    m_field->setAlignment(Qt::AlignCenter);
    // The upper bound fits an int, so parsing an accepted number cannot overflow. The validator
    // knows nothing of the row count: 0 and numbers past the last row reach m_onSubmit, which has
    // to cope with them.
    m_field->setValidator(new QIntValidator(0, 99999999, m_field));
    setScaledFixedWidth(m_field, 64);
    // QLineEdit does not emit returnPressed or editingFinished while its validator rejects the
    // text, so keys and focus changes are watched directly.
    m_field->installEventFilter(this);
    row->addWidget(m_field);
    row->addSpacing(6);
    m_after = new ThemedLabel(QString(), TextRole::bodySmall, mutedColor);
    m_after->setObjectName(QStringLiteral("csvPreviewRowOf"));
    row->addWidget(m_after);
    row->addSpacing(4);
    m_next = compactArrow(QStringLiteral("chevron_right"), nextTip);
    m_next->setObjectName(QStringLiteral("csvNextRow"));
    connect(m_next, &QToolButton::clicked, this, [onNext] {
        if (onNext) {
            onNext();
        }
    });
    row->addWidget(m_next);
    column->addLayout(row);
}

void RowNavigator::set(int current, int count, bool canPrevious, bool canNext, const QString& after)
{
    // An empty field counts as changed, so the first call fills it even if the current row equals
    // the initial m_current.
    const bool changedCurrent = current != m_current || m_field->text().isEmpty();
    m_current = current;
    if (changedCurrent && !m_field->hasFocus()) {
        m_field->setText(QString::number(current));
    }
    // With no rows at all, the field and both arrows are disabled, whatever canPrevious and
    // canNext say.
    m_field->setEnabled(count > 0);
    m_previous->setEnabled(count > 0 && canPrevious);
    m_next->setEnabled(count > 0 && canNext);
    m_after->setText(after);
}

void RowNavigator::submit()
{
    bool ok = false;
    // The text has to be read before the next line overwrites it with m_current. Blank text fails
    // to parse, so with 3 as the current row the field shows 3 again and nothing is reported.
    const int value = m_field->text().trimmed().toInt(&ok);
    m_field->setText(QString::number(m_current));
    if (ok && m_onSubmit) {
        m_onSubmit(value);
    }
}

bool RowNavigator::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_field) {
        if (event->type() == QEvent::FocusIn) {
            // Queued because the line edit handles the focus, and the mouse press that may have
            // brought it, after this filter has run; the press would clear a selection made right
            // away.
            QMetaObject::invokeMethod(m_field, &QLineEdit::selectAll, Qt::QueuedConnection);
        } else if (event->type() == QEvent::FocusOut) {
            submit();
        } else if (event->type() == QEvent::KeyPress) {
            // Enter submits whatever the field holds; text the validator would not accept
            // (blank) puts the current row back.
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                submit();
                // Swallows the key, so Enter does not also trigger the default button of a
                // surrounding dialog.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ------------------------------------------------------------------ item type field

ItemTypeDropdown::ItemTypeDropdown(const QString& value, std::function<void(const QString&)> onChanged,
                                   const QString& caption, QWidget* parent)
    : QWidget(parent), m_value(value), m_onChanged(std::move(onChanged))
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // pick is a function object held by the widget; open() awaits whatever it contains, and the
    // picker sheet is its starting value.
    pick = [](const QWidget* context) { return ItemTypePickerSheet::pick(context); };
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    if (!caption.isEmpty()) {
        column->addWidget(new ThemedLabel(caption, TextRole::bodySmall, mutedColor));
    }
    // The focus belongs to the outer widget and not to the box. The outline rule asks for it while
    // painting, so restyle(), which the focus handlers call, only has to request a repaint of the
    // box.
    m_box = new ImportSurfaceBox(
        {}, 1.0,
        [this](const AppTheme& t) {
            return hasFocus() ? t.scheme.primary : AppDropdown::restingBorderColor(t);
        },
        ImportSurfaceBox::Outline::all);
    m_box->setObjectName(QStringLiteral("itemTypeDropdownBox"));
    auto* row = new QHBoxLayout(m_box);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    m_icon = new IconLabel(getIconForItemType(value), 18);
    row->addWidget(m_icon);
    m_name = new ThemedLabel(QString(), TextRole::bodyMedium);
    m_name->setObjectName(QStringLiteral("itemTypeDropdownName"));
    row->addWidget(m_name, 1);
    auto* arrow = new IconLabel(QStringLiteral("arrow_drop_down"), 20);
    arrow->setColorRule([](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    row->addWidget(arrow);
    column->addWidget(m_box);
    // Fills the icon and the name the same way as a later change does. It touches m_icon, m_name
    // and m_box, so it has to come after all three are made.
    setValue(value);
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &ItemTypeDropdown::restyle);
}

// Shows a value without reporting it; m_onChanged is called from open() alone, after a choice by
// the user.
void ItemTypeDropdown::setValue(const QString& value)
{
    m_value = value;
    m_icon->setGlyph(getIconForItemType(value));
    m_name->setText(getItemTypeDisplayName(value, AppLocalizations::of(this)));
    restyle();
}

void ItemTypeDropdown::restyle()
{
    m_icon->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    m_box->update();
}

void ItemTypeDropdown::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
    setFocus();
    m_tasks.start(open(), "choosing the item type");
}

void ItemTypeDropdown::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        m_tasks.start(open(), "choosing the item type");
        // Leaving without the base call keeps the event accepted, so the key does not travel on to
        // the parent widget.
        return;
    }
    QWidget::keyPressEvent(event);
}

void ItemTypeDropdown::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    restyle();
}

void ItemTypeDropdown::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    restyle();
}

QCoro::Task<void> ItemTypeDropdown::open()
{
    const auto alive = m_tasks.guard();
    // The field may be destroyed while the picker is open, so alive is tested before any member is
    // touched. An empty result means no choice and changes nothing. The chosen type is reported
    // but not shown here; the owner shows it through setValue().
    const std::optional<QString> chosen = co_await pick(this);
    if (alive && chosen && m_onChanged) {
        m_onChanged(*chosen);
    }
}

// ------------------------------------------------------------------ row

ColumnMappingRow::ColumnMappingRow(bool wide, Actions actions, QWidget* parent)
    : QWidget(parent), m_wide(wide), m_actions(std::move(actions))
{
    // The layout stays empty until setInputs() brings the first shape. Whether the row is wide or
    // narrow is settled here for its whole life.
    m_column = new QVBoxLayout(this);
    repaintOnThemeChange(this);
}

void ColumnMappingRow::paintEvent(QPaintEvent*)
{
    // Read from m_in while painting; refresh() asks for a repaint, so a changed stripe needs no
    // rebuild.
    if (m_in.striped) {
        QColor tint = currentTheme().scheme.surfaceContainerHigh;
        tint.setAlphaF(0.4);
        QPainter(this).fillRect(rect(), tint);
    }
}

// The order given here is the order of the entries in the field type drop-down.
QList<FieldType> ColumnMappingRow::offeredFieldTypes()
{
    return {FieldType::text,     FieldType::multiline, FieldType::notes, FieldType::date, FieldType::time,
            FieldType::dateTime, FieldType::password,  FieldType::task,  FieldType::otp};
}

// Places up to five cells by position, so that rows stacked above each other line up like a table.
// At an unscaled width of 888 the two fixed cells take 184 and the four dividers 4; the remaining
// 700 is shared 4 to 3 to 3, as 280, 210 and 210. A null cell stays empty but keeps its place and
// its divider.
QWidget* ColumnMappingRow::gridRow(const QList<QWidget*>& cells)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Each position has either a stretch or a fixed width, with 0 in the other array. Both arrays
    // must have as many entries as the loop's bound of five.
    const int stretch[] = {4, 0, 0, 3, 3};
    const int fixed[] = {0, 96, 88, 0, 0};
    for (int i = 0; i < 5 && i < cells.size(); ++i) {
        if (i > 0) {
            auto* line = new QWidget;
            line->setFixedWidth(1);
            styleWithTheme(line, [](const AppTheme& t) {
                QColor c = t.scheme.outlineVariant;
                c.setAlphaF(0.5);
                return QStringLiteral("background:%1;").arg(c.name(QColor::HexArgb));
            });
            layout->addWidget(line);
        }
        auto* cell = new QWidget;
        auto* cellLayout = new QHBoxLayout(cell);
        cellLayout->setContentsMargins(stretch[i] > 0 ? 12 : 0, 0, stretch[i] > 0 ? 12 : 0, 0);
        if (cells[i] != nullptr) {
            cellLayout->addWidget(cells[i], stretch[i] > 0 ? 1 : 0,
                                  stretch[i] > 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
        }
        if (fixed[i] > 0) {
            setScaledFixedWidth(cell, fixed[i]);
        }
        // Ignored makes the layout disregard the size hint of the content. Without it a long text
        // would widen its own cell and the columns would no longer line up from row to row. The
        // fixed cells are set back to Fixed once they have been added.
        cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        layout->addWidget(cell, stretch[i]);
        if (fixed[i] > 0) {
            cell->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        }
    }
    return row;
}

// Names the set of widgets the row needs: five flags as 0 or 1, then the title. An imported and
// expanded column called Email without a role gives "00110Email". Whatever refresh() cannot change
// in place has to be part of this string. The title is inserted last, so a "%1" inside a column
// name is not taken for a place marker.
QString ColumnMappingRow::shape() const
{
    return QStringLiteral("%1%2%3%4%5%6")
        .arg(m_in.setsItemName)
        .arg(m_in.setsItemType)
        .arg(m_in.imported)
        .arg(m_in.expanded)
        .arg(m_in.forcedPassword)
        .arg(m_in.title);
}

void ColumnMappingRow::setInputs(const Inputs& inputs)
{
    // Stored before the comparison, because shape(), rebuild() and refresh() all read m_in.
    m_in = inputs;
    // The label text is not part of the shape, so typing in the label field leads to a refresh
    // that leaves the field in place. A rebuild on each keystroke would take away the very field
    // being edited, along with its focus.
    if (shape() != m_shape) {
        m_shape = shape();
        rebuild();
    } else {
        refresh();
    }
}

void ColumnMappingRow::refresh()
{
    const AppLocalizations l = AppLocalizations::of(this);
    update();
    // The file's own column name leads, so that rows whose fields were guessed alike stay apart;
    // the field it becomes follows when that reads otherwise.
    QString shownLabel = m_in.label.trimmed().isEmpty() ? m_in.title : m_in.label;
    // The two are compared trimmed and without regard to case: the title "email" with the label
    // "Email" shows the label alone, while the title "Mail 1" with the label "Email" shows both
    // with an arrow between them. A blank title leaves just the label.
    if (!m_in.title.trimmed().isEmpty() &&
        shownLabel.trimmed().compare(m_in.title.trimmed(), Qt::CaseInsensitive) != 0) {
        // In a right-to-left layout the arrow points left, so it still leads from the title to the
        // field.
        const QChar arrow = layoutDirection() == Qt::RightToLeft ? QChar(0x2190) : QChar(0x2192);
        shownLabel = m_in.title.trimmed() + QLatin1Char(' ') + arrow + QLatin1Char(' ') + shownLabel;
    }
    // A column that is not imported gets an empty preview below, so there is nothing to obscure.
    const bool obscured = m_in.imported && secretType(m_in.fieldType);
    if (m_preview) {
        m_preview->set(shownLabel, m_in.imported ? m_in.sample : QString(), obscured);
    }
    // Secret types are left out here because the converted sample would show in clear what the
    // preview has just obscured.
    const bool showConverted = m_in.imported && m_in.convertedSample && !m_in.convertedSample->isEmpty() &&
                               !secretType(m_in.fieldType);
    if (m_convertedLine) {
        m_convertedLine->setVisible(showConverted);
        m_converted->setText(showConverted ? *m_in.convertedSample : QString());
        m_convertedLine->setAccessibleName(
            showConverted ? l.format(k::csvConvertedValue, *m_in.convertedSample) : QString());
    }
    if (m_import) {
        // Blocked so that setting the box from the inputs does not report a change back to the
        // owner.
        const QSignalBlocker blocker(m_import);
        m_import->setChecked(m_in.imported);
    }
    // reorderControl() makes the two buttons together, so testing one covers both.
    if (m_up) {
        m_up->setEnabled(m_in.canMoveUp);
        m_down->setEnabled(m_in.canMoveDown);
    }
    if (m_label) {
        m_label->setSuggestions(m_in.labelSuggestions);
        m_label->setValue(m_in.label);
    }
    if (m_type) {
        m_type->setValue(toString(m_in.fieldType));
        m_type->combo()->setEnabled(!m_in.forcedPassword && m_in.imported);
    }
}

// Makes the widgets with empty texts. refresh(), which rebuild() calls last, fills them in and
// decides whether the converted line is visible.
QWidget* ColumnMappingRow::preview()
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_preview = new FieldPreviewTile;
    column->addWidget(m_preview);
    m_convertedLine = new QWidget;
    m_convertedLine->setObjectName(QStringLiteral("csvConvertedLine"));
    auto* line = new QHBoxLayout(m_convertedLine);
    line->setContentsMargins(0, 2, 0, 4);
    line->setSpacing(4);
    auto* arrow = new IconLabel(QStringLiteral("arrow_forward"), 12);
    arrow->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
    line->addWidget(arrow);
    m_converted =
        new ThemedLabel(QString(), TextRole::bodySmall, [](const AppTheme& t) { return t.primaryText; });
    m_converted->setObjectName(QStringLiteral("csvConvertedSample"));
    line->addWidget(m_converted, 1);
    column->addWidget(m_convertedLine);
    if (!hasNoControls()) {
        box->setCursor(Qt::PointingHandCursor);
    }
    return box;
}

QWidget* ColumnMappingRow::importControl()
{
    // A column that gives the item's name or type gets an empty callback, so its box cannot report
    // a change.
    const bool locked = m_in.setsItemName || m_in.setsItemType;
    m_import = new AppCheckbox(
        m_in.imported, locked ? std::function<void(bool)>() : [this](bool value) {
            if (m_actions.onImportedChanged) {
                m_actions.onImportedChanged(value);
            }
        });
    m_import->setObjectName(QStringLiteral("csvImportBox"));
    return m_import;
}

// Returns null when the row has no controls; gridRow() keeps an empty cell for that, and the
// narrow layout leaves the buttons out. Whether each arrow is enabled is set later, by refresh().
QWidget* ColumnMappingRow::reorderControl()
{
    if (hasNoControls()) {
        return nullptr;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_up = compactArrow(QStringLiteral("arrow_upward"), l.text(k::moveUp));
    m_up->setObjectName(QStringLiteral("csvMoveUp"));
    connect(m_up, &QToolButton::clicked, this, [this] {
        if (m_actions.onMoveUp) {
            m_actions.onMoveUp();
        }
    });
    m_down = compactArrow(QStringLiteral("arrow_downward"), l.text(k::moveDown));
    m_down->setObjectName(QStringLiteral("csvMoveDown"));
    connect(m_down, &QToolButton::clicked, this, [this] {
        if (m_actions.onMoveDown) {
            m_actions.onMoveDown();
        }
    });
    row->addWidget(m_up);
    row->addWidget(m_down);
    return box;
}

// Meant for a column that sets the item's name or its type. If both flags are set, the name
// decides the icon and the text alike.
QWidget* ColumnMappingRow::roleBadge()
{
    const AppLocalizations l = AppLocalizations::of(this);
    auto* chip = new ImportSurfaceBox([](const AppTheme& t) { return t.scheme.secondaryContainer; });
    chip->setObjectName(QStringLiteral("csvRoleBadge"));
    auto* row = new QHBoxLayout(chip);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(6);
    auto* icon = new IconLabel(m_in.setsItemName ? QStringLiteral("label") : QStringLiteral("category"), 14);
    icon->setColorRule([](const AppTheme& t) { return t.scheme.onSecondaryContainer; });
    row->addWidget(icon);
    auto* text =
        new ThemedLabel(l.text(m_in.setsItemName ? k::csvSetsItemName : k::csvSetsItemType),
                        TextRole::bodySmall, [](const AppTheme& t) { return t.scheme.onSecondaryContainer; });
    text->setObjectName(QStringLiteral("csvRoleBadgeText"));
    row->addWidget(text, 1);
    // Maximum holds the chip to the width of its content, so it does not stretch across the cell.
    chip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return chip;
}

// Returns the bare field for the wide grid, or a box with a caption above it for the narrow
// layout. m_label points to the field in both cases, so refresh() need not tell them apart.
QWidget* ColumnMappingRow::labelControl(bool captioned)
{
    const AppLocalizations l = AppLocalizations::of(this);
    m_label = new LabelCombobox(
        m_in.label, m_in.labelSuggestions,
        [this](const QString& text) {
            if (m_actions.onLabelChanged) {
                m_actions.onLabelChanged(text);
            }
        },
        l.text(k::csvLabelHint));
    // The title is part of the object name, so a new title calls for a new field; shape() includes
    // the title and thereby forces the rebuild.
    m_label->setObjectName(QStringLiteral("csv-label-") + m_in.title);
    if (!captioned) {
        return m_label;
    }
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(new ThemedLabel(l.text(k::csvLabel), TextRole::bodySmall, mutedColor));
    column->addWidget(m_label);
    return box;
}

QWidget* ColumnMappingRow::fieldTypeControl(bool captioned)
{
    const AppLocalizations l = AppLocalizations::of(this);
    QList<AppDropdownItem> entries;
    for (const FieldType type : offeredFieldTypes()) {
        // The string form of the type is the entry's value and comes back through the callback,
        // where fieldTypeFromString() turns it into a FieldType again. The display name depends on
        // the language and is there to be read, not parsed.
        entries.append({toString(type), getFieldTypeDisplayName(type, l), QString()});
    }
    m_type = new AppDropdown(
        toString(m_in.fieldType), entries,
        [this](const QVariant& value) {
            if (m_actions.onFieldTypeChanged) {
                m_actions.onFieldTypeChanged(fieldTypeFromString(value.toString()));
            }
        },
        captioned ? l.text(k::fieldType) : QString());
    m_type->setObjectName(QStringLiteral("csvFieldType"));
    m_type->combo()->setEnabled(!m_in.forcedPassword && m_in.imported);
    return m_type;
}

// Clears the layout and makes the controls for the present shape in the wide or the narrow form.
// In both, a column with a role shows its badge where others have the label field, and a column
// that is not imported gets no label field.
void ColumnMappingRow::rebuild()
{
    clearLayout(m_column);
    const bool role = m_in.setsItemName || m_in.setsItemType;
    if (m_wide) {
        m_column->setContentsMargins(0, 10, 0, 10);
        QWidget* labelCell = role ? roleBadge() : (m_in.imported ? labelControl(false) : nullptr);
        // The order of the cells has to match the width arrays in gridRow(): the import box and
        // the arrows belong in the two fixed columns.
        m_column->addWidget(gridRow({preview(), importControl(), reorderControl(), labelCell,
                                     hasNoControls() ? nullptr : fieldTypeControl(false)}));
    } else {
        m_column->setContentsMargins(12, 10, 12, 10);
        m_column->setSpacing(0);
        auto* firstLine = new QWidget;
        auto* first = new QHBoxLayout(firstLine);
        first->setSpacing(8);
        first->setContentsMargins(0, 0, 0, 0);
        QWidget* box = importControl();
        first->addWidget(box, 0, Qt::AlignTop);
        QWidget* shown = preview();
        // eventFilter() recognises the clickable area by this name, so the two places must be
        // changed together.
        shown->setObjectName(QStringLiteral("csvPreviewArea"));
        if (!hasNoControls()) {
            shown->installEventFilter(this);
        }
        first->addWidget(shown, 1);
        if (QWidget* order = reorderControl()) {
            first->addWidget(order, 0, Qt::AlignTop);
        }
        if (!hasNoControls()) {
            // The icon is chosen once, when the button is made. That is enough because expanded is
            // part of shape(), so toggling builds a new button.
            QToolButton* toggle = iconToolButton(
                m_in.expanded ? QStringLiteral("expand_less") : QStringLiteral("expand_more"), QString(), 20);
            toggle->setObjectName(QStringLiteral("csvToggleDetails"));
            connect(toggle, &QToolButton::clicked, this, [this] {
                if (m_actions.onToggleExpanded) {
                    m_actions.onToggleExpanded();
                }
            });
            first->addWidget(toggle, 0, Qt::AlignTop);
        }
        m_column->addWidget(firstLine);
        if (role) {
            m_column->addSpacing(8);
            m_column->addWidget(roleBadge(), 0, Qt::AlignLeft);
        } else if (m_in.expanded && m_in.imported) {
            // The details need both flags: a column that is expanded but not imported shows no
            // controls below its first line.
            m_column->addSpacing(12);
            m_column->addWidget(labelControl(true));
            m_column->addSpacing(12);
            m_column->addWidget(fieldTypeControl(true));
        }
    }
    // The new widgets still lack the preview texts, the converted line and the state of the
    // arrows; refresh() supplies them from m_in.
    refresh();
}

bool ColumnMappingRow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease &&
        watched->objectName() == QLatin1String("csvPreviewArea") && !hasNoControls() &&
        m_actions.onToggleExpanded) {
        // The toggle can lead straight to setInputs() and a rebuild that replaces the watched
        // widget, so nothing touches it after the callback and the event goes no further.
        m_actions.onToggleExpanded();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace quorvan
