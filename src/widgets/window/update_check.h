#pragma once

#include <QCoro/QCoroTask>

class QWidget;

namespace quorvan {

class AppUpdateService;
struct CustomUpdateConfig;

// Runs the update check for a view: offers an available update in a dialog; a manual check
// (from the settings) also reports "up to date" and failures in a snack bar. An automatic
// check never shows a failure. Completes when the check is done, without waiting for the dialog.
QCoro::Task<> checkForUpdates(QWidget* context, AppUpdateService& updates, bool manualCheck = false);

// The update dialog; a forced update cannot be dismissed. Completes when it closes.
QCoro::Task<> showUpdateDialog(QWidget* context, AppUpdateService& updates, const CustomUpdateConfig& config);

} // namespace quorvan
