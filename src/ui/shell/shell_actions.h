#pragma once

#include "ui/common/app_actions.h"
#include "ui/common/app_menus.h"

namespace quorvan {

class AutoLockService;
class SettingsViewModel;

// The callbacks of the action table that belong to the main interface (sync now, go to a
// section, new item). The main interface fills them when it is shown and clears them when
// it goes; the root fills onOpenPalette. The root's shortcuts, palette and menu bar read it.
AppActionHost& shellActionHost();

// The eight preset primary colours with their catalogue keys, in order.
const std::vector<std::pair<const char*, QRgb>>& appColourPresets();

// The View and Settings menus' state and setters over the settings view model (empty setters
// when there is none).
AppMenuSettings menuSettingsOf(SettingsViewModel* settings, AutoLockService* autoLock = nullptr);

} // namespace quorvan
