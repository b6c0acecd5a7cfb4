#pragma once

#include <QSize>

class QWidget;

namespace quorvan {

// Layout tests on the logical size of the window that holds a view.
namespace DeviceUtils {

inline bool isDesktopSized(QSize s)
{
    return s.width() > 900;
}
inline bool isWideButShort(QSize s)
{
    return s.height() < 480 && s.width() >= 640;
}
inline bool isSinglePane(QSize s)
{
    return s.width() <= 600;
}

// The size of the view's top-level window.
QSize windowSize(const QWidget* context);
bool isDesktopSized(const QWidget* context);
bool isWideButShort(const QWidget* context);
bool isSinglePane(const QWidget* context);

} // namespace DeviceUtils

// Never an iPad on this platform; the account client asks when it names the platform.
inline bool isIPad()
{
    return false;
}

} // namespace quorvan
