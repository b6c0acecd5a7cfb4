#pragma once

// Cryptography of Quorvan: overview for callers.
//
// Keys are SecretKey objects (secret_key.h) shared through SecretKeyPtr; destroy() wipes the
// bytes and every later read throws KeyDestroyedError. Copies taken with bytes() are the
// caller's to wipe (secureWipe).
//
// CryptoService (this file), bound to a WorkerService (the service registry owns both):
// AES-256-GCM sealed boxes (nonce 12 | ciphertext | tag 16), both password derivations and the
// file container. Sealing, opening, derivations and file work run on the crypto worker thread
// (worker/worker_service.h); each call returns a QFuture, completed in call order, awaitable
// with co_await. Failures arrive as the future's exception: CryptoError (authentication, key
// length), FileIntegrityException (container format or authentication), CryptoArgumentError;
// a request its worker dropped when it went fails with TaskCancelled.
//
// Coroutines (QCoro::Task) are used where several worker steps chain (recovery key, wrapping);
// note that QCoro::waitFor of QCoro 0.8 never returns when the task throws.
//
// Around it:
//   sealed_box.h        synchronous seal/open for code already off the main thread
//   file_blob_format.h  the "QVF1" container (FileBlobFormat), streaming, ranged reads, checksum
//   item_cipher.h       ItemCipher: item names and payloads bound to id, type, stamp and field
//   kdf.h               KdfV1 / KdfV2 derivations, KdfV2Keys, normalizeEmail
//   wrapped_data_key.h  WrappedDataKey{V1,V2}: the wrapped data key's two text forms
//   data_key_wrapping.h wrapV1 / wrapV2 / unwrap: the data key under a master password
//   rsa_key_service.h   RsaKeyService: RSA-2048 pairs as PEM, OAEP-SHA256, PSS-SHA256
//   srp_client_service.h SrpClientService: SRP-6a client (RFC 5054 2048-bit group, SHA-256)
//   spake2.h            Spake2 / Spake2Keys: SPAKE2 over P-256 with key confirmation
//   recovery_key_service.h RecoveryKeyService, RecoveryProof
//   search_tokens.h     hashSearchTokens (blind index), reached via WorkerService::hashTokens
//   base64.h            strict standard Base64
//   purpose_labels.h    every fixed purpose label

#include "foundation/crypto/file_blob_format.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/worker/password_keys.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <optional>

namespace quorvan {

class WorkerService;

class CryptoService : public PasswordKdf {
  public:
    explicit CryptoService(WorkerService& worker);

    // Sealed box of plaintext under a 32-byte key, authenticating aad.
    QFuture<QByteArray> encrypt(const QByteArray& plaintext, const SecretKey& key,
                                const QByteArray& aad = {}) const;
    // Plaintext of a sealed box; fails unless key and aad are those it was sealed with.
    QFuture<QByteArray> decrypt(const QByteArray& box, const SecretKey& key,
                                const QByteArray& aad = {}) const;

    // 32 random bytes (calling thread).
    static QByteArray generateKey();
    // length (0..32, default 16) random bytes (calling thread); above 32 throws CryptoArgumentError.
    static QByteArray generateSalt(int length = 16);

    // Version 1 key-encryption key (PBKDF2-HMAC-SHA256, 100,000 iterations).
    QFuture<SecretKeyPtr> deriveKey(const QString& password, const QByteArray& salt) const override;
    // Version 2: Argon2id then HKDF into the SRP x and the key-encryption key.
    QFuture<KdfV2Keys> deriveV2Keys(const QString& password, const QString& email,
                                    const QByteArray& salt) const override;

    // Encrypts the file at sourcePath into a container at destinationPath (written through a
    // temporary file, replaced only on success).
    QFuture<FileEncryptResult> encryptFile(const QString& destinationPath, const SecretKey& key,
                                           const QString& sourcePath) const;
    // Plaintext of a container in memory, or written to dstPath (nullopt result) through a
    // temporary file that is removed when any chunk fails.
    QFuture<std::optional<QByteArray>>
    decryptFile(const SecretKey& key, const QString& sourcePath,
                const std::optional<QString>& dstPath = std::nullopt) const;

    WorkerService& worker() const { return m_worker; }

  private:
    WorkerService& m_worker;
};

} // namespace quorvan
