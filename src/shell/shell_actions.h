#pragma once

#include "widgets/menus/app_actions.h"
#include "widgets/menus/app_menus.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>

#include <optional>
#include <string_view>

namespace quorvan {

class AutoLockService;
class ServiceRegistry;
class SettingsViewModel;

// The eight preset primary colours with their catalogue keys, in order.
const std::vector<std::pair<std::string_view, QRgb>>& appColourPresets();

// The View and Settings menus' state and setters over the settings view model (empty setters
// when there is none). The changes run under the registry's hook scope.
AppMenuSettings menuSettingsOf(SettingsViewModel* settings, ServiceRegistry* registry,
                               AutoLockService* autoLock = nullptr);

// The export flow with the registry's services, started from `context`: the selected items
// when ids are given, else the whole vault. The registry is checked once before the flow starts.
QCoro::Task<void> runExportFlow(QPointer<ServiceRegistry> registry, QPointer<QWidget> context,
                                std::optional<QStringList> itemIds = std::nullopt);
// The import flow the same way. It announces what it wrote; every list of the vault reloads
// from that notice.
QCoro::Task<void> runImportFlow(QPointer<ServiceRegistry> registry, QPointer<QWidget> context);

} // namespace quorvan
