#pragma once

#include <QColor>
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

class QPushButton;

namespace quorvan {

// The common layout of the small panels that open from the status bar's segments: a heading
// with its icon, label/value rows, free body views and a wrapping row of buttons.
class StatusPanel : public QWidget {
    Q_OBJECT
  public:
    StatusPanel(const QString& icon, const QColor& color, const QString& title,
                const QList<QPair<QString, QString>>& rows, const QList<QWidget*>& body,
                const QList<QPushButton*>& actions, QWidget* parent = nullptr);
};

// A secondary text button of the panels, in the popup-menu label colour.
QPushButton* statusSecondaryButton(const QString& label);

// The place of a sync-status button in the main interface's app bars; it shows nothing.
class StatusButton : public QWidget {
    Q_OBJECT
  public:
    explicit StatusButton(QWidget* parent = nullptr) : QWidget(parent)
    {
        setFixedSize(0, 0);
        hide();
    }
};

} // namespace quorvan
