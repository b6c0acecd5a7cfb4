/*
 * Builds the menus' settings bundle and starts the export and import flows over the registry's
 * services. menuSettingsOf() pairs each value read from the settings view model with a setter that
 * starts the matching change as a task, so menu code never waits for it. The values are a
 * snapshot: after a change the bundle has to be built again to show it, while the setters keep
 * acting on the live view model. The flows get their services as one bundle made from the registry
 * at the start.
 */
#include "shell/shell_actions.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auto_lock_service.h"
#include "shell/service_registry.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/import_export/import_export_flows.h"
#include "widgets/kit/format_utils.h"

#include <QPointer>

namespace quorvan {

const std::vector<std::pair<std::string_view, QRgb>>& appColourPresets()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The colours are 0xAARRGGBB: 0xFFE33241 is opaque with red E3, green 32 and blue
    // 41.
    static const std::vector<std::pair<std::string_view, QRgb>> presets{
        {l10n::key::colourRed, 0xFFE33241},    {l10n::key::colourBlue, 0xFF1E88E5},
        {l10n::key::colourIndigo, 0xFF3949AB}, {l10n::key::colourPurple, 0xFF5E35B1},
        {l10n::key::colourTeal, 0xFF00897B},   {l10n::key::colourGreen, 0xFF43A047},
        {l10n::key::colourOrange, 0xFFFB8C00}, {l10n::key::colourSlate, 0xFF546E7A},
    };
    return presets;
}

namespace {

// A setter for the menus that runs `change` on the view model under the registry's hook scope,
// and does nothing once either is gone.
template <class Change>
auto settingsChange(QPointer<SettingsViewModel> model, QPointer<ServiceRegistry> registry, Change change)
{
    // Setting three grid fields, for example, calls change(*model, 3), which returns the view
    // model's task for start() to run. Both pointers are tested on each call, so a null registry
    // passed to menuSettingsOf() leaves setters that do nothing.
    return [model, registry, change](auto... value) {
        if (model && registry) {
            registry->hookTasks().start(change(*model, value...), "a settings change from the menus");
        }
    };
}

} // namespace

AppMenuSettings menuSettingsOf(SettingsViewModel* model, ServiceRegistry* registry, AutoLockService* autoLock)
{
    AppMenuSettings s;
    // Names are resolved here in the current language, so a bundle made before a language switch
    // keeps the old ones.
    for (const auto& [key, colour] : appColourPresets()) {
        s.colourPresets.emplace_back(AppLocalizations::current().text(key), colour);
    }
    // With 3 the text is formatted with the localised number; 0 and negative values give the "off"
    // text. The language is looked up on each call, unlike the preset names above.
    s.eventAlertLabel = [](int days) {
        return days > 0 ? AppLocalizations::current().format(l10n::key::eventAlertDaysBefore,
                                                             FormatUtils::localizeInt(days))
                        : AppLocalizations::current().text(l10n::key::eventAlertsOff);
    };
    // The presets and the alert label need no view model and are filled by now; everything after
    // this reads from it.
    if (!model) {
        return s;
    }
    QPointer<SettingsViewModel> m(model);
    QPointer<ServiceRegistry> r(registry);
    s.themeMode = model->themeMode();
    s.setThemeMode =
        settingsChange(m, r, [](SettingsViewModel& vm, ThemeMode mode) { return vm.setThemeMode(mode); });
    s.primaryColor = model->primaryColorValue();
    // The menus deal in QRgb and the view model in QColor; fromRgba() keeps the alpha byte, which
    // the plain QColor(QRgb) constructor would ignore.
    s.setPrimaryColor = settingsChange(m, r, [](SettingsViewModel& vm, QRgb colour) {
        return vm.setPrimaryColor(QColor::fromRgba(colour));
    });
    s.gridView = model->isGridView();
    s.setGridView =
        settingsChange(m, r, [](SettingsViewModel& vm, bool grid) { return vm.setGridView(grid); });
    s.gridFieldCount = model->gridFieldCount();
    s.setGridFieldCount =
        settingsChange(m, r, [](SettingsViewModel& vm, int count) { return vm.setGridFieldCount(count); });
    s.borderStyle = model->borderStyle();
    s.setBorderStyle = settingsChange(
        m, r, [](SettingsViewModel& vm, const QString& style) { return vm.setBorderStyle(style); });
    s.fontFamily = model->chosenFontFamily();
    s.setFontFamily = settingsChange(
        m, r, [](SettingsViewModel& vm, std::optional<QString> family) { return vm.setFontFamily(family); });
    s.appScale = model->appScale();
    s.setAppScale =
        settingsChange(m, r, [](SettingsViewModel& vm, double scale) { return vm.setAppScale(scale); });
    s.autoLockMinutes = model->autoLockTimeout();
    // The service is optional: with the default null pointer the timeout is still saved, but no
    // running timer is told.
    QPointer<AutoLockService> lock(autoLock);
    const auto saveAutoLock = settingsChange(
        m, r, [](SettingsViewModel& vm, int minutes) { return vm.setAutoLockTimeout(minutes); });
    // Two steps: the save is started as a task, then the lock service gets the same minutes
    // directly, without waiting for the save to finish.
    s.setAutoLockMinutes = [saveAutoLock, lock](int minutes) {
        saveAutoLock(minutes);
        if (lock) {
            lock->updateTimeout(minutes);
        }
    };
    s.defaultTaskView = model->defaultTaskViewMode();
    s.setDefaultTaskView =
        settingsChange(m, r, [](SettingsViewModel& vm, int mode) { return vm.setDefaultTaskViewMode(mode); });
    s.eventAlertDays = model->eventAlertDays();
    s.setEventAlertDays =
        settingsChange(m, r, [](SettingsViewModel& vm, int days) { return vm.setEventAlertDays(days); });
    s.appLanguage = model->appLanguage();
    s.setAppLanguage = settingsChange(
        m, r, [](SettingsViewModel& vm, const QString& code) { return vm.setAppLanguage(code); });
    s.persistSettings = model->persistSettings();
    s.setPersistSettings =
        settingsChange(m, r, [](SettingsViewModel& vm, bool on) { return vm.setPersistSettings(on); });
    return s;
}

namespace {

// The braces fill the struct by position, so this order must follow its fields. It holds plain
// pointers to what the registry hands out, so the bundle is of use only while the registry lives.
ImportExportServices importExportServicesOf(ServiceRegistry& reg)
{
    return {&reg.exportService(),   &reg.importService(), &reg.authService(),
            &reg.itemsRepository(), &reg.settingsStore(), &reg.fileDialogs()};
}

} // namespace

// Parameters, not captures, so the frame owns them.
QCoro::Task<void> runExportFlow(QPointer<ServiceRegistry> registry, QPointer<QWidget> context,
                                std::optional<QStringList> itemIds)
{
    // Either pointer may have been cleared before the task starts; the flow is then skipped and
    // the task simply completes.
    if (registry && context) {
        co_await ExportHelper::startExportFlow(context, importExportServicesOf(*registry),
                                               std::move(itemIds));
    }
}

QCoro::Task<void> runImportFlow(QPointer<ServiceRegistry> registry, QPointer<QWidget> context)
{
    // The same check as in runExportFlow(): dereferencing the registry for the bundle needs it to
    // be alive here.
    if (registry && context) {
        co_await ImportHelper::startImportFlow(context, importExportServicesOf(*registry));
    }
}

} // namespace quorvan
