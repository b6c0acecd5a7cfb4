#pragma once

#include <QObject>

namespace quorvan {

// Broadcasts a change of the interface language (AppLocalizations::setCurrent).
class LocalizationNotifier : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  Q_SIGNALS:
    void changed(const QString& localeName);
};

} // namespace quorvan
