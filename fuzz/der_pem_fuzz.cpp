/*
 * Tries one input as binary DER, then as PEM text for the key service.
 */
#include "foundation/crypto/der.h"
#include "foundation/crypto/rsa_key_service.h"
#include "fuzz_target.h"

using namespace quorvan;

// DER structures and PEM keys from the account service and from peers.
QUORVAN_FUZZ_TARGET(der_pem)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    fuzz::refusing([&] {
        const der::Element top = der::readSingle(bytes);
        // Goes one level deep: members of a top-level sequence are listed, and just the integers
        // are decoded.
        if (top.tag == der::Sequence) {
            for (const der::Element& member : der::readMembers(top.content)) {
                if (member.tag == der::Integer) {
                    der::integerMagnitude(member);
                }
            }
        }
    });
    const QString pem = QString::fromUtf8(bytes);
    const RsaKeyService rsa;
    fuzz::refusing([&] { rsa.publicKeyFromPrivateKeyPem(pem); });
    // This call and the next have no refusal guard, so an exception from either escapes.
    rsa.samePublicKey(pem, pem);
    rsa.verifyPss(QByteArray("m"), QStringLiteral("AAAA"), pem);
    return 0;
}
