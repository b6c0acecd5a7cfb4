#pragma once

#include "services/app/key_value_settings.h"

namespace quorvan {

class SettingsRepository;

// The interface kit's settings slice over the vault's settings table.
class SettingsKeyValue : public KeyValueSettings {
  public:
    explicit SettingsKeyValue(SettingsRepository& repository) : m_repository(repository) {}

    QCoro::Task<std::optional<QString>> get(QString key) override;
    QCoro::Task<void> save(QString key, QString value) override;

  private:
    SettingsRepository& m_repository;
};

} // namespace quorvan
