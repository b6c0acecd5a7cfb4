#pragma once

#include <QByteArray>

#include <openssl/bn.h>

#include <memory>
#include <optional>

// SRP-6a, server side: the 2048-bit group of RFC 5054 with g = 2 and SHA-256; proofs are
// M1 = H(PAD(A) | PAD(B) | PAD(S)) and M2 = H(PAD(A) | M1 | PAD(S)).
namespace quorvan::account_service::srp {

struct BnDeleter {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

const BIGNUM* prime();
const BIGNUM* generator();
Bn fromBytes(const QByteArray& bytes);
QByteArray toBytes(const BIGNUM* value); // minimal big-endian, 0 as one zero byte
QByteArray pad(const BIGNUM* value);     // left-padded to the length of the prime
Bn multiplier();                         // k = H(N | PAD(g))
Bn modExp(const BIGNUM* base, const BIGNUM* exponent);

struct ServerStart {
    QByteArray secret;      // b, kept by the service until the proof arrives
    QByteArray publicValue; // B
};

ServerStart start(const QByteArray& verifier);

// The server proof M2 when M1 proves knowledge of the password; none otherwise (also for an
// A that is zero modulo the prime).
std::optional<QByteArray> verify(const QByteArray& clientPublic, const ServerStart& server,
                                 const QByteArray& verifier, const QByteArray& clientProof);

} // namespace quorvan::account_service::srp
