// Update signatures in the minisign format. A public key is the two-line key
// file ("untrusted comment: ...", then base64 of "Ed", an 8-byte key id and a
// 32-byte Ed25519 key); the configured key is the base64 text of that file.
// A signature is the four-line signature file: an untrusted comment, base64 of
// the algorithm ("Ed" over the data itself, "ED" over its BLAKE2b-512 hash), the
// key id and the 64-byte signature, then "trusted comment: ..." and base64 of a
// global signature over the signature bytes followed by the trusted comment; the
// update feed carries the base64 text of that file. Both signatures must hold.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vorlisk {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the data's BLAKE2b-512 hash was signed
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// From the base64 text of the key file, the key file itself, or its key line.
// Errors: the base64 texts of codec/base64.h, "Invalid encoding in minisign
// data", "Unexpected signature algorithm".
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view text);

// From the base64 text of the signature file, or the file itself. Errors as for
// the key.
Result<MinisignSignature> decode_minisign_signature(std::string_view text);

// Errors: "The signature was created with a different key than the one
// provided" (key ids differ), "The signature verification failed" (the data
// signature or the global signature does not hold).
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data);

}  // namespace vorlisk
