#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QString>

#include <functional>

namespace quorvan {

// Glyphs of the bundled Material Icons font by their glyph name ("lock_outline", "sync").
// Names ending in "_outlined" use the plain glyph; an unknown name draws nothing.
QString iconGlyph(const QString& name);
QIcon materialIcon(const QString& name, const QColor& color, int size = 24);

// The glyph of a list row: in `color`, and while the row is selected in the colour `list` draws
// a selected row's text in, so it reads on the selection's fill as the row's name does.
QIcon listRowIcon(const QString& name, const QColor& color, const QWidget* list, int size = 24);

// The chevron of a row that leads on, pointing the way the text reads: right in left-to-right
// text, left in right-to-left text.
QString onwardChevron(Qt::LayoutDirection direction);

// A PNG of the glyph in `color`, `size` pixels square (with an "@2x" copy beside it), for style
// sheets, which take images only from files: its path, or an empty text when the glyph is
// unknown or the cache folder takes no file.
QString glyphImageFile(const QString& name, const QColor& color, int size);

struct AppTheme;
// A glyph whose colour is taken from the theme in effect each time it is drawn, so icons of
// long-lived views follow a theme switch. Disabled icons draw at 38 % opacity.
QIcon materialIcon(const QString& name, std::function<QColor(const AppTheme&)> color);

// A label that shows one glyph in a colour and size.
class IconLabel : public QLabel {
    Q_OBJECT
  public:
    // Without a colour of its own the glyph takes the text colour of the palette, also after a
    // theme switch.
    explicit IconLabel(const QString& name, int size = 24, QWidget* parent = nullptr);
    void setGlyph(const QString& name);
    void setColor(const QColor& color);
    // The colour taken from the theme in effect, now and again on every theme change, so that an
    // icon of a long-lived view does not keep the colour of the theme it was made under.
    void setColorRule(std::function<QColor(const AppTheme&)> rule);
    QString glyphName() const { return m_name; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void refresh();
    QString m_name;
    int m_size;
    QColor m_color;
    bool m_ownColor = false;
    std::function<QColor(const AppTheme&)> m_rule;
    bool m_followsTheme = false;
};

} // namespace quorvan
