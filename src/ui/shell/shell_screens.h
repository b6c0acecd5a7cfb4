#pragma once

#include <QWidget>

#include <functional>

namespace quorvan {

class ServiceRegistry;

// Makes one screen of the shell over the application root's registry.
using ScreenFactory = std::function<QWidget*(ServiceRegistry& registry, QWidget* parent)>;

// The screens the shell shows but does not own. Each has a placeholder until the screen's
// own subsystem installs its factory (before the bootstrap starts, in main):
// - homeScreenFactory: the root screen under the covers. The placeholder routes by itself:
//   registrationScreenFactory while this device holds no vault, loginScreenFactory while
//   nobody is signed in, else mainInterfaceFactory; the real root screen replaces all that.
// - lockScreenFactory: the full-window lock cover while the vault is locked.
struct ShellScreenFactories {
    ScreenFactory homeScreenFactory;
    ScreenFactory lockScreenFactory;
    ScreenFactory loginScreenFactory;
    ScreenFactory registrationScreenFactory;
    ScreenFactory mainInterfaceFactory;
};

ShellScreenFactories& shellScreens();
// The factory installed, else the placeholder.
QWidget* makeHomeScreen(ServiceRegistry& registry, QWidget* parent);
QWidget* makeLockScreen(ServiceRegistry& registry, QWidget* parent);

} // namespace quorvan
