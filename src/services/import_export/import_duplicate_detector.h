#pragma once

#include "foundation/crypto/secret_key.h"
#include "services/import_export/import_records.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

class ItemsRepository;

// Recognises parsed items the vault likely holds already: by id, by type and name, and by
// website host and user name.
class ImportDuplicateDetector {
  public:
    static QCoro::Task<ImportDuplicateDetector> build(SecretKeyPtr key, ItemsRepository& items);

    void addVaultItem(const QString& id, const QString& type, const std::optional<QString>& name,
                      const QHash<QString, QString>& fields);
    bool isDuplicate(const ParsedItem& item) const;
    const QSet<QString>& existingIds() const { return m_existingIds; }

    static std::optional<QString> nameSignature(const QString& type, const std::optional<QString>& name);
    static std::optional<QString> credentialSignature(const QString& website, const QString& username);
    static QString normalize(const QString& text);
    static QString normalizeHost(const QString& text);
    static QHash<QString, QString> fieldsOf(const QByteArray& payload);

  private:
    QSet<QString> m_signatures;
    QSet<QString> m_existingIds;
};

} // namespace quorvan
