#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <optional>

namespace quorvan {

// The slice of the settings store that the shell's services read and write: text values
// under snake-case keys. The settings repository implements it; tests use the in-memory one.
class KeyValueSettings {
  public:
    virtual ~KeyValueSettings() = default;
    virtual QCoro::Task<std::optional<QString>> get(QString key) = 0;
    virtual QCoro::Task<void> save(QString key, QString value) = 0;
};

class InMemoryKeyValueSettings : public KeyValueSettings {
  public:
    QCoro::Task<std::optional<QString>> get(QString key) override;
    QCoro::Task<void> save(QString key, QString value) override;

    // Direct access for set-up and checks.
    QHash<QString, QString>& values() { return m_values; }
    int saveCount() const { return m_saves; }

  private:
    QHash<QString, QString> m_values;
    int m_saves = 0;
};

} // namespace quorvan
