/*
 * Supplies the building blocks of settings forms: a dialog that picks one entry from a list, a
 * card that sets a heading beside or above its content, a whole-number field with step buttons,
 * and a dialog that edits a short title. Both dialogs end through closeRoute, with an index or a
 * string when the user chooses and with no value when they back out, and their static show
 * coroutines turn that into an optional. The number field passes clamped input to its callback and
 * adopts a new value when setValue is called. Painted parts read the current theme on each paint,
 * so a repaint is enough to recolour them.
 */
#include "widgets/settings/settings_form_parts.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QEnterEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvan {

namespace {

// Opens its own painter on the view, so it must be called from that widget's paintEvent and with
// no other painter active on it.
void paintRounded(QWidget* view, const QColor& color, double radius)
{
    QPainter p(view);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(view->rect()), radius, radius);
}

// The header band's title with a close button that ends the dialog without a result.
QWidget* headerTitle(QWidget* owner, const QString& title, const char* closeName)
{
    const QColor onBand = currentTheme().scheme.onPrimary;
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new ElidedLine(
        title, TextRole::bodyLarge, [](const AppTheme& t) { return t.scheme.onPrimary; }, 700);
    label->setObjectName(QStringLiteral("settingsDialogTitle"));
    // Ignored lets the row shrink the title below its text width, so a long title is elided
    // instead of pushing the close button out.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // A title that happens to contain markup is shown literally.
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label, 1);
    auto* close = new QToolButton;
    close->setObjectName(QString::fromLatin1(closeName));
    close->setAutoRaise(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setIcon(materialIcon(QStringLiteral("close"), onBand));
    const QString tip = AppLocalizations::of(owner).text(l10n::key::close);
    close->setToolTip(plainToolTip(tip));
    close->setAccessibleName(tip);
    // The owner is also the connection's context object, so the lambda cannot run once the owner
    // is destroyed.
    QObject::connect(close, &QToolButton::clicked, owner, [owner] { closeRoute(owner); });
    layout->addWidget(close);
    return row;
}

} // namespace

// ---------------------------------------------------------------- SettingsDialogOption

SettingsDialogOption::SettingsDialogOption(const QString& label, bool selected, QWidget* parent)
    : QAbstractButton(parent), m_selected(selected)
{
    setObjectName(QStringLiteral("settingsDialogOption"));
    setText(label);
    setCursor(Qt::PointingHandCursor);
    // The selected mark is fixed at construction; a click only emits clicked and does not toggle
    // anything here.
    setCheckable(false);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
}

// Shared by sizeHint and paintEvent, so the width reserved for a selected row is measured in the
// same bold font it is drawn in.
QFont SettingsDialogOption::labelFont() const
{
    QFont f = currentTheme().font(TextRole::bodyMedium);
    if (m_selected) {
        f.setWeight(QFont::Bold);
    }
    return f;
}

QSize SettingsDialogOption::sizeHint() const
{
    const QFontMetrics metrics(labelFont());
    // The extra 48 and 24 are the 24 and 12 pixel margins on both sides that paintEvent cuts off
    // again. A label 100 wide and 20 high gives 148 by 44.
    return {metrics.horizontalAdvance(text()) + 48, metrics.height() + 24};
}

void SettingsDialogOption::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = currentTheme();
    QPainter p(this);
    // Keyboard focus gets the same tint as the mouse, so a row reached with Tab is visible.
    if (m_hover || hasFocus()) {
        QColor hover = theme.scheme.primary;
        hover.setAlphaF(0.08);
        p.fillRect(rect(), hover);
    }
    // The font must be set before p.fontMetrics() is used below, or the elision would measure the
    // text in the wrong font.
    p.setFont(labelFont());
    p.setPen(m_selected ? theme.primaryText : theme.scheme.onSurface);
    const QRect area = rect().adjusted(24, 12, -24, -12);
    p.drawText(area, Qt::AlignVCenter | Qt::AlignLeading | Qt::TextSingleLine,
               elidedInOwnDirection(p.fontMetrics(), text(), area.width(), p.layoutDirection()));
}

void SettingsDialogOption::enterEvent(QEnterEvent* event)
{
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SettingsDialogOption::leaveEvent(QEvent* event)
{
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ---------------------------------------------------------------- SettingsDialog

SettingsDialog::SettingsDialog(const QString& title, const QList<Choice>& choices, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsDialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The header has to stay the first item of the column: sizeHint finds it with itemAt(0).
    auto* header = new DialogHeader(headerTitle(this, title, "settingsDialogClose"));
    // Uses the same radius as paintEvent, so the band's top corners match the body behind it.
    header->setTopRadius(HeaderDialog::shape(currentAppearance()));
    column->addWidget(header);

    m_list = new QWidget;
    auto* rows = new QVBoxLayout(m_list);
    rows->setContentsMargins(0, 8, 0, 8);
    rows->setSpacing(0);
    for (int i = 0; i < choices.size(); ++i) {
        auto* option = new SettingsDialogOption(choices[i].label, choices[i].selected);
        // The row's position in choices is the result, sent as an int because show accepts no
        // other type.
        connect(option, &QAbstractButton::clicked, this, [this, i] { closeRoute(this, i); });
        rows->addWidget(option);
        m_options << option;
    }
    auto* scroll = transparentScrollArea(m_list);
    scroll->setObjectName(QStringLiteral("settingsDialogList"));
    scroll->setWidgetResizable(true);
    // Rows follow the viewport's width and elide long labels, so there is no sideways scrolling.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(scroll, 1);
}

QSize SettingsDialog::sizeHint() const
{
    const QWidget* host = window();
    const int maxHeight = host ? int(host->height() * 0.8) : 600;
    // Measures the list itself, not the scroll area around it, so a short list gets a dialog just
    // tall enough and a long one scrolls at the height limit.
    const QSize list = m_list->sizeHint();
    const QLayoutItem* header = layout()->itemAt(0);
    // The title's label gives way in its row, so its own width is added: a long title widens the
    // dialog up to its limit before it is cut.
    const auto* title = findChild<QLabel*>(QStringLiteral("settingsDialogTitle"));
    const int titled = header->sizeHint().width() + (title ? title->sizeHint().width() : 0);
    // The width is the wider of list and title, held between 280 and 400: list 320 and title row
    // 350 give 350, while a title row of 520 gives 400.
    return {std::min(400, std::max({280, list.width(), titled})),
            std::min(maxHeight, header->sizeHint().height() + list.height() + 2)};
}

void SettingsDialog::paintEvent(QPaintEvent*)
{
    paintRounded(this, HeaderDialog::bodyColor(), HeaderDialog::shape(currentAppearance()));
}

QCoro::Task<std::optional<int>> SettingsDialog::show(const QWidget* context, const QString& title,
                                                     const QList<Choice>& choices)
{
    auto* dialog = new SettingsDialog(title, choices);
    auto* route = new DialogRoute(dialog);
    if (context && context->window()) {
        // Repeats the limits of sizeHint but never goes below 200 high: a window 900 high allows
        // 720, one 200 high allows 200 instead of 160.
        route->setMaximumContentSize(QSize(400, std::max(200, int(context->window()->height() * 0.8))));
    }
    Navigator* navigator = Navigator::of(context);
    if (!navigator) {
        // No navigator took the route over, so it is still owned here and must be freed.
        delete route;
        co_return std::nullopt;
    }
    // After this suspension only the result is read; the context and the dialog may be gone by
    // then.
    const RouteResult result = co_await navigator->open(route);
    // A dismissal carries no int and becomes nullopt, which keeps it distinct from index 0, the
    // first choice.
    if (!result || !result->isValid() || result->typeId() != QMetaType::Int) {
        co_return std::nullopt;
    }
    co_return result->toInt();
}

// ---------------------------------------------------------------- SettingsGroupCard

SettingsGroupCard::SettingsGroupCard(const QString& title, const QString& description, QWidget* child,
                                     QWidget* footer, QWidget* parent)
    : QWidget(parent), m_child(child), m_footer(footer)
{
    setObjectName(QStringLiteral("settingsGroupCard"));
    m_heading = new QWidget(this);
    m_heading->setObjectName(QStringLiteral("settingsGroupHeading"));
    auto* heading = new QVBoxLayout(m_heading);
    heading->setContentsMargins(0, 0, 0, 0);
    heading->setSpacing(4);
    auto* name = new ThemedLabel(title, TextRole::bodyMedium, {}, 700);
    name->setWordWrap(true);
    heading->addWidget(name);
    auto* about = new ThemedLabel(description, TextRole::bodySmall,
                                  [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    about->setWordWrap(true);
    heading->addWidget(about);
    // The child is required and the footer may be null. Both become children of the card and are
    // deleted with it; no layout manages them, relayout places them by hand.
    m_child->setParent(this);
    if (m_footer) {
        m_footer->setParent(this);
    }
    repaintOnThemeChange(this);
}

// Places heading, child and footer for a width that already excludes the 16 pixel side margins,
// then publishes the resulting height as the minimum height. From 600 up the heading sits in a 240
// column with a 24 gap. A card 832 wide has an inner width of 800: the child starts at 280, is 536
// wide and ends at 816, 16 short of the edge.
void SettingsGroupCard::relayout(int innerWidth)
{
    m_wide = innerWidth >= 600;
    int y = 16;
    if (m_wide) {
        const int childWidth = std::max(0, innerWidth - 240 - 24);
        // heightForWidth returns -1 when the height does not depend on the width; the size hint is
        // used then.
        const int headingHeight = m_heading->heightForWidth(240) > 0 ? m_heading->heightForWidth(240)
                                                                     : m_heading->sizeHint().height();
        const int childHeight =
            m_child->hasHeightForWidth() ? m_child->heightForWidth(childWidth) : m_child->sizeHint().height();
        m_heading->setGeometry(16, y, 240, headingHeight);
        m_child->setGeometry(16 + 264, y, childWidth, childHeight);
        // The footer starts below the taller of the two columns. A heading of 50, a child of 120
        // and a footer of 30 give 16 + 120 + 12 + 30 + 16 = 194.
        y += std::max(headingHeight, childHeight);
        if (m_footer) {
            y += 12;
            const int footerWidth = std::max(0, innerWidth - 264);
            const int h = m_footer->sizeHint().height();
            m_footer->setGeometry(16 + 264, y, footerWidth, h);
            y += h;
        }
    } else {
        const int headingHeight = m_heading->heightForWidth(innerWidth) > 0
                                      ? m_heading->heightForWidth(innerWidth)
                                      : m_heading->sizeHint().height();
        m_heading->setGeometry(16, y, innerWidth, headingHeight);
        y += headingHeight + 16;
        const int childHeight =
            m_child->hasHeightForWidth() ? m_child->heightForWidth(innerWidth) : m_child->sizeHint().height();
        m_child->setGeometry(16, y, innerWidth, childHeight);
        y += childHeight;
        if (m_footer) {
            y += 12;
            const int h = m_footer->sizeHint().height();
            m_footer->setGeometry(16, y, innerWidth, h);
            y += h;
        }
    }
    y += 16;
    // This runs inside resizeEvent, and a new minimum height can cause another resize. Setting it
    // only on a difference lets the layout settle.
    if (minimumHeight() != y) {
        setMinimumHeight(y);
    }
}

void SettingsGroupCard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Takes off the 16 pixel margins on both sides; a card narrower than 32 yields 0, not a
    // negative width.
    relayout(std::max(0, width() - 32));
}

void SettingsGroupCard::paintEvent(QPaintEvent*)
{
    paintRounded(this, currentTheme().scheme.surface, currentAppearance().cornerRadius());
}

// ---------------------------------------------------------------- NumberSettingField

NumberSettingField::NumberSettingField(int value, int min, int max, std::function<void(int)> onChanged,
                                       const QString& label, const QString& helperText, QWidget* parent)
    : QWidget(parent), m_value(value), m_min(min), m_max(max), m_onChanged(std::move(onChanged))
{
    setObjectName(QStringLiteral("numberSettingField"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const auto variant = [](const AppTheme& t) { return t.scheme.onSurfaceVariant; };
    column->addWidget(new ThemedLabel(label, TextRole::bodySmall, variant));
    column->addSpacing(4);
    m_field = new QLineEdit(QString::number(value));
    m_field->setObjectName(QStringLiteral("numberSettingInput"));
    // Admits digits only, so no minus sign can be typed. The range is left to submit, since a
    // number is often out of range while half typed. The pattern also accepts empty text, without
    // which Enter on an empty field would not emit returnPressed.
    m_field->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_field));
    m_field->setInputMethodHints(Qt::ImhDigitsOnly);
    m_field->installEventFilter(this);
    m_minus = new QToolButton;
    m_minus->setObjectName(QStringLiteral("numberSettingMinus"));
    m_plus = new QToolButton;
    m_plus->setObjectName(QStringLiteral("numberSettingPlus"));
    for (const auto& [button, icon] :
         std::initializer_list<std::pair<QToolButton*, const char*>>{{m_minus, "remove"}, {m_plus, "add"}}) {
        button->setAutoRaise(true);
        button->setIconSize(QSize(18, 18));
        button->setIcon(materialIcon(QString::fromLatin1(icon), variant));
    }
    connect(m_minus, &QToolButton::clicked, this, [this] { step(-1); });
    connect(m_plus, &QToolButton::clicked, this, [this] { step(+1); });
    connect(m_field, &QLineEdit::returnPressed, this, [this] { submit(m_field->text()); });
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(m_field, 1);
    row->addWidget(m_minus);
    row->addWidget(m_plus);
    row->addSpacing(12);
    column->addLayout(row);
    column->addSpacing(6);
    column->addWidget(new ThemedLabel(helperText, TextRole::bodySmall, variant));
    // Needs both buttons to exist, so it comes after they are built.
    refreshSteppers();
}

// Takes the owner's value without calling m_onChanged, so an owner may call it from inside that
// callback without starting a loop.
void NumberSettingField::setValue(int value)
{
    if (value == m_value) {
        return;
    }
    m_value = value;
    // Text being edited is left alone; submit rewrites the field when the edit ends.
    if (!m_field->hasFocus()) {
        m_field->setText(QString::number(value));
    }
    refreshSteppers();
}

bool NumberSettingField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_field) {
        if (event->type() == QEvent::FocusIn) {
            // Deferred by one event loop turn, because the mouse press that gives the focus goes
            // on to place the cursor and would clear the selection.
            QTimer::singleShot(0, m_field, [f = m_field] { f->selectAll(); });
        } else if (event->type() == QEvent::FocusOut) {
            // Leaving the field commits like Enter does, so the callback can receive the same
            // value twice in a row.
            submit(m_field->text());
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Reports the typed number clamped to the range, then shows m_value again. With a range of 5 to
// 60, "90" reports 60, "12" reports 12, and empty text counts as 0 and reports 5. Digits too long
// for 64 bits fail to parse: the callback is skipped and the old value returns.
void NumberSettingField::submit(const QString& text)
{
    const QString trimmed = text.trimmed();
    bool ok = true;
    const qlonglong parsed = trimmed.isEmpty() ? 0 : trimmed.toLongLong(&ok);
    const int shownBefore = m_value;
    if (ok) {
        // Clamped as 64 bits before narrowing, so 5000000000 becomes m_max and does not wrap
        // around.
        const int clamped = int(std::clamp<qlonglong>(parsed, m_min, m_max));
        if (m_onChanged) {
            m_onChanged(clamped);
        }
    }
    // The owner's answer arrives through setValue; until then the field shows what it holds.
    m_field->setText(QString::number(ok ? m_value : shownBefore));
}

void NumberSettingField::step(int delta)
{
    // Steps from the held value, not from the text in the field. At a limit the clamp gives the
    // same number back and nothing is reported.
    const int next = std::clamp(m_value + delta, m_min, m_max);
    if (next == m_value) {
        return;
    }
    if (m_onChanged) {
        m_onChanged(next);
    }
    // Shows the new number at once; m_value itself changes only in setValue.
    m_field->setText(QString::number(next));
}

void NumberSettingField::refreshSteppers()
{
    m_minus->setEnabled(m_value > m_min);
    m_plus->setEnabled(m_value < m_max);
}

// ---------------------------------------------------------------- EditAppTitleDialog

EditAppTitleDialog::EditAppTitleDialog(const QString& currentTitle, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("editAppTitleDialog"));
    const AppLocalizations l = AppLocalizations::of(this);
    m_field = new QLineEdit;
    m_field->setObjectName(QStringLiteral("editAppTitleField"));
    // Set before the text, so a longer title is cut to 50 on loading as well. The counter's "/50"
    // has to agree with this number.
    m_field->setMaxLength(50);
    m_field->setPlaceholderText(l.text(l10n::key::myVault));
    // The stored default is shown as the hint, so it reads in the interface language.
    m_field->setText(currentTitle == QLatin1String("My Vault") ? QString() : currentTitle);
    auto* counter = new ThemedLabel(QString(), TextRole::bodySmall,
                                    [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
    counter->setObjectName(QStringLiteral("editAppTitleCounter"));
    counter->setAlignment(Qt::AlignTrailing);
    const auto count = [this, counter] {
        counter->setText(QString::number(m_field->text().size()) + QStringLiteral("/50"));
    };
    connect(m_field, &QLineEdit::textChanged, this, count);
    // The text was filled in before textChanged was connected, so the first count is made by hand.
    count();
    // Enter gives the same result as the save button: the text exactly as typed, untrimmed and
    // possibly empty.
    connect(m_field, &QLineEdit::returnPressed, this, [this] { closeRoute(this, m_field->text()); });
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_field);
    column->addWidget(counter);
    auto* cancel = new QPushButton(l.text(l10n::key::cancel));
    cancel->setObjectName(QStringLiteral("editAppTitleCancel"));
    cancel->setProperty("variant", "text");
    connect(cancel, &QPushButton::clicked, this, [this] { closeRoute(this); });
    auto* save = new QPushButton(l.text(l10n::key::save));
    save->setObjectName(QStringLiteral("editAppTitleSave"));
    connect(save, &QPushButton::clicked, this, [this] { closeRoute(this, m_field->text()); });
    auto* dialog = new HeaderDialog(headerTitle(this, l.text(l10n::key::editAppTitle), "editAppTitleClose"),
                                    std::nullopt, content, QMargins(24, 20, 24, 8), {cancel, save});
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(dialog);
    setMinimumWidth(360);
    // The dialog is not on screen during construction, so focus is requested on the next event
    // loop turn; the timer is dropped if the field is gone by then.
    QTimer::singleShot(0, m_field, [f = m_field] { f->setFocus(); });
}

QCoro::Task<std::optional<QString>> EditAppTitleDialog::show(const QWidget* context,
                                                             const QString& currentTitle)
{
    const RouteResult result = co_await showDialog(context, new EditAppTitleDialog(currentTitle));
    // Closing without a value fails this check and gives nullopt. An empty string passes, so a
    // caller can tell a saved blank title, which is also what the untouched default yields, from a
    // cancelled edit.
    if (!result || result->typeId() != QMetaType::QString) {
        co_return std::nullopt;
    }
    co_return result->toString();
}

} // namespace quorvan
