#pragma once

#include "foundation/runtime/task_scope.h"
#include "widgets/menus/app_menus.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace quorvan {

// The appearance choices in one small panel: theme mode, primary colour (the presets, the
// current colour when it is none of them, and the colour picker) and the items view. Each choice is stored at
// once through the settings' setters and the panel follows the theme that results. The colour
// picker is `pickColour`, the window's; without one its button is disabled.
using PickColour = std::function<QCoro::Task<void>(QWidget* context)>;
class AppearanceControls : public QWidget {
    Q_OBJECT
  public:
    AppearanceControls(std::function<AppMenuSettings()> settings, PickColour pickColour,
                       QWidget* parent = nullptr);

  private:
    void rebuild();

    std::function<AppMenuSettings()> m_settings;
    PickColour m_pickColour;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_column = nullptr;
    TaskScope m_tasks{QStringLiteral("AppearanceControls")};
};

// The panel with its heading: anchored under (or over) `anchor` when given, else as a dialog
// over `context`. Completes when it closes.
QCoro::Task<void> showAppearancePanel(QWidget* context, QWidget* anchor,
                                      std::function<AppMenuSettings()> settings, PickColour pickColour);

} // namespace quorvan
