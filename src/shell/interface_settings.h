#pragma once

#include <QObject>

namespace quorvan {

class SettingsViewModel;

// Pushes the stored appearance to the theme, the language to the catalogue and the date format
// to the formatters: once the settings are loaded and after every change. The application root
// builds one for its settings; other instances of the view model never touch the interface.
class InterfaceSettings : public QObject {
    Q_OBJECT
  public:
    explicit InterfaceSettings(SettingsViewModel& settings, QObject* parent = nullptr);

    void apply();

  private:
    SettingsViewModel& m_settings;
};

} // namespace quorvan
