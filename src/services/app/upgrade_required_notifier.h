#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace quorvan {

// Set when the account service refuses this version (HTTP 426). Once required it stays
// required for the life of the application root.
class UpgradeRequiredNotifier : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    bool required() const { return m_required; }
    std::optional<QString> minVersion() const { return m_minVersion; }

    // A report without a version keeps the one already held.
    void report(std::optional<QString> minVersion);

  Q_SIGNALS:
    void changed();

  private:
    bool m_required = false;
    std::optional<QString> m_minVersion;
};

} // namespace quorvan
