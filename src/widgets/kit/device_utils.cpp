/*
 * Runs the layout tests on a view's top-level window; a null view gives the invalid size -1 by -1,
 * which passes only the single-pane test.
 */
#include "widgets/kit/device_utils.h"

#include <QWidget>

namespace quorvan::DeviceUtils {

QSize windowSize(const QWidget* context)
{
    return context ? context->window()->size() : QSize();
}

bool isDesktopSized(const QWidget* context)
{
    return isDesktopSized(windowSize(context));
}
bool isWideButShort(const QWidget* context)
{
    return isWideButShort(windowSize(context));
}
bool isSinglePane(const QWidget* context)
{
    return isSinglePane(windowSize(context));
}

} // namespace quorvan::DeviceUtils
