#pragma once

#include "database/models/vault_file.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <functional>

namespace quorvan {

// The rounded floating surface every viewer bar sits on.
class ViewerBarSurface : public QWidget {
    Q_OBJECT
  public:
    explicit ViewerBarSurface(QWidget* child = nullptr, QWidget* parent = nullptr);
    void setChild(QWidget* child);
    // 0 for the flat border style, else the corner radius setting.
    static double cornerRadius();

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A compact icon button; no action draws it disabled.
QToolButton* viewerBarButton(const QString& icon, const QString& tooltip, std::function<void()> action,
                             const QString& objectName = QString());
// A flat icon-and-label button that fills its space.
QPushButton* viewerBarTextButton(const QString& icon, const QString& label, std::function<void()> action,
                                 const QString& objectName = QString());
QWidget* viewerBarSeparator();
// A one-line centred readout of fixed width with tabular figures.
QLabel* viewerBarReadout(const QString& text, int width, const QString& objectName = QString());

// A surface holding its children in one row.
class ViewerControlBar : public ViewerBarSurface {
    Q_OBJECT
  public:
    explicit ViewerControlBar(const QList<QWidget*>& children, QWidget* parent = nullptr);
};

// A scrollable centred column: icon, title, body (missing files, failed loads).
QWidget* fileMessagePanel(const QString& icon, const QString& title, const QString& body);
// Icon by kind, "size · type" and, when no viewer fits, the no-preview note.
QWidget* fileUnsupportedPanel(const VaultFile& file);

QString fileKindIcon(FileKind kind);

// Takes every item out of a layout; their views are hidden and deleted later.
void clearLayout(QLayout* layout);

// A holder that shows what `build` makes and builds it again on every `signal` of `source`.
template <typename Sender, typename Signal>
QWidget* rebuiltOn(const QString& objectName, std::function<QWidget*()> build, Sender* source, Signal signal)
{
    auto* host = new QWidget;
    host->setObjectName(objectName);
    auto* layout = new QHBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(build());
    if (source) {
        QObject::connect(source, signal, host, [layout, build] {
            clearLayout(layout);
            layout->addWidget(build());
        });
    }
    return host;
}

} // namespace quorvan
