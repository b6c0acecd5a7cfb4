#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QByteArray>

#include <memory>

namespace quorvan {

enum class Spake2Role { a, b };

// An unusable message from the peer.
class Spake2Exception : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
    QString toString() const { return QStringLiteral("Spake2Exception: ") + message(); }
};

// Outcome of one SPAKE2 exchange: the transcript TT and the 16-byte confirmation keys.
struct Spake2Keys {
    QByteArray transcript;
    QByteArray kcA;
    QByteArray kcB;

    // HMAC-SHA256(KcA, TT) and HMAC-SHA256(KcB, TT).
    QByteArray confirmationA() const;
    QByteArray confirmationB() const;
    // Constant-time; a MAC of another length is refused without comparing.
    bool verifyA(const QByteArray& mac) const;
    bool verifyB(const QByteArray& mac) const;
};

// One party of SPAKE2 (RFC 9382) over P-256 with SHA-256, HKDF and HMAC, including key
// confirmation bound to associated data. Shares are uncompressed SEC1 points (65 bytes);
// scalars are 32-byte big-endian. A party never changes after start(): finish() may be called
// against several peer shares with the same random scalar. Secrets are wiped on destruction.
class Spake2 {
  public:
    // Identities are the initiator's (A) and the responder's (B), the same on both sides;
    // w is the password scalar (see scalarFromBytes).
    static Spake2 start(const QByteArray& identityA, const QByteArray& identityB, Spake2Role role,
                        const QByteArray& w);
    // As start(), with a given random scalar: for the published test vectors only.
    static Spake2 startWithScalarForTesting(const QByteArray& identityA, const QByteArray& identityB,
                                            Spake2Role role, const QByteArray& w, const QByteArray& scalar);

    Spake2(Spake2&&) noexcept;
    Spake2& operator=(Spake2&&) noexcept;
    ~Spake2();

    Spake2Role role() const;
    // This party's public share, 65 bytes.
    QByteArray share() const;
    // Throws Spake2Exception for a share that is not an uncompressed P-256 point, has a
    // coordinate out of range, is not on the curve, or gives the point at infinity.
    Spake2Keys finish(const QByteArray& peerShare, const QByteArray& associatedData) const;

    // A big-endian number of at least 40 bytes reduced modulo the group order, as 32 bytes;
    // fewer bytes throw CryptoArgumentError "need at least 40 bytes, got N".
    static QByteArray scalarFromBytes(const QByteArray& bytes);
    // RFC 5869; an empty salt means 32 zero bytes.
    static QByteArray hkdfSha256(const QByteArray& ikm, const QByteArray& info, int length,
                                 const QByteArray& salt = {});
    static QByteArray hmacSha256(const QByteArray& key, const QByteArray& message);
    static bool constantTimeEquals(const QByteArray& a, const QByteArray& b);
    // Validates a peer share and returns its 65-byte encoding; throws Spake2Exception.
    static QByteArray decodePoint(const QByteArray& bytes);

  private:
    struct Party;
    explicit Spake2(std::unique_ptr<Party> party);
    std::unique_ptr<Party> m_party;
};

} // namespace quorvan
