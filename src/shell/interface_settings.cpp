/*
 * Carries the loaded settings over to application-wide state, once on construction and again on
 * each change signal of the view model.
 */
#include "shell/interface_settings.h"

#include "foundation/l10n/app_localizations.h"
#include "shell/catalogue_setup.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/kit/format_utils.h"
#include "widgets/theme/theme_manager.h"

namespace quorvan {

InterfaceSettings::InterfaceSettings(SettingsViewModel& settings, QObject* parent)
    : QObject(parent), m_settings(settings)
{
    // Connected before the screens' own listeners, so that they read the interface already changed.
    connect(&settings, &SettingsViewModel::changed, this, &InterfaceSettings::apply);
    // The settings may be loaded already, and then no signal would announce them.
    apply();
}

void InterfaceSettings::apply()
{
    if (!m_settings.isLoaded()) {
        return;
    }
    const QString language = m_settings.effectiveLanguageCode();
    // Either value can differ on its own, so both are compared before the catalogue is switched.
    if (language != uiLanguage() || AppLocalizations::current().localeName() != language) {
        useCatalogue(language);
    }
    FormatContext::setCurrentDateFormat(m_settings.dateFormat());
    ThemeManager& theme = ThemeManager::instance();
    if (theme.appearance() != m_settings.appearance()) {
        theme.setAppearance(m_settings.appearance());
    } else {
        // With the appearance unchanged, the theme is still reapplied on each settings change.
        theme.apply();
    }
}

} // namespace quorvan
