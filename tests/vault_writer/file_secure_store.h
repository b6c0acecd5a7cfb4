#pragma once

#include "foundation/runtime/secure_store.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

// The stand-in for the desktop's credential store when one vault is opened by several processes
// in turn (a test and the writers it kills): its secrets in a JSON file, rewritten on every change.
namespace quorvan::test {

class FileSecureStore : public SecureStore {
  public:
    explicit FileSecureStore(QString path) : m_path(std::move(path)) {}

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const QJsonObject all = load();
        if (!all.contains(key)) {
            co_return std::nullopt;
        }
        co_return all.value(key).toString();
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        QJsonObject all = load();
        all.insert(key, value);
        save(all);
        co_return;
    }
    QCoro::Task<> remove(QString key) override
    {
        QJsonObject all = load();
        all.remove(key);
        save(all);
        co_return;
    }

  private:
    QJsonObject load() const
    {
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    void save(const QJsonObject& all) const
    {
        QSaveFile file(m_path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(all).toJson()) < 0 ||
            !file.commit()) {
            throw SecureStoreError(QStringLiteral("Cannot write ") + m_path);
        }
    }

    QString m_path;
};

} // namespace quorvan::test
