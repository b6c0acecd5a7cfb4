/*
 * Shows one backup as a tile in a list, as a details panel and as a rich text summary for the
 * tooltip. The panel and the summary both draw on the same list of name and value pairs, so they
 * state the same facts in the same order. The tile keeps its own copy of the backup and its label,
 * and acts through the callbacks it was given. Its restore and download actions sit in buttons
 * when the tile is wide and move into the menu when it is not, while the width decides whether
 * those buttons carry labels.
 */
#include "widgets/backups/backup_tiles.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/icon_tool_button.h"
#include "widgets/kit/panel_button.h"
#include "widgets/kit/popup_menu.h"
#include "widgets/kit/step_progress_indicator.h"
#include "widgets/kit/themed_label.h"
#include "widgets/kit/wrap_anywhere_text.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvan {

using backup::BackupInfo;
using namespace l10n::key;

namespace {

const QString kDot = QStringLiteral(" · ");

QColor variantColor(const AppTheme& t)
{
    return t.scheme.onSurfaceVariant;
}

// A glyph in a theme colour that follows theme switches.
class ThemedGlyph : public QWidget {
  public:
    // The size is given unscaled and fixed through the scale helper. The colour is kept as a
    // function rather than a value, so the repaint after a theme switch picks up the new theme's
    // colour.
    ThemedGlyph(const QString& name, int size, ThemeColor color, QWidget* parent = nullptr)
        : QWidget(parent), m_name(name), m_color(std::move(color))
    {
        setScaledFixedSize(this, size, size);
        repaintOnThemeChange(this);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        materialIcon(m_name, m_color).paint(&p, rect());
    }

  private:
    QString m_name;
    ThemeColor m_color;
};

// The total size is used when it was recorded, otherwise the size of the backup file alone. The
// picker row follows the same rule.
QString sizeText(const BackupInfo& info)
{
    return FormatUtils::formatFileSize(info.totalSize.value_or(info.fileSize));
}

} // namespace

// Gives other code the glyph as a plain QWidget, as its class is private here. With no parent
// passed, the caller has to place it in a layout or own it.
QWidget* themedGlyph(const QString& icon, int size, std::function<QColor(const AppTheme&)> color,
                     QWidget* parent)
{
    return new ThemedGlyph(icon, size, std::move(color), parent);
}

void fillBackupShape(QPainter& painter, const QWidget* widget, const QColor& fill)
{
    // The pen, brush and render hint are put back afterwards, so a caller can go on drawing with
    // its own settings. The corner radius is read at each call and follows the current appearance.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    const double r = currentAppearance().cornerRadius();
    painter.drawRoundedRect(QRectF(widget->rect()), r, r);
    painter.restore();
}

// ---------------------------------------------------------------- details

QString backup_details::deviceLine(const BackupDeviceLabel& label)
{
    // The parts run from general to particular, and missing ones leave no empty gap. For this
    // device, a text of "This device", a title "Home", a name "Laptop" and a code "A1" give "This
    // device · Home · Laptop · A1".
    QStringList parts{label.text};
    if (label.thisDevice && label.appTitle) {
        parts << *label.appTitle;
    }
    // A label whose text is already the device name would otherwise show that name twice.
    if (label.deviceName && *label.deviceName != label.text) {
        parts << *label.deviceName;
    }
    if (label.shortCode) {
        parts << *label.shortCode;
    }
    return parts.join(kDot);
}

// The order of this list is the order on screen, in the panel and the tooltip alike. The account
// row is left out when there is no address, while a missing application version keeps its row and
// says that it was not recorded.
QList<QPair<QString, QString>> backup_details::rows(const BackupInfo& info, const BackupDeviceLabel& label)
{
    const AppLocalizations l = AppLocalizations::current();
    const FormatContext format = FormatContext::current();
    QString contents = l.format(backupSummaryItems, info.itemCount);
    // This tests whether a count was recorded, not whether it is above zero: a recorded 0 is still
    // shown, and an absent count adds nothing.
    if (info.fileCount) {
        contents += kDot + l.format(backupSummaryFiles, *info.fileCount);
    }
    QList<QPair<QString, QString>> out{
        {l.text(sortByDate), FormatUtils::formatDateTime(format, info.createdAt)},
        {l.text(backupDetailsDevice), deviceLine(label)},
        {l.text(backupDetailsMadeWith),
         info.appVersion ? l.format(backupMadeWithVersion, *info.appVersion) : l.text(backupNotRecorded)},
        {l.text(backupDetailsContents), contents},
        {l.text(backupSize), sizeText(info)},
    };
    if (!info.email.isEmpty()) {
        out.append({l.text(account), info.email});
    }
    out.append({l.text(backupDetailsFile), info.fileName});
    return out;
}

QString backup_details::summaryHtml(const BackupInfo& info, const BackupDeviceLabel& label)
{
    QStringList lines;
    for (const auto& [name, value] : rows(info, label)) {
        // File and device names can hold characters that mean something in rich text, so both
        // halves are escaped. Both are also passed to one arg() call, which fills the places in a
        // single pass; with two chained calls a "%2" inside the first text would be replaced as
        // well.
        lines << QStringLiteral("<b>%1: </b>%2").arg(name.toHtmlEscaped(), value.toHtmlEscaped());
    }
    return QStringLiteral("<p style='white-space:pre-wrap'>") + lines.join(QStringLiteral("<br>")) +
           QStringLiteral("</p>");
}

QWidget* backupNoteLine(const QString& icon, const QString& text, QWidget* parent)
{
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Aligned to the top so that the icon stays beside the first line when the text wraps.
    row->addWidget(new ThemedGlyph(icon, 18, variantColor, line), 0, Qt::AlignTop);
    auto* label = new ThemedLabel(text, TextRole::bodySmall, variantColor);
    label->setWordWrap(true);
    row->addWidget(label, 1);
    return line;
}

// The panel is made without a parent, so whoever asks for it takes it over. Up to three notes can
// follow the grid, in a fixed order: newer application needed, kept from deletion, unknown device.
QWidget* backup_details::panel(const BackupInfo& info, const BackupDeviceLabel& label, bool needsNewerApp)
{
    const AppLocalizations l = AppLocalizations::current();
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("backupDetailsPanel"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new ThemedLabel(l.text(backupDetailsTitle), TextRole::titleMedium));
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    int r = 0;
    for (const auto& [name, value] : rows(info, label)) {
        auto* key = new ThemedLabel(name, TextRole::bodySmall, variantColor);
        // The names share one fixed width and wrap inside it, which leaves the rest of the panel
        // to the values through the column stretch below.
        setScaledFixedWidth(key, 96);
        key->setWordWrap(true);
        // File names are often one long word: the value breaks anywhere rather than being cut.
        auto* shown = new WrapAnywhereText(value, TextRole::bodyMedium);
        shown->setObjectName(QStringLiteral("backupDetailsValue"));
        grid->addWidget(key, r, 0, Qt::AlignTop);
        grid->addWidget(shown, r, 1);
        ++r;
    }
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);
    if (needsNewerApp) {
        column->addWidget(backupNoteLine(QStringLiteral("warning_amber"), l.text(backupNeedsNewerAppDetail)));
    }
    if (info.keep) {
        column->addWidget(backupNoteLine(QStringLiteral("lock_outline"), l.text(backupDoNotDeleteOn)));
    }
    // A backup of this device gets no such note even when its origin is not marked as known.
    if (!label.knownOrigin && !label.thisDevice) {
        column->addWidget(backupNoteLine(QStringLiteral("info_outline"), l.text(backupUnknownDeviceDetail)));
    }
    return panel;
}

// ---------------------------------------------------------------- tile

BackupTile::BackupTile(BackupInfo info, BackupDeviceLabel label, bool needsNewerApp, QString icon,
                       BackupTileActions actions, QWidget* parent)
    : QFrame(parent), m_info(std::move(info)), m_label(std::move(label)), m_actions(std::move(actions))
{
    // The parameters info and label have been moved from by now, so everything below reads m_info
    // and m_label.
    const AppLocalizations l = AppLocalizations::of(this);
    setObjectName(QStringLiteral("backupTile"));
    setAttribute(Qt::WA_Hover);
    repaintOnThemeChange(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 4, 8);
    row->setSpacing(4);
    row->addWidget(new ThemedGlyph(icon, 24, variantColor, this), 0, Qt::AlignVCenter);

    auto* text = new QVBoxLayout();
    text->setSpacing(2);
    auto* first = new QHBoxLayout();
    first->setSpacing(4);
    auto* date = new ElidedLine(FormatUtils::formatDateTime(FormatContext::current(), m_info.createdAt),
                                TextRole::bodyLarge);
    date->setObjectName(QStringLiteral("backupTileDate"));
    // Tiles of one list line up, and a tile made at another time of day takes the same room.
    date->setRoomFor(FormatUtils::widestDateTime(FormatContext::current(), m_info.createdAt, date->font()));
    first->addWidget(date);
    if (m_info.keep) {
        auto* lock = new ThemedGlyph(
            QStringLiteral("lock"), 16, [](const AppTheme& t) { return t.scheme.primary; }, this);
        lock->setObjectName(QStringLiteral("backupTileKept"));
        lock->setToolTip(plainToolTip(l.text(backupDoNotDelete)));
        first->addWidget(lock);
    }
    if (needsNewerApp) {
        auto* warning = new ThemedGlyph(
            QStringLiteral("warning_amber"), 16, [](const AppTheme& t) { return t.scheme.error; }, this);
        warning->setObjectName(QStringLiteral("backupTileNeedsNewer"));
        warning->setToolTip(plainToolTip(l.text(backupNeedsNewerApp)));
        first->addWidget(warning);
    }
    first->addStretch(1);
    text->addLayout(first);
    // resizeEvent adds up the widgets of these two lines to learn how much room the text wants.
    // The pointers do not own the layouts; those belong to the tile's layout.
    m_lines = {first};
    auto* second = new QHBoxLayout();
    second->setSpacing(6);
    auto* device = new ElidedLine(m_label.text, TextRole::bodySmall, variantColor);
    device->setObjectName(QStringLiteral("backupTileDevice"));
    second->addWidget(device);
    // The short code tells other devices apart, so this device's own tile goes without it, though
    // the details still list it.
    if (m_label.shortCode && !m_label.thisDevice) {
        second->addWidget(new DeviceCodeChip(*m_label.shortCode, this));
    }
    auto* size = new ThemedLabel(QStringLiteral("· ") + sizeText(m_info), TextRole::bodySmall, variantColor);
    size->setObjectName(QStringLiteral("backupTileSize"));
    second->addWidget(size);
    second->addStretch(1);
    text->addLayout(second);
    m_lines.push_back(second);
    row->addLayout(text, 1);

    m_restore = new QPushButton(l.text(restoreBackup), this);
    m_restore->setObjectName(QStringLiteral("backupTileRestore"));
    m_restore->setProperty("variant", "text");
    m_restore->setIcon(
        materialIcon(QStringLiteral("restore"), [](const AppTheme& t) { return t.scheme.primary; }));
    // Without a restore callback the button stays in place but disabled; the menu entry in
    // buildMenu follows the same rule.
    m_restore->setEnabled(bool(m_actions.restore));
    m_download = new QPushButton(l.text(filesDownload), this);
    m_download->setObjectName(QStringLiteral("backupTileDownload"));
    m_download->setProperty("variant", "text");
    m_download->setIcon(
        materialIcon(QStringLiteral("download"), [](const AppTheme& t) { return t.scheme.primary; }));
    row->addWidget(m_restore);
    row->addWidget(m_download);
    connect(m_restore, &QPushButton::clicked, this, [this] {
        if (m_actions.restore) {
            m_actions.restore();
        }
    });
    connect(m_download, &QPushButton::clicked, this, [this] {
        if (m_actions.download) {
            m_actions.download();
        }
    });

    // The function that builds the panel captures copies of the backup and the label and no
    // pointer to the tile, so its content does not depend on the tile still being there.
    m_details = new PanelButton(
        l.text(backupDetails), QString(),
        [info = m_info, label = m_label, needsNewerApp](std::function<void()>) {
            return backup_details::panel(info, label, needsNewerApp);
        },
        QStringLiteral("info_outline"), this);
    m_details->setObjectName(QStringLiteral("backupTileDetails"));
    m_details->setToolTip(backup_details::summaryHtml(m_info, m_label));
    row->addWidget(m_details);

    m_menuButton = iconToolButton(QStringLiteral("more_vert"), l.text(showMenu));
    m_menuButton->setParent(this);
    m_menuButton->setObjectName(QStringLiteral("backupTileMenuButton"));
    m_menuButton->setAccessibleName(l.text(showMenu));
    row->addWidget(m_menuButton);
    connect(m_menuButton, &QToolButton::clicked, this, &BackupTile::openMenu);
}

// m_wide is shared state: resizeEvent counts the two buttons by it, and buildMenu adds restore and
// download when it is false. Hiding the buttons and setting the flag belong together, otherwise an
// action would appear twice or not at all.
void BackupTile::setWide(bool wide)
{
    m_wide = wide;
    m_restore->setVisible(wide);
    m_download->setVisible(wide);
}

void BackupTile::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // A tile in a slim column keeps the date readable: its buttons show their icons alone. Slim
    // is where the labelled buttons would leave the date and the device less than their whole
    // text; a fixed width cut the date of a longer language's tile short beside its labels.
    const AppLocalizations l = AppLocalizations::of(this);
    // The labelled width is measured only while the labels are there and remembered after that.
    // Measured on bare icons it would come out too small, the tile would seem wide enough, and the
    // labels would come and go with successive resizes. The constructor sets the labels, so the
    // first resize has a value to store.
    if (!m_restore->text().isEmpty()) {
        m_labelledButtons = m_restore->sizeHint().width() + m_download->sizeHint().width();
    }
    // What the row takes besides its two lines of text, and the longer of those whole.
    const auto* row = static_cast<const QBoxLayout*>(layout());
    // With margins of 12 and 4, labelled buttons of 200 together, 40 each for details and menu and
    // a spacing of 4, this comes to 336. If the longer text line takes 260, the tile needs 596 and
    // is compact below that.
    int needed = row->contentsMargins().left() + row->contentsMargins().right() + 24 +
                 (m_wide ? m_labelledButtons : 0) + m_details->sizeHint().width() +
                 m_menuButton->sizeHint().width() + 4 * row->spacing();
    int longest = 0;
    for (const QBoxLayout* line : m_lines) {
        int whole = 0;
        for (int i = 0; i < line->count(); ++i) {
            // The stretch at the end of a line holds no widget and drops out. isHidden() is asked
            // rather than isVisible(), because before the tile is on screen its children are not
            // visible yet but still need their room.
            if (const QWidget* w = line->itemAt(i)->widget(); w && !w->isHidden()) {
                whole += w->sizeHint().width() + line->spacing();
            }
        }
        longest = std::max(longest, whole);
    }
    needed += longest;
    // 560 at scale 1 is the floor: a tile that needs just 486 still turns compact below 560.
    const bool compact = width() < std::max(scaledPx(560), needed);
    for (const auto& [button, key] : {std::pair{m_restore, std::string_view(restoreBackup)},
                                      std::pair{m_download, std::string_view(filesDownload)}}) {
        // Emptying the text is what removes the label, so it is looked up again from its key when
        // the room returns. While it is gone the tooltip says what the button does, and the
        // accessible name is set in both cases.
        button->setText(compact ? QString() : l.text(key));
        button->setToolTip(compact ? plainToolTip(l.text(key)) : QString());
        button->setAccessibleName(l.text(key));
    }
}

// Builds the menu afresh for each opening, so its entries match the present width and callbacks.
// It does not show the menu; openMenu and contextMenuEvent do that and also set it to delete
// itself on close, without which menus would pile up under the window.
QMenu* BackupTile::buildMenu()
{
    const AppLocalizations l = AppLocalizations::of(this);
    // The window holds the menu: a refresh replaces the tile while its menu may still be open.
    auto* menu = new QMenu(window());
    menu->setObjectName(QStringLiteral("backupTileMenu"));
    stylePopupMenu(menu);
    // The actions run once the menu has closed, so a dialog they open is not under it.
    const auto later = [this](std::function<void()> action) {
        // Two steps: the outer function answers the menu entry, and the inner one waits in the
        // event queue. It is queued on the tile, so if the tile is destroyed first Qt drops the
        // call. The callback is copied into both.
        return [this, action = std::move(action)] {
            QMetaObject::invokeMethod(
                this,
                [action] {
                    if (action) {
                        action();
                    }
                },
                Qt::QueuedConnection);
        };
    };
    // These entries take the place of the hidden buttons; in a wide tile they would repeat them.
    if (!m_wide) {
        QAction* restore =
            buildPopupMenuItem(menu, QStringLiteral("restore"), l.text(restoreBackup),
                               QStringLiteral("restore"), std::nullopt, bool(m_actions.restore));
        connect(restore, &QAction::triggered, this, later(m_actions.restore));
        QAction* download = buildPopupMenuItem(menu, QStringLiteral("download"), l.text(filesDownload),
                                               QStringLiteral("download"));
        connect(download, &QAction::triggered, this, later(m_actions.download));
        menu->addSeparator();
    }
    // The state is fixed when the menu is built, and the entry asks for its opposite: with keep
    // true the box shows checked and a click calls pinAction(false).
    const bool keep = m_info.keep;
    QAction* pin = buildPopupMenuItem(
        menu, keep ? QStringLiteral("check_box") : QStringLiteral("check_box_outline_blank"),
        l.text(backupDoNotDelete), QStringLiteral("keep"));
    connect(pin, &QAction::triggered, this, later([pinAction = m_actions.pin, keep] {
                if (pinAction) {
                    pinAction(!keep);
                }
            }));
    // A pinned backup offers no delete: the entry stays, disabled, in the normal colour.
    const bool deletable = bool(m_actions.remove);
    // Whether delete is enabled follows from the remove callback being set, not from keep, so the
    // two have to be supplied in agreement. The text key is written as a string because delete is
    // a C++ keyword and cannot name a constant.
    QAction* remove = buildPopupMenuItem(
        menu, QStringLiteral("delete"), l.text("delete"), QStringLiteral("delete"),
        deletable ? std::optional<QColor>(PopupMenuColors::popupMenuDestructiveColor()) : std::nullopt,
        deletable);
    connect(remove, &QAction::triggered, this, later(m_actions.remove));
    return menu;
}

void BackupTile::openMenu()
{
    QMenu* menu = buildMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QPoint below = m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height()));
    // Polishing applies the style first, so that sizeHint() below gives the final width. The right
    // edges of menu and button then line up: a button at 700 that is 32 wide and a menu of 200 put
    // the menu at 532, ending at 732.
    menu->ensurePolished();
    popupInsideWindow(menu, QPoint(below.x() + m_menuButton->width() - menu->sizeHint().width(), below.y()),
                      this);
    // Makes an entry active at once, so the arrow keys and Enter work from there.
    if (!menu->actions().isEmpty()) {
        menu->setActiveAction(menu->actions().first());
    }
}

void BackupTile::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = buildMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // A right click opens the menu at the pointer. Opened from the keyboard there is no meaningful
    // pointer position, so it goes under the menu button instead.
    popupInsideWindow(menu,
                      event->reason() == QContextMenuEvent::Mouse
                          ? event->globalPos()
                          : m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height())),
                      this);
    // Accepting keeps the event from going on to the parent widget, which could open a menu of its
    // own.
    event->accept();
}

void BackupTile::enterEvent(QEnterEvent* event)
{
    // paintEvent reads this flag, and update() schedules that repaint; leaveEvent does the
    // reverse.
    m_hover = true;
    update();
    QFrame::enterEvent(event);
}

void BackupTile::leaveEvent(QEvent* event)
{
    m_hover = false;
    update();
    QFrame::leaveEvent(event);
}

// The base class is not called, so no QFrame border is drawn, just the rounded ground in one of
// two surface colours.
void BackupTile::paintEvent(QPaintEvent*)
{
    const ColorScheme& s = currentTheme().scheme;
    QPainter p(this);
    fillBackupShape(p, this, m_hover ? s.surfaceContainer : s.surfaceContainerLow);
}

} // namespace quorvan
