#pragma once

#include <QWidget>

#include <functional>

namespace quorvan {

class ServiceRegistry;

// The screens the shell shows, each built over the application root's registry with the
// services and hooks of every subsystem. This is the one place they are put together; the
// root view stack calls them, and tests reach the same screens through it.

// The root screen under the covers: the sign-in and registration steps, then the main
// interface.
QWidget* makeRootHomeScreen(ServiceRegistry& registry, QWidget* parent = nullptr);

// The full-window lock cover while the vault is locked.
QWidget* makeLockScreen(ServiceRegistry& registry, QWidget* parent = nullptr);

// The main interface: the home screen with every subsystem's hooks. `onShowEmailVerification`
// opens the e-mail verification step of the root screen (from the banner and the settings).
QWidget* makeMainInterface(ServiceRegistry& registry, std::function<void()> onShowEmailVerification,
                           QWidget* parent = nullptr);

} // namespace quorvan
