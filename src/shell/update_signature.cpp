// Decoding checks every length before copying; verification uses libsodium's
// Ed25519 and BLAKE2b, with the key id compared first so that a signature from
// another key gets its own message. The library is opened on the first
// verification (only an update makes one), so no other mode maps it.
#include "shell/update_signature.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "codec/base64.h"
#include "platform/system_library.h"

namespace vorlisk {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// A key file or signature file is a few hundred bytes; refuse anything far larger.
constexpr size_t MAX_TEXT_BYTES = 64 * 1024;

Error invalid_encoding() { return make_error("Invalid encoding in minisign data"); }

// The lines of a text; a final line feed ends the last line, "\r" before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The text itself when it is already a minisign file, else its base64 decoding.
Result<std::string> unwrap(std::string_view text) {
  if (text.size() > MAX_TEXT_BYTES) return invalid_encoding();
  if (starts_with(text, UNTRUSTED_PREFIX)) return std::string(text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return base64_decode(text);
}

// A base64 line of exactly `size` bytes.
Result<std::string> decode_line(std::string_view line, size_t size) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != size) return invalid_encoding();
  return bytes;
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

Result<MinisignPublicKey> key_from_bytes(std::string_view bytes) {
  if (bytes.size() != 42) return invalid_encoding();
  if (bytes.substr(0, 2) != "Ed") return make_error("Unexpected signature algorithm");
  MinisignPublicKey key;
  copy_into(key.key_id, bytes.substr(2, 8));
  copy_into(key.key, bytes.substr(10, 32));
  return key;
}

constexpr const char* SODIUM_LIBRARY = "libsodium.so.23";

struct Sodium {
  decltype(&crypto_generichash) generichash = nullptr;
  decltype(&crypto_sign_verify_detached) verify_detached = nullptr;
};

// The library's functions once it is opened and initialised, or nothing.
const Sodium* sodium() {
  static const std::optional<Sodium> ready = []() -> std::optional<Sodium> {
    auto init = system_library_function<decltype(sodium_init)>(SODIUM_LIBRARY, "sodium_init");
    auto generichash = system_library_function<decltype(crypto_generichash)>(SODIUM_LIBRARY, "crypto_generichash");
    auto verify = system_library_function<decltype(crypto_sign_verify_detached)>(SODIUM_LIBRARY,
                                                                                 "crypto_sign_verify_detached");
    if (!init || !generichash || !verify || (*init)() < 0) return std::nullopt;
    return Sodium{*generichash, *verify};
  }();
  return ready ? &*ready : nullptr;
}

}  // namespace

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view text) {
  auto file = unwrap(text);
  if (!file) return std::move(file).take_error();
  if (!starts_with(*file, UNTRUSTED_PREFIX)) {
    if (file->size() == 42) return key_from_bytes(*file);  // the bare key line
    return invalid_encoding();
  }
  const auto lines = split_lines(*file);
  if (lines.size() != 2) return invalid_encoding();
  auto bytes = decode_line(lines[1], 42);
  if (!bytes) return std::move(bytes).take_error();
  return key_from_bytes(*bytes);
}

Result<MinisignSignature> decode_minisign_signature(std::string_view text) {
  auto file = unwrap(text);
  if (!file) return std::move(file).take_error();
  const auto lines = split_lines(*file);
  if (lines.size() != 4 || !starts_with(lines[0], UNTRUSTED_PREFIX) || !starts_with(lines[2], TRUSTED_PREFIX))
    return invalid_encoding();
  auto sig = decode_line(lines[1], 74);
  if (!sig) return std::move(sig).take_error();
  auto global = decode_line(lines[3], 64);
  if (!global) return std::move(global).take_error();

  MinisignSignature out;
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED") out.prehashed = true;
  else if (alg != "Ed") return make_error("Unexpected signature algorithm");
  copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_into(out.signature, std::string_view(*sig).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  copy_into(out.global_signature, *global);
  return out;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
  if (key.key_id != sig.key_id)
    return make_error("The signature was created with a different key than the one provided");
  const Sodium* lib = sodium();
  if (!lib) return make_error("The signature verification failed");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long length = data.size();
  unsigned char hash[crypto_generichash_BYTES_MAX];
  static_assert(crypto_generichash_BYTES_MAX == 64);
  if (sig.prehashed) {
    lib->generichash(hash, sizeof hash, bytes, length, nullptr, 0);
    bytes = hash;
    length = sizeof hash;
  }
  if (lib->verify_detached(sig.signature.data(), bytes, length, key.key.data()) != 0)
    return make_error("The signature verification failed");

  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  if (lib->verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0)
    return make_error("The signature verification failed");
  return {};
}

}  // namespace vorlisk
