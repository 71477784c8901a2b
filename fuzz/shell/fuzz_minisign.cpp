// Arbitrary bytes through the update signature and key decoders and strict
// base64. Properties: base64 that decodes encodes back to the same text; a
// decoded key or signature re-reads the same from its parts; verification of a
// decoded signature never crashes whatever key and data it meets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/base64.h"
#include "shell/update_signature.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlisk;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto bytes = base64_decode(input)) check(base64_encode(*bytes) == input);

  auto key = decode_minisign_public_key(input);
  if (key) {
    std::string line = "Ed";
    line.append(reinterpret_cast<const char*>(key->key_id.data()), key->key_id.size());
    line.append(reinterpret_cast<const char*>(key->key.data()), key->key.size());
    auto again = decode_minisign_public_key(base64_encode(line));
    check(again && again->key == key->key && again->key_id == key->key_id);
  }

  auto sig = decode_minisign_signature(input);
  if (sig) {
    MinisignPublicKey any;
    any.key_id = sig->key_id;
    (void)verify_minisign(key ? *key : any, *sig, input);
    (void)verify_minisign(any, *sig, {});
  }
  return 0;
}
