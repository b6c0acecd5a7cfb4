#pragma once

#include "foundation/runtime/quorvan_error.h"

namespace quorvan {

// A cryptographic operation failed: a box that does not authenticate, a key of the wrong
// length, a library failure. The message never carries key material.
class CryptoError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// Input text or bytes that do not have the expected form (Base64, wrapped keys, PEM, DER).
class CryptoFormatError : public CryptoError {
  public:
    using CryptoError::CryptoError;
};

// An argument outside its allowed range; names the argument when there is one
// ("Invalid argument (salt): must be 32 bytes"), else the message is the detail alone.
class CryptoArgumentError : public CryptoError {
  public:
    CryptoArgumentError(const QString& name, const QString& detail)
        : CryptoError(name.isEmpty()
                          ? detail
                          : QStringLiteral("Invalid argument (") + name + QStringLiteral("): ") + detail),
          m_name(name), m_detail(detail)
    {
    }
    QString name() const { return m_name; }
    QString detail() const { return m_detail; }

  private:
    QString m_name;
    QString m_detail;
};

// A file could not be written because its disk (or the user's share of it) is full.
class CryptoDiskFullError : public CryptoError {
  public:
    using CryptoError::CryptoError;
};

// An object was used out of order (for example a protocol step before the one it needs).
class CryptoStateError : public CryptoError {
  public:
    using CryptoError::CryptoError;
};

// A read of a key object that has already been destroyed.
class KeyDestroyedError : public CryptoError {
  public:
    KeyDestroyedError() : CryptoError(QStringLiteral("Key has been destroyed")) {}
};

// Any format or authentication fault of an encrypted file container. message() is the bare
// message; toString() adds the type name in front.
class FileIntegrityException : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
    QString toString() const { return QStringLiteral("FileIntegrityException: ") + message(); }
};

} // namespace quorvan
