#pragma once

// The crypto of one device in a test that builds its parts by hand, without a registry: a crypto
// worker of its own, which ends with it (its thread starts on the first request), the crypto and
// RSA services over it, and the sync package sealing the sync and sharing stacks take.

#include "foundation/crypto/rsa_key_service.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "services/sync/sync_crypto_service.h"

namespace quorvan::test {

struct DeviceCrypto {
    WorkerService worker;
    CryptoService crypto{worker};
    RsaKeyService rsa;
    sync::SyncCryptoService packages{crypto, rsa};
};

} // namespace quorvan::test
