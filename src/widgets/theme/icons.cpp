/*
 * Draws icons as characters of an icon font: a name is looked up in a table of code points and the
 * character is painted as text in the wanted colour. That step feeds several outputs: an icon that
 * asks the theme for its colour at each paint, an icon of fixed pixmaps, PNG files kept in the
 * cache directory, and a label that redraws itself when its glyph or colour changes. A name
 * outside the table yields empty text, so the icon stays blank rather than failing. The bundled
 * fonts are registered before the icon font is used.
 */
#include "widgets/theme/icons.h"

#include "foundation/runtime/file_writes.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/theme/theme_manager.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QStandardPaths>
#include <QWidget>

namespace quorvan {

namespace {

// The table is built on the first call and shared from then on. Some names are listed more than
// once, such as vpn_key, link and arrow_upward, with the same value each time, so it does not
// matter which entry the hash keeps; give a changed value to every copy. The value type holds one
// UTF-16 unit, so a glyph above 0xffff would need a wider type here and in iconGlyph.
const QHash<QString, char16_t>& codepoints()
{
    static const QHash<QString, char16_t> map{{"keyboard_command_key", 0xeae7},
                                              {"email", 0xe0be},
                                              {"lock_open", 0xe898},
                                              {"vpn_key", 0xe0da},
                                              {"face", 0xe87c},
                                              {"fingerprint", 0xe90d},
                                              {"mark_email_read", 0xf18c},
                                              {"forward_to_inbox", 0xf187},
                                              {"support_agent", 0xf0e2},
                                              {"arrow_forward", 0xe5c8},
                                              {"create_new_folder", 0xe2cc},
                                              {"visibility_off", 0xe8f5},
                                              {"add", 0xe145},
                                              {"sync", 0xe627},
                                              {"lock_outline", 0xe899},
                                              {"lock", 0xe897},
                                              {"logout", 0xe9ba},
                                              {"palette", 0xe40a},
                                              {"contrast", 0xeb37},
                                              {"brightness_auto", 0xe1ab},
                                              {"light_mode", 0xe518},
                                              {"dark_mode", 0xe51c},
                                              {"view_agenda", 0xe8e9},
                                              {"grid_view", 0xe9b0},
                                              {"view_list", 0xe8ef},
                                              {"backup", 0xe864},
                                              {"settings_backup_restore", 0xe8ba},
                                              {"file_upload", 0xe2c6},
                                              {"file_download", 0xe2c4},
                                              {"key", 0xe73c},
                                              {"password", 0xf042},
                                              {"refresh", 0xe5d5},
                                              {"short_text", 0xe261},
                                              {"send", 0xe163},
                                              {"alternate_email", 0xe0e6},
                                              {"link", 0xe157},
                                              {"notifications_none", 0xe7f5},
                                              {"open_in_new", 0xe89e},
                                              {"history", 0xe889},
                                              {"file_copy", 0xe173},
                                              {"add_link", 0xe178},
                                              {"image", 0xe3f4},
                                              {"calendar_today", 0xe935},
                                              {"error", 0xe000},
                                              {"qr_code_scanner", 0xf206},
                                              {"storage", 0xe1db},
                                              {"delete_forever", 0xe92b},
                                              {"home", 0xe88a},
                                              {"note", 0xe06f},
                                              {"check_circle_outline", 0xe92d},
                                              {"security", 0xe32a},
                                              {"settings", 0xe8b8},
                                              {"brightness_6", 0xe3ab},
                                              {"border_style", 0xe231},
                                              {"font_download", 0xe167},
                                              {"aspect_ratio", 0xe85b},
                                              {"title", 0xe264},
                                              {"account_circle", 0xe853},
                                              {"timer", 0xe425},
                                              {"language", 0xe894},
                                              {"info_outline", 0xe88f},
                                              {"info", 0xe88e},
                                              {"cloud_off", 0xe2c1},
                                              {"check", 0xe5ca},
                                              {"search", 0xe8b6},
                                              {"close", 0xe5cd},
                                              {"arrow_drop_down", 0xe5c5},
                                              {"arrow_drop_up", 0xe5c7},
                                              {"chevron_left", 0xe5cb},
                                              {"chevron_right", 0xe5cc},
                                              {"play_circle_outline", 0xe039},
                                              {"book", 0xe865},
                                              {"error_outline", 0xe001},
                                              {"check_circle", 0xe86c},
                                              {"delete", 0xe872},
                                              {"edit", 0xe3c9},
                                              {"content_copy", 0xe14d},
                                              {"more_vert", 0xe5d4},
                                              {"folder", 0xe2c7},
                                              {"share", 0xe80d},
                                              {"menu", 0xe5d2},
                                              {"visibility", 0xe8f4},
                                              {"arrow_back", 0xe5c4},
                                              {"expand_more", 0xe5cf},
                                              {"notifications", 0xe7f4},
                                              {"star", 0xe838},
                                              {"event", 0xe878},
                                              {"task_alt", 0xe2e6},
                                              {"devices", 0xe1b1},
                                              {"description", 0xe873},
                                              {"attach_file", 0xe226},
                                              {"qr_code", 0xef6b},
                                              {"tune", 0xe429},
                                              {"sort", 0xe164},
                                              {"filter_list", 0xe152},
                                              {"cloud_done", 0xe2bf},
                                              {"done", 0xe876},
                                              {"warning", 0xe002},
                                              {"upload", 0xf09b},
                                              {"download", 0xf090},
                                              {"person", 0xe7fd},
                                              {"schedule", 0xe8b5},
                                              {"apartment", 0xea40},
                                              {"vpn_key", 0xe0da},
                                              {"account_balance", 0xe84f},
                                              {"pedal_bike", 0xeb29},
                                              {"two_wheeler", 0xe9f9},
                                              {"cake", 0xe7e9},
                                              {"bookmark", 0xe866},
                                              {"business", 0xe0af},
                                              {"directions_car", 0xe531},
                                              {"checkroom", 0xf19e},
                                              {"computer", 0xe30a},
                                              {"credit_card", 0xe870},
                                              {"badge", 0xea67},
                                              {"school", 0xe80c},
                                              {"card_giftcard", 0xe8f6},
                                              {"local_hospital", 0xe548},
                                              {"house", 0xea44},
                                              {"fingerprint", 0xe90d},
                                              {"shield", 0xe9e0},
                                              {"trending_up", 0xe8e5},
                                              {"gavel", 0xe90e},
                                              {"favorite", 0xe87d},
                                              {"card_membership", 0xe8f7},
                                              {"smartphone", 0xe32c},
                                              {"sticky_note_2", 0xf1fc},
                                              {"category", 0xe574},
                                              {"portrait", 0xe416},
                                              {"pin", 0xf045},
                                              {"medication", 0xf033},
                                              {"dns", 0xe875},
                                              {"storefront", 0xea12},
                                              {"tablet_android", 0xe330},
                                              {"list_alt", 0xe0ee},
                                              {"touch_app", 0xe913},
                                              {"build", 0xe869},
                                              {"filter_alt", 0xef4f},
                                              {"people", 0xe7fb},
                                              {"people_outline", 0xe7fc},
                                              {"inventory", 0xe179},
                                              {"link_off", 0xe16f},
                                              {"mark_email_unread", 0xf18a},
                                              {"check_box", 0xe834},
                                              {"check_box_outline_blank", 0xe835},
                                              {"select_all", 0xe162},
                                              {"deselect", 0xebb6},
                                              {"sort_by_alpha", 0xe053},
                                              {"all_inclusive", 0xeb3d},
                                              {"sync_disabled", 0xe628},
                                              {"notes", 0xe26c},
                                              {"checklist", 0xe6b1},
                                              {"help_outline", 0xe8fd},
                                              {"notifications_active", 0xe7f7},
                                              {"notifications_off", 0xe7f6},
                                              {"file_download_done", 0xe9aa},
                                              {"call_received", 0xe0b5},
                                              {"call_made", 0xe0b2},
                                              {"swap_horiz", 0xe8d4},
                                              {"open_in_full", 0xf1ce},
                                              {"close_fullscreen", 0xf1cf},
                                              {"apps", 0xe5c3},
                                              {"support_agent", 0xf0e2},
                                              {"label", 0xe892},
                                              // task views
                                              {"timeline", 0xe922},
                                              {"today", 0xe8df},
                                              {"date_range", 0xe916},
                                              {"flag", 0xe153},
                                              {"arrow_upward", 0xe5d8},
                                              {"arrow_downward", 0xe5db},
                                              {"view_column", 0xe8ec},
                                              {"list", 0xe896},
                                              {"undo", 0xe166},
                                              {"redo", 0xe15a},
                                              {"format_size", 0xe245},
                                              {"format_bold", 0xe238},
                                              {"format_italic", 0xe23f},
                                              {"format_underlined", 0xe249},
                                              {"format_strikethrough", 0xe257},
                                              {"code", 0xe86f},
                                              {"subscript", 0xf111},
                                              {"superscript", 0xf112},
                                              {"format_color_text", 0xe23c},
                                              {"format_color_fill", 0xe23a},
                                              {"format_clear", 0xe239},
                                              {"format_align_left", 0xe236},
                                              {"format_align_center", 0xe234},
                                              {"format_align_right", 0xe237},
                                              {"format_align_justify", 0xe235},
                                              {"format_list_numbered", 0xe242},
                                              {"format_list_bulleted", 0xe241},
                                              {"format_quote", 0xe244},
                                              {"format_indent_increase", 0xe23e},
                                              {"format_indent_decrease", 0xe23d},
                                              {"link", 0xe157},
                                              {"expand_less", 0xe5ce},
                                              {"alarm", 0xe855},
                                              {"warning_amber", 0xf083},
                                              {"event_busy", 0xe615},
                                              {"search_off", 0xea76},
                                              {"save", 0xe161},
                                              {"delete_outline", 0xe92e},
                                              {"calendar_today", 0xe935},
                                              {"subject", 0xe8d2},
                                              {"text_fields", 0xe262},
                                              {"access_time", 0xe192},
                                              {"arrow_upward", 0xe5d8},
                                              {"arrow_downward", 0xe5db},
                                              {"playlist_add", 0xe03b},
                                              {"qr_code_scanner", 0xf206},
                                              {"text_format", 0xe165},
                                              {"zoom_in", 0xe8ff},
                                              {"zoom_out", 0xe900},
                                              {"rotate_left", 0xe419},
                                              {"rotate_right", 0xe41a},
                                              {"fit_screen", 0xea10},
                                              {"fullscreen", 0xe5d0},
                                              {"fullscreen_exit", 0xe5d1},
                                              {"text_decrease", 0xeadd},
                                              {"text_increase", 0xeae2},
                                              {"wrap_text", 0xe25b},
                                              {"hourglass_empty", 0xe88b},
                                              {"picture_as_pdf", 0xe415},
                                              {"photo_camera", 0xe412},
                                              {"photo_library", 0xe413},
                                              {"delete_sweep", 0xe16c},
                                              {"add_box", 0xe146},
                                              {"manage_search", 0xf02f},
                                              {"sync_problem", 0xe629},
                                              {"cloud_queue", 0xe2c2},
                                              {"content_paste_off", 0xe4f8},
                                              {"rounded_corner", 0xe920},
                                              {"view_kanban", 0xeb7f},
                                              {"attach_money", 0xe227},
                                              {"privacy_tip", 0xf0dc},
                                              {"system_update", 0xe62a},
                                              {"remove", 0xe15b},
                                              {"mail", 0xe158},
                                              {"verified_user", 0xe8e8},
                                              {"pie_chart", 0xe6c4},
                                              {"north_east", 0xf1e1},
                                              {"south_west", 0xf1e3},
                                              {"swap_vert", 0xe8d5},
                                              {"cloud_upload", 0xe2c3},
                                              {"person_remove", 0xef66},
                                              {"person_add", 0xe7fe},
                                              {"radio_button_unchecked", 0xe836},
                                              {"laptop", 0xe31e},
                                              {"person_outline", 0xe7ff},
                                              {"wifi_tethering", 0xe1e2},
                                              {"sync_alt", 0xea18},
                                              {"priority_high", 0xe645},
                                              {"lan", 0xeb2f},
                                              {"wifi_off", 0xe648},
                                              {"autorenew", 0xe863},
                                              {"folder_copy", 0xebbd},
                                              {"restore", 0xe8b3},
                                              {"folder_off", 0xeb83},
                                              {"verified", 0xef76},
                                              {"usb_off", 0xe4fa},
                                              {"folder_open", 0xe2c8},
                                              {"devices_other", 0xe337}};
    return map;
}

// Paints one glyph centred in the rectangle, for both the theme-following icon engine and the
// cached image files. The painter belongs to the caller, so its font, pen and hints are put back
// at the end.
void drawGlyph(QPainter* p, const QRect& rect, const QString& name, const QColor& color)
{
    registerBundledFonts();
    QFont font(iconFontFamily());
    // The shorter side sets the size, so a rectangle of 40 by 24 gets a 24 pixel glyph with free
    // space left and right. A pixel size, unlike a point size, does not depend on the screen's
    // DPI.
    font.setPixelSize(std::min(rect.width(), rect.height()));
    p->save();
    p->setRenderHint(QPainter::TextAntialiasing);
    p->setFont(font);
    p->setPen(color);
    p->drawText(rect, Qt::AlignCenter, iconGlyph(name));
    p->restore();
}

// Holds the name and a colour rule instead of finished pixels. A theme change thus shows at the
// next paint without building the icon anew, though the widget holding the icon still has to be
// repainted.
class GlyphIconEngine : public QIconEngine {
  public:
    GlyphIconEngine(QString name, std::function<QColor(const AppTheme&)> color)
        : m_name(std::move(name)), m_color(std::move(color))
    {
    }

    // The mode matters just for the disabled look; active and selected icons are painted like
    // normal ones, and the on/off state is ignored. An icon that must change colour in a selected
    // row needs its own pixmap for that mode, as listRowIcon adds.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        // The rule is asked on each paint and must hold a callable, since calling an empty
        // std::function throws.
        QColor c = m_color(currentTheme());
        if (mode == QIcon::Disabled) {
            // Scales the alpha the rule gave rather than replacing it, so an already translucent
            // colour fades further: 0.5 becomes 0.19.
            c.setAlphaF(c.alphaF() * 0.38f);
        }
        drawGlyph(painter, rect, m_name, c);
    }

    // A request without a scale gets one bitmap pixel for each pixel of the size.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // The size counts logical pixels here: 24 by 24 at scale 2 makes a bitmap of 48 by 48 with a
    // pixel ratio of 2. The glyph is then painted into a 24 by 24 rectangle and still fills the
    // bitmap, drawn at full sharpness instead of enlarged.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        QPixmap pm(size * scale);
        pm.setDevicePixelRatio(scale);
        // A new pixmap starts with undefined content, so it is cleared before the glyph goes on.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

    // QIcon asks for a clone when a shared icon has to be detached. The copy carries the rule as
    // well as the name, so it goes on following the theme.
    QIconEngine* clone() const override { return new GlyphIconEngine(m_name, m_color); }

  private:
    QString m_name;
    std::function<QColor(const AppTheme&)> m_color;
};

} // namespace

// The icon owns the engine and deletes it. The rule is kept as long as the icon or a copy of it
// lives, so whatever it captures by reference or pointer must last that long too.
QIcon materialIcon(const QString& name, std::function<QColor(const AppTheme&)> color)
{
    return QIcon(new GlyphIconEngine(name, std::move(color)));
}

// Picks the chevron that points onward in reading direction. Any value other than right-to-left,
// the automatic one included, counts as left-to-right, so pass a resolved direction such as a
// widget's own.
QString onwardChevron(Qt::LayoutDirection direction)
{
    return direction == Qt::RightToLeft ? QStringLiteral("chevron_left") : QStringLiteral("chevron_right");
}

// Gives the character to draw as a string of one unit, or an empty string for an unknown name. The
// drawing functions pass the result straight to drawText, where empty text leaves the background
// untouched, while glyphImageFile tests for it to avoid writing a blank file.
QString iconGlyph(const QString& name)
{
    QString key = name;
    // The full name is tried first, so an entry spelt with the suffix would win over the shortened
    // one. Otherwise edit_outlined falls back to edit. Names ending in _outline, such as
    // person_outline, are entries of their own and are not shortened.
    if (!codepoints().contains(key) && key.endsWith(QLatin1String("_outlined"))) {
        // Nine is the length of the suffix tested above, underscore included; the two must change
        // together.
        key.chop(9);
    }
    const auto it = codepoints().constFind(key);
    return it == codepoints().constEnd() ? QString() : QString(QChar(*it));
}

// Unlike the overload with a rule, this one draws at once and freezes the colour, so after a theme
// change the caller has to make a new icon. It suits colours that do not come from the theme or
// owners that rebuild their icons themselves, as IconLabel does.
QIcon materialIcon(const QString& name, const QColor& color, int size)
{
    registerBundledFonts();
    QIcon icon;
    // Plain and double density are both stored, so QIcon can pick the one that fits the screen.
    // For size 24 these are bitmaps of 24 and 48 pixels.
    for (const qreal dpr : {1.0, 2.0}) {
        QPixmap pm(QSize(size, size) * dpr);
        // With the ratio set before the painter is opened, the font size and the rectangle below
        // stay in logical pixels and are the same for both densities.
        pm.setDevicePixelRatio(dpr);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::TextAntialiasing);
        QFont font(iconFontFamily());
        font.setPixelSize(size);
        p.setFont(font);
        p.setPen(color);
        p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, iconGlyph(name));
        // Painting is finished before the icon takes its copy, so the pixmap is no longer in use
        // by a painter when it is shared.
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

// Adds a second look for the selected row, because the row's own colour may not stand out on the
// highlight. Item views ask for the selected mode when they paint a selected row. Both colours are
// fixed at the time of the call, so the icon has to be made again after the list's palette
// changes.
QIcon listRowIcon(const QString& name, const QColor& color, const QWidget* list, int size)
{
    QIcon icon = materialIcon(name, color, size);
    const QColor selected = list->palette().color(QPalette::HighlightedText);
    // The selected look is added at the list's current pixel ratio alone, while the normal look
    // keeps both densities from materialIcon.
    icon.addPixmap(materialIcon(name, selected, size).pixmap(QSize(size, size), list->devicePixelRatioF()),
                   QIcon::Selected);
    return icon;
}

// Returns the path of a PNG of the glyph, drawing it on first need and reusing it afterwards. An
// empty string stands for each failure: an unknown name, a size of zero or less, no cache
// location, a folder that cannot be made or a file that cannot be written. Callers have to handle
// that result, since no error is reported otherwise.
QString glyphImageFile(const QString& name, const QColor& color, int size)
{
    if (iconGlyph(name).isEmpty() || size <= 0) {
        return QString();
    }
    // Named by everything drawn, so a file once written is right for every later caller and
    // every process; a colour or size seen for the first time adds a file of a few hundred bytes.
    const QString base = QStringLiteral("%1-%2-%3")
                             .arg(name, QString::number(color.rgba(), 16).rightJustified(8, QLatin1Char('0')))
                             .arg(size);
    const QString root = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // Without this test the folder below would become /glyphs at the root of the file system.
    if (root.isEmpty()) {
        return QString();
    }
    const QString dir = root + QStringLiteral("/glyphs");
    // A check glyph in opaque red at size 18 becomes check-ffff0000-18.png. The colour is padded
    // to eight digits, so a low alpha keeps its leading zeros and the names have a uniform form.
    const QString path = dir + QLatin1Char('/') + base + QStringLiteral(".png");
    // The double-density copy sits beside the plain one, where QIcon looks for it.
    const QString sharp = dir + QLatin1Char('/') + base + QStringLiteral("@2x.png");
    // Both densities must be there, so a pair left half written is drawn again. Just the existence
    // is tested, not the content: after a change to the drawing or the font, files already cached
    // stay in use unless the name changes as well.
    if (QFileInfo::exists(path) && QFileInfo::exists(sharp)) {
        return QDir::fromNativeSeparators(path);
    }
    // Also succeeds when the folder is there already, so another process making it first does no
    // harm.
    if (!QDir().mkpath(dir)) {
        return QString();
    }
    // The plain file is written first. If the double one then fails, the plain one stays on disk
    // but the caller gets an empty string, and the next call starts over with both.
    for (const int scale : {1, 2}) {
        // QSaveFile writes to a temporary file and puts it under the final name at the commit, so
        // a reader does not meet a half-written image. Leaving the function before the commit
        // discards the temporary file.
        QSaveFile file(scale == 1 ? path : sharp);
        // No pixel ratio is set on the image, so its rectangle is in real pixels and drawGlyph
        // picks the doubled font size by itself: size 18 gives a 36 pixel glyph in the second
        // file.
        QImage image(size * scale, size * scale, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        drawGlyph(&painter, image.rect(), name, color);
        // The painter must let go of the image before the image is saved.
        painter.end();
        // The order counts: the file has to be open before the image is encoded into it, and the
        // commit is reached just when both steps succeeded, so a failed encoding does not replace
        // an existing file.
        if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !flushAndCommit(file)) {
            return QString();
        }
    }
    return QDir::fromNativeSeparators(path);
}

// Starts with the palette's text colour. The QLabel base is complete when the members are
// initialised, so palette() can be read here.
IconLabel::IconLabel(const QString& name, int size, QWidget* parent)
    : QLabel(parent), m_name(name), m_size(size), m_color(palette().color(QPalette::WindowText))
{
    // The label takes exactly the glyph's square, so a later change of glyph or colour does not
    // move the layout around it.
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
    refresh();
}

void IconLabel::setGlyph(const QString& name)
{
    m_name = name;
    refresh();
}

void IconLabel::setColor(const QColor& color)
{
    // Dropping the rule keeps the next theme change from overwriting this colour. A connection
    // made earlier by setColorRule stays, but finds no rule and does nothing.
    m_rule = {};
    m_color = color;
    // From here on changeEvent leaves the colour alone when the palette changes.
    m_ownColor = true;
    refresh();
}

// Makes the label take its colour from the theme, now and after each theme change. A later rule
// replaces this one, and setColor ends it.
void IconLabel::setColorRule(std::function<QColor(const AppTheme&)> rule)
{
    // Connects once however often a rule is set; a second connection would redraw the label twice
    // per theme change. The slot reads m_rule when the signal arrives, so it serves whichever rule
    // is current.
    if (!m_followsTheme) {
        m_followsTheme = true;
        // Passing the label as context ends the connection when the label is destroyed, so the
        // captured pointer does not outlive it.
        connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] {
            if (m_rule) {
                m_color = m_rule(currentTheme());
                refresh();
            }
        });
    }
    m_rule = std::move(rule);
    // The rule is applied at once so the label need not wait for a theme change; it must therefore
    // hold a callable.
    m_color = m_rule(currentTheme());
    m_ownColor = true;
    refresh();
}

void IconLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    // Follows the palette while no colour was given explicitly. Comparing first avoids a redraw
    // for palette changes that leave the text colour as it was.
    if (event->type() == QEvent::PaletteChange && !m_ownColor &&
        palette().color(QPalette::WindowText) != m_color) {
        m_color = palette().color(QPalette::WindowText);
        refresh();
    }
}

// The constructor, the setters and both change handlers end here after updating the name or the
// colour. The pixmap holds fixed pixels, so a change to either member stays invisible until this
// runs.
void IconLabel::refresh()
{
    setPixmap(materialIcon(m_name, m_color, m_size).pixmap(m_size, m_size));
}

} // namespace quorvan
