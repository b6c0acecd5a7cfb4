#pragma once

#include <QLayout>
#include <QList>

namespace quorvan {

// Lays its widgets out in reading order (left to right, or right to left), wrapping into as many lines as the
// width needs; each line is centred unless the lines start at the start side.
class FlowLayout : public QLayout {
  public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 4);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;
    void setLinesCentred(bool centred) { m_centred = centred; }

  private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> m_items;
    int m_spacing;
    bool m_centred = true;
};

} // namespace quorvan
