#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace quorvan {

class ServiceRegistry;
struct HomeScreenHooks;

// Opens the share sheet for `itemIds` over `context`.
void openShareSheet(ServiceRegistry& registry, const QWidget* context, const QStringList& itemIds);
// The shares section of an item's read view.
QWidget* makeItemSharesBlock(ServiceRegistry& registry, const QString& itemId, int horizontalPadding = 8);

// Plugs the share sheet into the main interface's selection bar. `context` gives the main
// interface once it exists.
void installSharingSection(HomeScreenHooks& hooks, ServiceRegistry& registry,
                           std::function<QWidget*()> context);

} // namespace quorvan
