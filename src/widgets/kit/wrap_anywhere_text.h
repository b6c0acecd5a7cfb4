#pragma once

#include "widgets/fonts/text_style.h"
#include "widgets/kit/themed_label.h"

#include <QTextEdit>

namespace quorvan {

// Selectable plain text in one style of the text theme that breaks between any two characters
// when a word is wider than its room (file names, keys, addresses), so nothing is cut; as tall
// as its wrapped lines. Follows theme changes.
class WrapAnywhereText : public QTextEdit {
    Q_OBJECT
  public:
    explicit WrapAnywhereText(const QString& text, TextRole role = TextRole::bodyMedium,
                              ThemeColor color = {}, QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void refresh();

    TextRole m_role;
    ThemeColor m_color;
};

} // namespace quorvan
