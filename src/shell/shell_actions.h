#pragma once

#include "widgets/common/app_actions.h"
#include "widgets/common/app_menus.h"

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

} // namespace quorvan
