#pragma once

#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>

class QMenu;
class QPushButton;

namespace quorvan {

struct SplitMenuEntry {
    QString icon;
    QString label;
    QVariant value;
    bool destructive = false;
};

// A main action joined to a drop-down arrow that opens a menu of further actions.
class SplitActionButton : public QWidget {
    Q_OBJECT
  public:
    SplitActionButton(const QString& label, const QString& icon, std::function<void()> onPressed,
                      std::function<std::vector<SplitMenuEntry>()> itemBuilder,
                      std::function<void(const QVariant&)> onSelected, double radius,
                      const QString& tooltip = QString(), const QString& menuTooltip = QString(),
                      bool compact = false, QWidget* parent = nullptr);

    QPushButton* mainPart() const { return m_main; }
    QPushButton* arrowPart() const { return m_arrow; }
    // The menu while it is open.
    QMenu* openMenu() const { return m_menu; }

  private:
    void showMenu();

    QPushButton* m_main;
    QPushButton* m_arrow;
    std::function<std::vector<SplitMenuEntry>()> m_itemBuilder;
    std::function<void(const QVariant&)> m_onSelected;
    QPointer<QMenu> m_menu;
};

} // namespace quorvan
