#pragma once

// Fixed purpose labels bound into derivations, associated data and signatures. They are part
// of stored and exchanged formats: every device must use the same bytes, so they never change.
// A new layout gets a new label.

#include <string_view>

namespace quorvan::labels {

// Member 1 of the associated data of item names and payloads (its layout version is member 2).
inline constexpr std::string_view kItem = "quorvan-item";
// HKDF info of the search key derived from the data key.
inline constexpr std::string_view kSearchKey = "quorvan-search-v1";
// Prefix of the Argon2id associated data of the version 2 password derivation.
inline constexpr std::string_view kKdfV2AssociatedData = "quorvan-kdf2-ad";
// HKDF info of the SRP private value x of the version 2 derivation.
inline constexpr std::string_view kKdfV2SrpX = "quorvan-kdf2-srp-x-1";
// HKDF info of the key-encryption key of the version 2 derivation.
inline constexpr std::string_view kKdfV2Kek = "quorvan-kdf2-kek-1";
// First line of the message signed as recovery proof.
inline constexpr std::string_view kRecoveryProof = "quorvan-recovery-proof-v1";
// Field 1 of the signed bytes of a sealed sync package.
inline constexpr std::string_view kSyncPackage = "quorvan-sync-package-v1";
// Field 1 of the pairing transcript (the associated data of the SPAKE2 key confirmation).
inline constexpr std::string_view kPairingTranscript = "quorvan-pairing-transcript-v1";
// HKDF salt of the pairing password scalar.
inline constexpr std::string_view kPairingPasswordScalar = "quorvan-pairing-password-v1";
// Element 1 of the signed bytes of a device attestation.
inline constexpr std::string_view kDeviceAttestation = "quorvan-device-attestation-v1";

static_assert(kItem.size() == 12);
static_assert(kSearchKey.size() == 17);
static_assert(kKdfV2AssociatedData.size() == 15);
static_assert(kKdfV2SrpX.size() == 20);
static_assert(kKdfV2Kek.size() == 18);
static_assert(kRecoveryProof.size() == 25);
static_assert(kSyncPackage.size() == 23);
static_assert(kPairingTranscript.size() == 29);
static_assert(kPairingPasswordScalar.size() == 27);
static_assert(kDeviceAttestation.size() == 29);

} // namespace quorvan::labels
