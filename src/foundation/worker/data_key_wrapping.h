#pragma once

#include "foundation/crypto/secret_key.h"
#include "foundation/crypto/wrapped_data_key.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

class CryptoService;

struct WrappedDataKeyV2Result {
    WrappedDataKeyV2 wrapped;
    QByteArray x; // the SRP private value for SrpClientService::verifierFromX; salt = wrapped.salt()
};

// Wrapping and unwrapping of the data key for a master password, the derivations running on
// the crypto worker. Key-encryption keys are destroyed as soon as they have served. Arguments
// are taken by value, so temporaries may be passed.
namespace data_key_wrapping {

// Fresh 16-byte salt, version 1 derivation, box with empty associated data.
QCoro::Task<WrappedDataKeyV1> wrapV1(CryptoService& crypto, SecretKeyPtr dataKey, QString password);
// Fresh 32-byte salt, version 2 derivation bound to the e-mail, box bound to the header.
QCoro::Task<WrappedDataKeyV2Result> wrapV2(CryptoService& crypto, SecretKeyPtr dataKey, QString password,
                                           QString email);
// Parses either text form and opens it. A wrong password (or e-mail) fails with CryptoError;
// a version 2 text without an e-mail fails with CryptoArgumentError before any derivation;
// a malformed text fails with CryptoFormatError.
QCoro::Task<SecretKeyPtr> unwrap(CryptoService& crypto, QString wrappedText, QString password,
                                 std::optional<QString> email);

} // namespace data_key_wrapping
} // namespace quorvan
