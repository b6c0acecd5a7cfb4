#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace quorvan {

struct SrpRegistrationCredentials {
    QString salt;     // Base64 of 32 random bytes
    QString verifier; // Base64 of the minimal bytes of g^x mod N
};

// SRP-6a client over the 2048-bit group of RFC 5054 with SHA-256. Values travel as standard
// Base64; numbers as their minimal big-endian bytes, hashed left-padded to 256 bytes (PAD).
// k = H(N | PAD(g)), u = H(PAD(A) | PAD(B)), M1 = H(PAD(A) | PAD(B) | PAD(S)),
// M2 = H(PAD(A) | M1 | PAD(S)). One exchange at a time: reset, startLogin, updateSalt,
// generateClientProof, verifyServerProof. Runs on the calling thread. Out-of-order calls throw
// CryptoStateError; text that is not Base64 throws CryptoFormatError.
class SrpClientService {
  public:
    SrpClientService();
    virtual ~SrpClientService();
    SrpClientService(const SrpClientService&) = delete;
    SrpClientService& operator=(const SrpClientService&) = delete;

    // Forgets every value of the exchange.
    void reset();
    // Remembers I (lower-cased e-mail) and P, sets the salt to 32 zero bytes, draws a; returns A.
    QString startLogin(const QString& email, const QString& password);
    void updateSalt(const QString& saltBase64);
    // With x (key derivation version 2) the salt, I and P are not needed. Returns M1.
    QString generateClientProof(const QString& serverPublicBase64,
                                const std::optional<QByteArray>& x = std::nullopt);
    // Constant-time check of the server's M2.
    bool verifyServerProof(const QString& serverProofBase64) const;
    // g^int(x) mod N as Base64.
    QString verifierFromX(const QByteArray& x) const;
    // A fresh salt and the version 1 verifier for e-mail and password.
    SrpRegistrationCredentials generateRegistrationCredentials(const QString& email, const QString& password);

    // The group, for servers written in tests.
    static QByteArray modulus();
    static int generator() { return 2; }

  protected:
    // Source of a and of registration salts; tests override it to fix a.
    virtual QByteArray randomBytes(int count);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace quorvan
