/*
 * Shows one settings page for a CSV import, in which each column of the file gets a line that maps
 * it to an item field, and hands the finished mapping to a preview step. Controls write straight
 * to the view model, and its changed signal comes back to onModelChanged, which compares two
 * stored signatures to choose between a full rebuild, a new top part, or just updated column
 * lines. Folding and width are the screen's own state, so those paths redraw without going through
 * the model. While a preview is awaited, m_previewing blocks back, cancel and a second preview.
 * The caller waits in open(), which gives true after a preview that reported success.
 */
#include "widgets/import_export/csv_mapping_screen.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "viewmodels/csv_mapping_view_model.h"
#include "widgets/files/viewer_bars.h"
#include "widgets/import_export/column_mapping_row.h"
#include "widgets/kit/action_bottom_bar.h"
#include "widgets/kit/app_checkbox.h"
#include "widgets/kit/app_dropdown.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/page_route.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/settings/settings_form_parts.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

namespace k = l10n::key;

namespace {

// From this width on, the columns are shown as a table with a head. ColumnMappingRow takes its
// wide or narrow form in the constructor, so crossing this width needs a full rebuild rather than
// an update.
constexpr int kWideWidth = 600;
// Content width from which two settings fields stand side by side. It is compared as width() >=
// kPairWidth + 32, the 32 being the 16 pixel margins left and right in buildSettings, so the
// switch happens at 568. Widths from 568 to 599 therefore pair the fields above narrow column
// lines.
constexpr int kPairWidth = 536;
// Dropdown value for "no column". The other entries of those dropdowns are column numbers written
// as digits, so this text cannot clash with one of them; columnOf in buildSettings turns it back
// into an empty optional.
const QString kNone = QStringLiteral("__none__");

QColor muted(const AppTheme& t)
{
    return t.scheme.onSurfaceVariant;
}

// A row that answers a tap anywhere on it.
class TapRow : public QWidget {
  public:
    explicit TapRow(std::function<void()> onTap) : m_onTap(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    // Acts on release, and only if the pointer is still inside, so a press can be cancelled by
    // dragging off the row. The tap may clear the layout that holds this row, as the settings
    // header does through rebuildTop, so the callback is the last thing done here.
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onTap) {
            m_onTap();
        }
    }

  private:
    std::function<void()> m_onTap;
};

// Builds a checkbox with a title and description where a tap on the texts works like a tap on the
// box. The row keeps the value it was built with and a tap reports the opposite, so it must be
// built anew after a change. That is why hasHeader is part of signature() and skipEmptyFields part
// of topSignature().
QWidget* toggleSetting(bool value, const QString& title, const QString& description,
                       std::function<void(bool)> onChange, const QString& name)
{
    auto* row = new TapRow([onChange, value] { onChange(!value); });
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* box = new AppCheckbox(value, [onChange](bool v) { onChange(v); });
    box->setObjectName(name);
    layout->addWidget(box, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* t = new ThemedLabel(title, TextRole::bodyMedium, {}, 600);
    t->setWordWrap(true);
    texts->addWidget(t);
    auto* d = new ThemedLabel(description, TextRole::bodySmall, muted);
    d->setWordWrap(true);
    texts->addWidget(d);
    layout->addLayout(texts, 1);
    return row;
}

// Builds the tinted band above a section. An empty `open` means the section cannot fold: there is
// no arrow, and 12 pixels of space close the row instead. `trailing` may be null; otherwise it is
// placed in the band's layout and so becomes the band's child.
QWidget* sectionHeader(const QString& title, std::optional<bool> open, std::function<void()> onToggle,
                       QWidget* trailing, const QString& name)
{
    auto* band = new ImportSurfaceBox(
        [](const AppTheme& t) {
            QColor c = t.scheme.surfaceContainerHigh;
            c.setAlphaF(0.5);
            return c;
        },
        0.0);
    band->setObjectName(name);
    auto* row = new QHBoxLayout(band);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // With a callback the whole title area is tappable and does the same as the arrow; without one
    // a plain widget keeps the same margins and shows no hand cursor.
    QWidget* titleHost = onToggle ? new TapRow(onToggle) : new QWidget;
    auto* titleRow = new QHBoxLayout(titleHost);
    titleRow->setContentsMargins(12, 8, 12, 8);
    titleRow->addWidget(new ThemedLabel(title, TextRole::titleSmall, {}, 600), 1);
    row->addWidget(titleHost, 1);
    if (trailing != nullptr) {
        row->addWidget(trailing);
    }
    if (open) {
        QToolButton* toggle = iconToolButton(
            *open ? QStringLiteral("expand_less") : QStringLiteral("expand_more"), QString(), 22);
        toggle->setObjectName(name + QStringLiteral("Toggle"));
        // The band is the context object, so the connection ends together with it when the top
        // part is rebuilt.
        QObject::connect(toggle, &QToolButton::clicked, band, [onToggle] {
            if (onToggle) {
                onToggle();
            }
        });
        row->addWidget(toggle);
    } else {
        row->addSpacing(12);
    }
    return band;
}

} // namespace

// Builds the fixed frame, a title bar over an empty body, and leaves the rest to rebuild(). The
// title starts empty because its text depends on the detected format and is set in rebuildTop. The
// model is neither parented nor deleted here, so it has to be kept alive by someone else.
CsvMappingScreen::CsvMappingScreen(CsvMappingViewModel* model, OnPreview onPreview, QWidget* parent)
    : QWidget(parent), m_model(model), m_onPreview(std::move(onPreview))
{
    setObjectName(QStringLiteral("csvMappingScreen"));
    repaintOnThemeChange(this);
    m_outer = new QVBoxLayout(this);
    m_outer->setContentsMargins(0, 0, 0, 0);
    m_outer->setSpacing(0);
    const AppLocalizations l = AppLocalizations::of(this);
    auto* bar = new QWidget;
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(4, 4, 8, 4);
    QToolButton* back = iconToolButton(QStringLiteral("arrow_back"), l.text(k::back));
    back->setObjectName(QStringLiteral("csvMappingBack"));
    connect(back, &QToolButton::clicked, this, [this] {
        if (!m_previewing) {
            closeRoute(this);
        }
    });
    barRow->addWidget(back);
    m_title = new ThemedLabel(QString(), TextRole::titleLarge);
    m_title->setObjectName(QStringLiteral("csvMappingTitle"));
    barRow->addWidget(m_title, 1);
    setScaledFixedHeight(bar, 56);
    m_outer->addWidget(bar);

    auto* body = new QWidget;
    m_body = new QVBoxLayout(body);
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(0);
    m_outer->addWidget(body, 1);
    connect(m_model, &CsvMappingViewModel::changed, this, &CsvMappingScreen::onModelChanged);
    // The model can go before the screen does. Helpers such as columnTitle, signature and
    // buildSettings read m_model without a test, so whatever calls them must test it first, as
    // onModelChanged, rebuild, rebuildTop and refreshRows do.
    connect(m_model, &QObject::destroyed, this, [this] { m_model = nullptr; });
    rebuild();
}

// Opens the screen as a page and waits until it closes. The result is true just when the page
// closes with a value that converts to true, which requestPreview supplies. Back and cancel hand
// over no value, so a page closed without a result counts as false.
QCoro::Task<bool> CsvMappingScreen::open(const QWidget* context, CsvMappingViewModel* model,
                                         OnPreview onPreview)
{
    auto* screen = new CsvMappingScreen(model, std::move(onPreview));
    QPointer<CsvMappingScreen> guard(screen);
    // The callback holds a QPointer, so it does nothing once the screen is gone. It also refuses
    // to close the page during a preview, in line with the back and cancel buttons.
    const RouteResult closed = co_await PageRoute::open(context, screen, [guard] {
        if (guard && !guard->m_previewing) {
            closeRoute(guard);
        }
    });
    co_return closed && closed->canConvert<bool>() && closed->toBool();
}

bool CsvMappingScreen::isForcedPassword(const QString& title)
{
    return CsvMappingViewModel::isSecretTitle(title);
}

// Gives the name shown for a 0-based column. With a header row it is the header text, or an empty
// string if the column lies beyond the last header. Without one it is a numbered label counted
// from 1, so column 0 is formatted with 1.
QString CsvMappingScreen::columnTitle(int column) const
{
    if (m_model->detection().hasHeader) {
        const QStringList& headers = m_model->detection().headers;
        return column >= 0 && column < headers.size() ? headers[column] : QString();
    }
    return AppLocalizations::of(this).format(k::csvColumnLabel, column + 1);
}

// Collects the labels offered for each column line: the item name first, then common fields, then
// the fields of the default item type. Since the default type can change, refreshRows asks for the
// list afresh on each run. A type without a definition leaves just the first two groups.
QStringList CsvMappingScreen::labelSuggestions() const
{
    const AppLocalizations l = AppLocalizations::of(this);
    QStringList out;
    // Drops empty and repeated texts while keeping the order of first appearance, so a field of
    // the item type whose label is already among the common ones is not listed twice.
    const auto add = [&out](const QString& text) {
        if (!text.isEmpty() && !out.contains(text)) {
            out << text;
        }
    };
    add(l.text(k::csvTargetItemName));
    for (const char* key : {"username", "password", "url", "email", "phone", "notes", "totp"}) {
        add(getFieldLabel(QLatin1String(key), l));
    }
    if (const auto definition = itemTypeDefinition(canonicalItemType(m_model->defaultItemType()))) {
        for (const FieldDefinition& field : definition->fields) {
            add(getFieldLabel(field.key, l));
        }
    }
    return out;
}

// Gives the example value in the form it takes after conversion, or nothing if there is no
// conversion to show. Nothing is returned both when the model has no normalized sample and when
// that sample is not a valid ISO date and time.
std::optional<QString> CsvMappingScreen::convertedSample(int column) const
{
    const std::optional<QString> normalized = m_model->normalizedSampleFor(column);
    if (!normalized) {
        return std::nullopt;
    }
    const FieldType type = m_model->targetFor(column).fieldType;
    // Must come before the date parsing: a normalized one-time-password value is not a date, so it
    // would fail to parse and the line would show no converted sample.
    if (type == FieldType::otp) {
        return normalized;
    }
    const QDateTime parsed = QDateTime::fromString(*normalized, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    // A value marked as UTC is shifted to the user's zone: 23:30Z reads 01:30 on the next day
    // where clocks are two hours ahead, and the date shown follows that. A value without an offset
    // is already read as local time and stays as it is.
    const QDateTime local = parsed.toLocalTime();
    const FormatContext context = FormatContext::current();
    if (type == FieldType::date) {
        return FormatUtils::formatDate(context, local);
    }
    if (type == FieldType::time) {
        return FormatUtils::formatTime(context, local);
    }
    return FormatUtils::formatDateTime(context, local);
}

// Sums up what the whole page depends on. If it differs from m_signature, existing column lines
// cannot be reused, either because the columns themselves may mean something else or because the
// wide or narrow form changed. Headers are joined with a control character so that "a","b" and
// "ab" give different texts.
QString CsvMappingScreen::signature() const
{
    return m_model->detection().delimiter + QLatin1Char('|') +
           QString::number(m_model->detection().hasHeader) + QLatin1Char('|') +
           m_model->detection().headers.join(QChar(0x1f)) + QLatin1Char('|') + QString::number(m_wide);
}

// Sums up what the part above the column lines shows, apart from what signature() already covers.
// When that part starts to show another model value, the value has to be added here, or a change
// to it leaves the old widgets standing.
QString CsvMappingScreen::topSignature() const
{
    const CsvDetection& d = m_model->detection();
    // An unset column becomes "-" so that it differs from column 0.
    const auto column = [](std::optional<int> c) { return c ? QString::number(*c) : QStringLiteral("-"); };
    return QStringList{QString::number(int(d.source)),
                       d.profileName.value_or(QString()),
                       QString::number(m_model->savedMappingApplied()),
                       QString::number(m_model->rowCount()),
                       m_model->fileName(),
                       QString::number(m_settingsExpanded),
                       QString::number(m_model->skipRows()),
                       QString::number(m_model->maxSkipRows()),
                       QString::number(m_model->skipEmptyFields()),
                       column(m_model->nameColumn()),
                       column(m_model->typeColumn()),
                       m_model->defaultItemType(),
                       QString::number(m_model->previewRow()),
                       QString::number(m_model->canShowNextRow()),
                       QString::number(width() >= kPairWidth + 32)}
        .join(QChar(0x1f));
}

// Folding is not stored in the model, so no changed signal follows and the top part has to be
// rebuilt here directly.
void CsvMappingScreen::setSettingsExpanded(bool expanded)
{
    m_settingsExpanded = expanded;
    rebuildTop();
}

void CsvMappingScreen::toggleColumnExpanded(int column)
{
    // QSet::remove returns false if the column was not in the set, so a single call both folds an
    // open line and detects a closed one. The set is keyed by column number and survives
    // rebuild(), so open lines stay open after a change of width.
    if (!m_expandedColumns.remove(column)) {
        m_expandedColumns.insert(column);
    }
    refreshRows();
}

void CsvMappingScreen::onModelChanged()
{
    if (m_model == nullptr) {
        return;
    }
    // Checked first because rebuild() also renews the top part and the lines; going on after it
    // would do the same work twice.
    if (signature() != m_signature) {
        rebuild();
        return;
    }
    // A row's label or type does not touch the part above; rebuilding it anyway would let the
    // page jump while its new pieces are laid out.
    if (topSignature() != m_topSignature) {
        rebuildTop();
    }
    refreshRows();
}

void CsvMappingScreen::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), currentTheme().windowBackground);
}

// Reacts to two separate thresholds. Going from 620 to 590 changes the table form and rebuilds
// everything; going from 590 to 560 changes just the pairing of fields, so the top part alone is
// rebuilt. Resizing between thresholds builds nothing, which keeps focus and typed text in place.
void CsvMappingScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool wide = width() >= kWideWidth;
    if (wide != m_wide) {
        m_wide = wide;
        rebuild();
    } else if (m_topColumn) {
        const bool pairWide = width() >= kPairWidth + 32;
        // The property records the pairing that rebuildTop last built with. A full rebuild also
        // passes through rebuildTop, so the record stays right after the other branch.
        if (pairWide != property("pairWide").toBool()) {
            rebuildTop();
        }
    }
}

// Throws away the body and builds it again: scroll area, column panel and bottom bar. The column
// lines are recreated too, so focus in a label field is lost; changes that can be shown by
// updating the lines should go through refreshRows instead.
void CsvMappingScreen::rebuild()
{
    if (m_model == nullptr) {
        return;
    }
    // Has to be read before the body is cleared, since the scroll area is part of it. On the first
    // build there is none and the position is 0.
    const int scrolled = m_scroll ? m_scroll->verticalScrollBar()->value() : 0;
    clearLayout(m_body);
    // The lines sat in the body just cleared. Forgetting them makes refreshRows create new ones
    // rather than reach for widgets that have been removed.
    m_rows.clear();
    m_signature = signature();
    const AppLocalizations l = AppLocalizations::of(this);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 8);
    column->setSpacing(0);
    // The top part has a widget and layout of its own so that rebuildTop can clear it without
    // touching the column lines or the scroll area.
    auto* top = new QWidget;
    m_topColumn = new QVBoxLayout(top);
    m_topColumn->setContentsMargins(0, 0, 0, 0);
    m_topColumn->setSpacing(0);
    column->addWidget(top);

    auto* panelHost = new QWidget;
    auto* panelMargins = new QVBoxLayout(panelHost);
    panelMargins->setContentsMargins(m_wide ? 16 : 0, 12, m_wide ? 16 : 0, 0);
    auto* panel = new ImportSurfaceBox([](const AppTheme& t) { return t.cardColor; });
    panel->setObjectName(QStringLiteral("csvMappingPanel"));
    auto* panelColumn = new QVBoxLayout(panel);
    panelColumn->setContentsMargins(0, 0, 0, 0);
    panelColumn->setSpacing(0);
    if (m_wide) {
        const auto headCell = [](const QString& text) {
            auto* label = new ThemedLabel(text, TextRole::bodySmall, {}, 700);
            label->setWordWrap(true);
            return label;
        };
        auto* head = new ImportSurfaceBox([](const AppTheme& t) { return t.scheme.surfaceContainerHigh; },
                                          0.0, [](const AppTheme& t) { return t.scheme.outlineVariant; },
                                          ImportSurfaceBox::Outline::bottom);
        head->setObjectName(QStringLiteral("csvMappingTableHead"));
        auto* headRow = new QVBoxLayout(head);
        headRow->setContentsMargins(0, 8, 0, 8);
        // The head uses the same gridRow as the table lines, so its five cells must keep the order
        // example, import, order, label, field type to stand over the right controls.
        headRow->addWidget(ColumnMappingRow::gridRow(
            {headCell(l.text(k::csvFieldsInFile)), headCell(l.text(k::csvImportField)),
             headCell(l.text(k::csvFieldOrder)), headCell(l.text(k::csvLabel)),
             headCell(l.text(k::fieldType))}));
        panelColumn->addWidget(head);
    }
    auto* rows = new QWidget;
    m_rowsColumn = new QVBoxLayout(rows);
    m_rowsColumn->setContentsMargins(0, 0, 0, 0);
    m_rowsColumn->setSpacing(0);
    panelColumn->addWidget(rows);
    panelMargins->addWidget(panel);
    column->addWidget(panelHost);
    // Takes up the spare height, so a file with few columns keeps its panel at the top instead of
    // stretching it.
    column->addStretch(1);

    m_scroll = transparentScrollArea(content);
    m_scroll->setObjectName(QStringLiteral("csvMappingScroll"));
    m_body->addWidget(m_scroll, 1);

    auto* bottom =
        new ActionBottomBar({ActionBarButton{QStringLiteral("close"), l.text(k::cancel),
                                             [this] {
                                                 if (!m_previewing) {
                                                     closeRoute(this);
                                                 }
                                             },
                                             std::nullopt},
                             ActionBarButton{QStringLiteral("arrow_forward"), l.text(k::importPreview),
                                             [this] { requestPreview(); }, std::nullopt}},
                            nullptr, true, 0, 10, 480);
    // The names go by position and must follow the order of the buttons given above: cancel first,
    // preview second.
    const QList<ActionBarButtonView*> views = bottom->buttonViews();
    if (views.size() == 2) {
        views[0]->setObjectName(QStringLiteral("csvMappingCancel"));
        views[1]->setObjectName(QStringLiteral("csvImportPreview"));
    }
    m_body->addWidget(bottom);

    rebuildTop();
    refreshRows();
    m_scroll->verticalScrollBar()->setValue(scrolled);
}

// Replaces the summary, the settings and the mapping header. The title lives in the fixed bar and
// is not cleared, so it just gets a new text here. Can be called on its own once rebuild() has
// created m_topColumn, and does nothing before that.
void CsvMappingScreen::rebuildTop()
{
    if (!m_topColumn || m_model == nullptr) {
        return;
    }
    const AppLocalizations l = AppLocalizations::of(this);
    const bool known = m_model->detection().source == CsvSource::knownProfile;
    if (m_title) {
        m_title->setText(l.text(known ? k::csvKnownFormat : k::csvUnknownFormat));
    }
    setProperty("pairWide", width() >= kPairWidth + 32);
    // Stored together with the pairing before the widgets are built, so the next changed signal
    // compares against exactly the state they show.
    m_topSignature = topSignature();
    clearLayout(m_topColumn);
    m_topColumn->addWidget(buildSummary());
    m_topColumn->addSpacing(16);
    m_topColumn->addWidget(sectionHeader(
        l.text(k::csvImportSettings), m_settingsExpanded,
        [this] { setSettingsExpanded(!m_settingsExpanded); }, nullptr,
        QStringLiteral("csvImportSettingsHeader")));
    if (m_settingsExpanded) {
        m_topColumn->addWidget(buildSettings());
    }
    m_topColumn->addSpacing(24);
    m_topColumn->addWidget(buildMappingHeader());
}

// Builds the introduction: which format was found, whether an earlier mapping was restored, a
// notice for big files, and the file name with its row count. Apart from the button that clears
// the saved mapping it is display only.
QWidget* CsvMappingScreen::buildSummary()
{
    const AppLocalizations l = AppLocalizations::of(this);
    const CsvDetection& d = m_model->detection();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("csvFileSummary"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(16, 16, 16, 0);
    column->setSpacing(8);
    const bool known = d.source == CsvSource::knownProfile;
    auto* body = new ThemedLabel(known ? l.format(k::csvKnownFormatBody, shownProfileName(d, l))
                                       : l.text(k::csvUnknownFormatBody),
                                 TextRole::bodyMedium);
    body->setObjectName(QStringLiteral("csvFormatBody"));
    body->setWordWrap(true);
    column->addWidget(body);
    // Returns the row layout along with the line so that a caller can add something after the
    // text, as the restored-mapping line does with its button.
    const auto iconLine = [](const QString& icon, QWidget* text) {
        auto* line = new QWidget;
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* glyph = new IconLabel(icon, 16);
        glyph->setColorRule([](const AppTheme& t) { return t.scheme.primary; });
        row->addWidget(glyph, 0, Qt::AlignTop);
        row->addWidget(text, 1);
        return std::make_pair(line, row);
    };
    if (m_model->savedMappingApplied()) {
        auto* text = new ThemedLabel(l.text(k::csvRestoredMapping), TextRole::bodySmall);
        text->setWordWrap(true);
        auto [line, row] = iconLine(QStringLiteral("history"), text);
        line->setObjectName(QStringLiteral("csvRestoredLine"));
        auto* clear = new QPushButton(l.text(k::csvClearSavedMapping));
        clear->setObjectName(QStringLiteral("csvClearSavedMapping"));
        clear->setFlat(true);
        clear->setCursor(Qt::PointingHandCursor);
        styleWithTheme(clear, [](const AppTheme& t) {
            return QStringLiteral("QPushButton{color:%1;font-weight:600;border:none;padding:2px "
                                  "6px;background:transparent;}"
                                  "QPushButton:hover{font-weight:700;}")
                .arg(t.scheme.primary.name());
        });
        connect(clear, &QPushButton::clicked, this, [this] {
            if (m_model) {
                m_model->clearSavedMapping();
            }
        });
        row->addWidget(clear, 0, Qt::AlignTop);
        column->addWidget(line);
    }
    // The limit itself is not included: 1000 rows show no notice, 1001 do.
    if (m_model->rowCount() > 1000) {
        auto* text =
            new ThemedLabel(l.format(k::csvLargeFileWarning, m_model->rowCount()), TextRole::bodySmall);
        text->setObjectName(QStringLiteral("csvLargeFileWarning"));
        text->setWordWrap(true);
        column->addWidget(iconLine(QStringLiteral("info"), text).first);
    }
    const QString fileName = m_model->fileName().trimmed();
    // A blank file name, also one made of spaces, falls back to a text with just the row count.
    auto* identity =
        new ThemedLabel(fileName.isEmpty() ? l.format(k::csvRowsFound, m_model->rowCount())
                                           : l.format(k::csvFileSummary, fileName, m_model->rowCount()),
                        TextRole::bodySmall, muted);
    identity->setObjectName(QStringLiteral("csvFileIdentity"));
    identity->setWordWrap(true);
    column->addWidget(identity);
    return box;
}

// Lays two fields side by side when there is room, otherwise one under the other. With no second
// field an empty widget takes its place, so a lone field keeps half the width and lines up with
// the pairs above it. Top alignment keeps fields of different height level at their upper edge.
QWidget* CsvMappingScreen::pair(QWidget* first, QWidget* second) const
{
    auto* box = new QWidget;
    const bool side = width() >= kPairWidth + 32;
    QBoxLayout* layout = side ? static_cast<QBoxLayout*>(new QHBoxLayout(box)) : new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addWidget(first, 1, side ? Qt::AlignTop : Qt::Alignment());
    layout->addWidget(second != nullptr ? second : new QWidget, 1, side ? Qt::AlignTop : Qt::Alignment());
    return box;
}

QWidget* CsvMappingScreen::buildSettings()
{
    const AppLocalizations l = AppLocalizations::of(this);
    const CsvDetection& d = m_model->detection();
    // The callbacks below copy this guarded pointer instead of capturing the screen, so they do
    // nothing once the model is gone. They write to the model and leave the redraw to its changed
    // signal.
    QPointer<CsvMappingViewModel> model(m_model);
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("csvSettings"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(16, 12, 16, 0);
    column->setSpacing(16);

    // Reading the file.
    auto* reading = new QWidget;
    auto* readingColumn = new QVBoxLayout(reading);
    readingColumn->setContentsMargins(0, 0, 0, 0);
    readingColumn->setSpacing(0);
    // The value of each entry is the delimiter character itself, so the current delimiter selects
    // its entry directly. The callback tests for an empty text first because at(0) needs at least
    // one character.
    auto* delimiter = new AppDropdown(
        d.delimiter,
        {{QStringLiteral(","), l.text(k::csvDelimiterComma), QString()},
         {QStringLiteral(";"), l.text(k::csvDelimiterSemicolon), QString()},
         {QStringLiteral("\t"), l.text(k::csvDelimiterTab), QString()},
         {QStringLiteral("|"), l.text(k::csvDelimiterPipe), QString()}},
        [model](const QVariant& value) {
            const QString text = value.toString();
            if (model && !text.isEmpty()) {
                model->setDelimiter(text.at(0));
            }
        },
        l.text(k::csvDelimiter));
    delimiter->setObjectName(QStringLiteral("csvDelimiter"));
    // The upper bound comes from the model and is part of topSignature(), so the field is rebuilt
    // with a new range when the bound moves.
    auto* skip = new NumberSettingField(
        m_model->skipRows(), 0, m_model->maxSkipRows(),
        [model](int rows) {
            if (model) {
                model->setSkipRows(rows);
            }
        },
        l.text(k::csvSkipRows), l.format(k::csvSkipRowsHelper, m_model->skipRows()));
    skip->setObjectName(QStringLiteral("csvSkipRows"));
    readingColumn->addWidget(pair(delimiter, skip));
    readingColumn->addSpacing(16);
    readingColumn->addWidget(toggleSetting(
        d.hasHeader, l.text(k::csvFirstRowIsHeader), l.text(k::csvFirstRowIsHeaderDescription),
        [model](bool v) {
            if (model) {
                model->setHasHeader(v);
            }
        },
        QStringLiteral("csvHasHeader")));
    readingColumn->addSpacing(12);
    readingColumn->addWidget(toggleSetting(
        m_model->skipEmptyFields(), l.text(k::csvSkipEmptyFields), l.text(k::csvSkipEmptyFieldsDescription),
        [model](bool v) {
            if (model) {
                model->setSkipEmptyFields(v);
            }
        },
        QStringLiteral("csvSkipEmptyFields")));
    column->addWidget(new SettingsGroupCard(l.text(k::csvReadingTheFile),
                                            l.text(k::csvReadingTheFileDescription), reading));

    // Mapping to items.
    QList<AppDropdownItem> nameEntries{{kNone, l.text(k::csvNameColumnNone), QString()}};
    QList<AppDropdownItem> typeEntries{{kNone, l.text(k::csvTypeColumnNone), QString()}};
    // The entry's value is the 0-based column number, while its text is the column title. Without
    // a header row, the entry with value "2" is therefore shown as column 3.
    for (int c = 0; c < m_model->width(); ++c) {
        nameEntries.append({QString::number(c), columnTitle(c), QString()});
        typeEntries.append({QString::number(c), columnTitle(c), QString()});
    }
    const auto columnOf = [](const QVariant& value) {
        const QString text = value.toString();
        return text == kNone ? std::nullopt : std::optional<int>(text.toInt());
    };
    const std::optional<int> nameColumn = m_model->nameColumn();
    const std::optional<int> typeColumn = m_model->typeColumn();
    auto* name = new AppDropdown(
        nameColumn ? QString::number(*nameColumn) : kNone, nameEntries,
        [model, columnOf](const QVariant& v) {
            if (model) {
                model->setNameColumn(columnOf(v));
            }
        },
        l.text(k::csvNameColumn));
    name->setObjectName(QStringLiteral("csvNameColumn"));
    auto* type = new AppDropdown(
        typeColumn ? QString::number(*typeColumn) : kNone, typeEntries,
        [model, columnOf](const QVariant& v) {
            if (model) {
                model->setTypeColumn(columnOf(v));
            }
        },
        l.text(k::csvTypeColumn));
    type->setObjectName(QStringLiteral("csvTypeColumn"));
    auto* mapping = new QWidget;
    auto* mappingColumn = new QVBoxLayout(mapping);
    mappingColumn->setContentsMargins(0, 0, 0, 0);
    mappingColumn->setSpacing(16);
    mappingColumn->addWidget(pair(name, type));
    auto* defaultType = new ItemTypeDropdown(
        m_model->defaultItemType(),
        [model](const QString& key) {
            if (model) {
                model->setDefaultItemType(key);
            }
        },
        l.text(k::csvDefaultItemType));
    defaultType->setObjectName(QStringLiteral("csvDefaultItemType"));
    // The null second field keeps this dropdown as wide as the name dropdown above it.
    mappingColumn->addWidget(pair(defaultType, nullptr));
    const QString typeName = getItemTypeDisplayName(m_model->defaultItemType(), l);
    QString helper;
    // Picks the sentence that explains where an item's name and type come from. The display name
    // of the default type appears in all four cases.
    if (nameColumn && typeColumn) {
        helper =
            l.format(k::csvNameAndTypeHelper, columnTitle(*nameColumn), columnTitle(*typeColumn), typeName);
    } else if (nameColumn) {
        helper = l.format(k::csvNameHelperOnly, columnTitle(*nameColumn), typeName);
    } else if (typeColumn) {
        helper = l.format(k::csvTypeHelperOnly, columnTitle(*typeColumn), typeName);
    } else {
        helper = l.format(k::csvNoNameOrTypeHelper, typeName);
    }
    auto* footer = new ThemedLabel(helper, TextRole::bodySmall, muted);
    footer->setObjectName(QStringLiteral("csvMappingHelper"));
    footer->setWordWrap(true);
    column->addWidget(new SettingsGroupCard(l.text(k::csvMappingToItems),
                                            l.text(k::csvMappingToItemsDescription), mapping, footer));
    return box;
}

// Builds the heading with the control that picks the row used for example values. In the wide form
// the navigator sits inside the band; in the narrow form it moves to a line of its own below and
// carries a caption.
QWidget* CsvMappingScreen::buildMappingHeader()
{
    const AppLocalizations l = AppLocalizations::of(this);
    QPointer<CsvMappingViewModel> model(m_model);
    auto* navigator = new RowNavigator(
        [model](int n) {
            if (model) {
                // The navigator counts from 1 and the model from 0: typing 5 selects row 4, and
                // set() below turns it back into 5.
                model->setPreviewRow(n - 1);
            }
        },
        [model] {
            if (model) {
                model->showPreviousRow();
            }
        },
        [model] {
            if (model) {
                model->showNextRow();
            }
        },
        m_wide ? QString() : l.text(k::csvPreviewRow), l.text(k::csvPreviousRow), l.text(k::csvNextRow));
    navigator->setObjectName(QStringLiteral("csvRowNavigator"));
    navigator->set(m_model->previewRow() + 1, m_model->rowCount(), m_model->previewRow() > 0,
                   m_model->canShowNextRow(), l.format(k::csvPreviewRowOf, m_model->rowCount()));
    if (m_wide) {
        return sectionHeader(l.text(k::csvColumnMapping), std::nullopt, {}, navigator,
                             QStringLiteral("csvColumnMappingHeader"));
    }
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(sectionHeader(l.text(k::csvColumnMapping), std::nullopt, {}, nullptr,
                                    QStringLiteral("csvColumnMappingHeader")));
    auto* navHost = new QWidget;
    auto* navRow = new QHBoxLayout(navHost);
    navRow->setContentsMargins(12, 12, 12, 12);
    navRow->addWidget(navigator);
    navRow->addStretch(1);
    column->addWidget(navHost);
    return box;
}

// Brings the column lines up to date with the model. Each line is kept under its column number and
// reused, so a change to one label does not disturb the field being typed in. rebuild() relies on
// this method to create the lines after it has emptied m_rows.
void CsvMappingScreen::refreshRows()
{
    if (!m_rowsColumn || m_model == nullptr) {
        return;
    }
    const QStringList suggestions = labelSuggestions();
    const QList<int> order = m_model->orderedColumns();
    QPointer<CsvMappingViewModel> model(m_model);
    const CsvMappingViewModel::FieldLabel displayLabel = [this](const QString& key) {
        return getFieldLabel(key, AppLocalizations::of(this));
    };
    for (int position = 0; position < order.size(); ++position) {
        const int c = order[position];
        ColumnMappingRow* row = m_rows.value(c);
        if (row == nullptr) {
            ColumnMappingRow::Actions actions;
            // The callbacks hold the column number, not the position, so they stay right when a
            // line moves. Folding belongs to the screen and captures it; the others go to the
            // model through the guarded pointer.
            actions.onToggleExpanded = [this, c] { toggleColumnExpanded(c); };
            actions.onLabelChanged = [model, c](const QString& text) {
                if (model) {
                    model->setColumnLabel(c, text);
                }
            };
            actions.onFieldTypeChanged = [model, c](FieldType type) {
                if (model) {
                    model->setColumnFieldType(c, type);
                }
            };
            actions.onImportedChanged = [model, c](bool imported) {
                if (model) {
                    model->setColumnImported(c, imported);
                }
            };
            actions.onMoveUp = [model, c] {
                if (model) {
                    model->moveColumnUp(c);
                }
            };
            actions.onMoveDown = [model, c] {
                if (model) {
                    model->moveColumnDown(c);
                }
            };
            row = new ColumnMappingRow(m_wide, std::move(actions));
            row->setObjectName(QStringLiteral("csv-column-") + QString::number(c));
            m_rows.insert(c, row);
        }
        const ColumnTarget target = m_model->targetFor(c);
        ColumnMappingRow::Inputs in;
        in.title = columnTitle(c);
        in.sample = m_model->sampleFor(c);
        in.convertedSample = convertedSample(c);
        in.label = m_model->labelFor(c, displayLabel);
        in.labelSuggestions = suggestions;
        in.fieldType = target.fieldType;
        in.imported = m_model->isColumnImported(c);
        in.setsItemType = target.role == ColumnRole::itemType;
        in.setsItemName = target.role == ColumnRole::itemName;
        in.forcedPassword = m_model->isSecretColumn(c);
        // Striping follows the position so that it keeps alternating after a move: in the order 2,
        // 0, 1 it is column 0 that is striped.
        in.striped = position % 2 == 1;
        in.expanded = m_expandedColumns.contains(c);
        in.canMoveUp = m_model->canMoveColumn(c, -1);
        in.canMoveDown = m_model->canMoveColumn(c, 1);
        row->setInputs(in);
        // Keep the lines in the model's order without recreating them (focus and typing stay).
        if (m_rowsColumn->indexOf(row) != position) {
            // For an order changed from 0, 1, 2 to 1, 0, 2, column 1 is found at index 1 and moved
            // to 0; column 0 then already stands at 1 and is left alone. A new line has index -1
            // and is inserted here as well. Taking a widget out of a layout does not delete it.
            m_rowsColumn->removeWidget(row);
            m_rowsColumn->insertWidget(position, row);
        }
    }
}

// Starts the preview unless one is running, and shows an error instead if the mapping gives the
// import nothing to use. Cancelling the preview leaves the screen open with its mapping, so the
// user can adjust it and try again.
void CsvMappingScreen::requestPreview()
{
    if (m_model == nullptr || m_previewing) {
        return;
    }
    if (!m_model->hasUsableMapping()) {
        AppSnackBar::showError(this, AppLocalizations::of(this).text(k::csvNoColumnsMapped));
        return;
    }
    m_tasks.start(
        [](CsvMappingScreen* self, TaskGuard alive) -> QCoro::Task<void> {
            self->m_previewing = true;
            bool done = false;
            try {
                done = co_await self->m_onPreview(self, self->m_model);
            } catch (...) {
                // The screen may have been destroyed while waiting, so the flag is reset just when
                // it still exists. Without the reset a failed preview would leave back, cancel and
                // preview blocked.
                if (alive) {
                    self->m_previewing = false;
                }
                throw;
            }
            // Has to stand before the next use of self, since the wait above can outlast the
            // screen.
            alive.check();
            self->m_previewing = false;
            if (done) {
                // The true passed here is the value that open() is waiting for.
                PageRoute::closeLater(self, QVariant(true));
            }
        }(this, m_tasks.guard()),
        "preview");
}

} // namespace quorvan
