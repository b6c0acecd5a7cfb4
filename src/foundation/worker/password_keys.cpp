/*
 * Remembers the keys derived from one password, filed by version, e-mail and salt. Each request
 * searches the stored entries first and awaits the PasswordKdf only when none matches, storing the
 * result before returning it. The PasswordKdf is held by reference and must outlive this object,
 * as this object must outlive its running tasks.
 */
#include "foundation/worker/password_keys.h"

#include <QCoro/QCoroFuture>

namespace quorvan {

PasswordKeys::PasswordKeys(const PasswordKdf& kdf, QString password)
    : m_kdf(kdf), m_password(std::move(password))
{
}

PasswordKeys::~PasswordKeys()
{
    for (Derived& derived : m_derived) {
        secureWipe(derived.x);
        secureWipe(derived.kek);
    }
}

// The pointer aims into m_derived, which a later push_back may move, so callers copy from it
// before any co_await.
const PasswordKeys::Derived* PasswordKeys::find(int version, const QString& email,
                                                const QByteArray& salt) const
{
    for (const Derived& derived : m_derived) {
        if (derived.version == version && derived.email == email && derived.salt == salt) {
            return &derived;
        }
    }
    return nullptr;
}

QCoro::Task<SecretKeyPtr> PasswordKeys::v1Kek(QByteArray salt)
{
    if (const Derived* known = find(1, QString(), salt)) {
        co_return SecretKey::fromBytes(known->kek);
    }
    SecretKeyPtr kek = co_await m_kdf.deriveKey(m_password, salt);
    // Looked up again: another asker may have finished the same derivation meanwhile.
    if (!find(1, QString(), salt)) {
        // Stores bytes, not the shared pointer, since the caller will destroy the key it receives.
        m_derived.push_back({1, QString(), salt, QByteArray(), kek->bytes()});
    }
    co_return kek;
}

QCoro::Task<KdfV2Keys> PasswordKeys::v2Keys(QString email, QByteArray salt)
{
    // Normalised before the search, so different spellings of one address share an entry.
    const QString identity = normalizeEmail(email);
    if (const Derived* known = find(2, identity, salt)) {
        // Building from pointer and size gives the caller its own buffer; a plain QByteArray copy
        // would share the stored one.
        co_return KdfV2Keys{QByteArray(known->x.constData(), known->x.size()),
                            SecretKey::fromBytes(known->kek)};
    }
    KdfV2Keys keys = co_await m_kdf.deriveV2Keys(m_password, identity, salt);
    if (!find(2, identity, salt)) {
        m_derived.push_back(
            {2, identity, salt, QByteArray(keys.x.constData(), keys.x.size()), keys.kek->bytes()});
    }
    co_return keys;
}

} // namespace quorvan
