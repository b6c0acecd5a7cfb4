#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace quorvan {

// The data key sealed under a password-derived key-encryption key, in one of two text forms.
// Version 1: Base64(salt16 | box). Version 2: "v2$argon2id$m=19456,t=2,p=1$" Base64(salt32)
// "$" Base64(box), the box sealed with the header's UTF-8 bytes as associated data.
// Parse failures throw CryptoFormatError with fixed messages.
class WrappedDataKey {
  public:
    virtual ~WrappedDataKey() = default;

    // "v2$..." is always version 2; anything else is version 1.
    static std::shared_ptr<WrappedDataKey> parse(const QString& text);

    virtual int version() const = 0;
    virtual QString encode() const = 0;
    // Associated data the box is sealed with (empty for version 1).
    virtual QByteArray aad() const = 0;

    const QByteArray& salt() const { return m_salt; }
    const QByteArray& box() const { return m_box; }

  protected:
    WrappedDataKey(QByteArray salt, QByteArray box) : m_salt(std::move(salt)), m_box(std::move(box)) {}

  private:
    QByteArray m_salt;
    QByteArray m_box;
};

class WrappedDataKeyV1 : public WrappedDataKey {
  public:
    static constexpr int kSaltLength = 16;
    WrappedDataKeyV1(QByteArray salt, QByteArray box) : WrappedDataKey(std::move(salt), std::move(box)) {}

    static WrappedDataKeyV1 parse(const QString& text);
    int version() const override { return 1; }
    QString encode() const override;
    QByteArray aad() const override { return {}; }
};

class WrappedDataKeyV2 : public WrappedDataKey {
  public:
    static constexpr int kSaltLength = 32;
    // Throws CryptoArgumentError("salt", "must be 32 bytes") for any other salt length.
    WrappedDataKeyV2(QByteArray salt, QByteArray box);

    static WrappedDataKeyV2 parse(const QString& text);
    // The header for a salt, also before the box exists (the box is sealed with its bytes).
    static QString headerFor(const QByteArray& salt);

    int version() const override { return 2; }
    QString header() const { return headerFor(salt()); }
    QByteArray aad() const override { return header().toUtf8(); }
    QString encode() const override;
};

} // namespace quorvan
