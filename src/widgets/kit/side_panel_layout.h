#pragma once

#include "widgets/kit/action_bottom_bar.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace quorvan {

// One icon of the collapsed strip.
struct SidePanelIndicator {
    QString icon;
    QString label;
    std::optional<int> count;
    QString caption;
    // The panel section the indicator opens; may be empty.
    QString sectionKey;
    // For a label that changes after the panel is made: calls `relabel` with each new label for
    // as long as `view` stands. Optional.
    std::function<void(QObject* view, std::function<void(const QString&)> relabel)> followLabel;
};

// One section of a side panel, brought into view when the panel opens on its key.
class SidePanelSection : public QWidget {
    Q_OBJECT
  public:
    SidePanelSection(const QString& sectionKey, QWidget* content, QWidget* parent = nullptr);
    QString sectionKey() const { return m_key; }

  private:
    QString m_key;
};

// A screen's main content beside a side panel; a collapsible panel folds into a 64-pixel
// strip of indicators and opens again from its handle or an indicator.
class SidePanelLayout : public QWidget {
    Q_OBJECT
  public:
    struct Options {
        QList<ActionBarButton> actions;
        QWidget* footer = nullptr;
        bool panelOnStart = false;
        bool collapsible = false;
        QList<SidePanelIndicator> indicators;
        QString persistKey;
    };

    SidePanelLayout(QWidget* body, QWidget* panel, Options options, QWidget* parent = nullptr);

    // 40 % of the window's width, clamped to 300..380.
    static int widthFor(int screenWidth);
    // The open state per screen kind, for this run of the application only.
    static QHash<QString, bool>& openByKey();

    bool isCollapsed() const { return m_options.collapsible && !m_open; }
    void setOpen(bool open, const QString& focus = QString());
    QString focusKey() const { return m_focus; }
    int panelWidth() const;
    QToolButton* handle() const { return m_handle; }
    // Whether the handle's chevron points right.
    bool handlePointsRight() const { return isCollapsed() == m_options.panelOnStart; }
    QScrollArea* panelScroll() const { return m_scroll; }
    QWidget* strip() const { return m_strip; }

  Q_SIGNALS:
    void openChanged(bool open);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void relayout();
    void bringFocusIntoView();

    Options m_options;
    bool m_open = false;
    QString m_focus;
    QStackedWidget* m_panelStack;
    QScrollArea* m_scroll;
    QWidget* m_strip;
    QToolButton* m_handle = nullptr;
};

} // namespace quorvan
