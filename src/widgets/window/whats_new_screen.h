#pragma once

#include "services/whats_new/whats_new_service.h"

#include <QCoro/QCoroTask>
#include <QWidget>

class QStackedWidget;
class QPushButton;

namespace quorvan {

class PrimaryButton;

// The release notes, one page at a time, with a dots indicator, "Skip" and "Next"/"Got it".
class WhatsNewScreen : public QWidget {
    Q_OBJECT
  public:
    explicit WhatsNewScreen(QList<WhatsNewPage> pages, QWidget* parent = nullptr);

    // Shows the screen over the whole window; completes when it closes.
    static QCoro::Task<> show(QWidget* context, QList<WhatsNewPage> pages);

    int index() const { return m_index; }
    int pageCount() const { return static_cast<int>(m_pages.size()); }
    bool isLast() const { return m_index >= pageCount() - 1; }
    QPushButton* skipButton() const { return m_skip; }
    PrimaryButton* nextButton() const { return m_next; }
    void next();

  Q_SIGNALS:
    void closed();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void setIndex(int index);
    QWidget* pageView(const WhatsNewPage& page);

    QList<WhatsNewPage> m_pages;
    int m_index = 0;
    QStackedWidget* m_stack;
    QWidget* m_dots;
    QPushButton* m_skip;
    PrimaryButton* m_next;
};

} // namespace quorvan
