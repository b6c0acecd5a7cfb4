#include "widgets/kit/wheel_guard.h"

#include <QEvent>
#include <QWidget>

namespace quorvan {

namespace {

// Kept by the field it watches: while the field has no focus, it passes the wheel on to its
// parents.
class WheelGuard : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Wheel) {
            return false;
        }
        const auto* field = static_cast<QWidget*>(watched);
        if (field->hasFocus()) {
            return false;
        }
        // Swallowed here yet not accepted: the application hands it to the parents, up to the
        // scroll area.
        event->ignore();
        return true;
    }
};

} // namespace

void leaveWheelToPage(QWidget* field)
{
    if (!field) {
        return;
    }
    if (field->focusPolicy() == Qt::WheelFocus) {
        field->setFocusPolicy(Qt::StrongFocus);
    }
    field->installEventFilter(new WheelGuard(field));
}

} // namespace quorvan
