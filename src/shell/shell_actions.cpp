#include "shell/shell_actions.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auto_lock_service.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/common/format_utils.h"

#include <QPointer>

namespace quorvan {

const std::vector<std::pair<std::string_view, QRgb>>& appColourPresets()
{
    static const std::vector<std::pair<std::string_view, QRgb>> presets{
        {l10n::key::colourRed, 0xFFE33241},    {l10n::key::colourBlue, 0xFF1E88E5},
        {l10n::key::colourIndigo, 0xFF3949AB}, {l10n::key::colourPurple, 0xFF5E35B1},
        {l10n::key::colourTeal, 0xFF00897B},   {l10n::key::colourGreen, 0xFF43A047},
        {l10n::key::colourOrange, 0xFFFB8C00}, {l10n::key::colourSlate, 0xFF546E7A},
    };
    return presets;
}

AppMenuSettings menuSettingsOf(SettingsViewModel* model, AutoLockService* autoLock)
{
    AppMenuSettings s;
    for (const auto& [key, colour] : appColourPresets()) {
        s.colourPresets.emplace_back(AppLocalizations::current().text(key), colour);
    }
    s.eventAlertLabel = [](int days) {
        return days > 0 ? AppLocalizations::current().format(l10n::key::eventAlertDaysBefore,
                                                             FormatUtils::localizeInt(days))
                        : AppLocalizations::current().text(l10n::key::eventAlertsOff);
    };
    if (!model) {
        return s;
    }
    QPointer<SettingsViewModel> m(model);
    s.themeMode = model->themeMode();
    s.setThemeMode = [m](ThemeMode mode) {
        if (m)
            m->setThemeMode(mode);
    };
    s.primaryColor = model->primaryColorValue();
    s.setPrimaryColor = [m](QRgb colour) {
        if (m)
            m->setPrimaryColor(QColor::fromRgba(colour));
    };
    s.gridView = model->isGridView();
    s.setGridView = [m](bool grid) {
        if (m)
            m->setGridView(grid);
    };
    s.gridFieldCount = model->gridFieldCount();
    s.setGridFieldCount = [m](int count) {
        if (m)
            m->setGridFieldCount(count);
    };
    s.borderStyle = model->borderStyle();
    s.setBorderStyle = [m](const QString& style) {
        if (m)
            m->setBorderStyle(style);
    };
    s.fontFamily = model->chosenFontFamily();
    s.setFontFamily = [m](std::optional<QString> family) {
        if (m)
            m->setFontFamily(family);
    };
    s.appScale = model->appScale();
    s.setAppScale = [m](double scale) {
        if (m)
            m->setAppScale(scale);
    };
    s.autoLockMinutes = model->autoLockTimeout();
    QPointer<AutoLockService> lock(autoLock);
    s.setAutoLockMinutes = [m, lock](int minutes) {
        if (m) {
            m->setAutoLockTimeout(minutes);
        }
        if (lock) {
            lock->updateTimeout(minutes);
        }
    };
    s.defaultTaskView = model->defaultTaskViewMode();
    s.setDefaultTaskView = [m](int mode) {
        if (m)
            m->setDefaultTaskViewMode(mode);
    };
    s.eventAlertDays = model->eventAlertDays();
    s.setEventAlertDays = [m](int days) {
        if (m)
            m->setEventAlertDays(days);
    };
    s.appLanguage = model->appLanguage();
    s.setAppLanguage = [m](const QString& code) {
        if (m)
            m->setAppLanguage(code);
    };
    s.persistSettings = model->persistSettings();
    s.setPersistSettings = [m](bool on) {
        if (m)
            m->setPersistSettings(on);
    };
    return s;
}

} // namespace quorvan
