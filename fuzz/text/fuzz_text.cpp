// Arbitrary bytes through the text routines and the JSON string writer. The
// checks are properties that hold for any input: lower-casing keeps validity as
// it was (invalid bytes are copied, valid runs stay valid), trimming gives a
// sub-view that trims to itself, UTF-16 conversion always yields valid UTF-8,
// and a JSON string of valid UTF-8 reads back as the same text.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/json_writer.h"
#include "text/hash.h"
#include "text/text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlisk;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool valid = is_valid_utf8(input);

  const std::string lower = to_lower_full(input);
  check(is_valid_utf8(lower) == valid);
  std::string appended = "x";
  append_lower_full(appended, input);
  check(std::string_view(appended).substr(1) == lower);

  const std::string_view trimmed = trim_white_space(input);
  check(trimmed.data() >= input.data() && trimmed.data() + trimmed.size() <= input.data() + size);
  check(trim_white_space(trimmed) == trimmed);

  check(is_valid_utf8(utf16le_bytes_to_utf8(input)));

  const std::string quoted = json_string(input);
  if (valid) {
    check(nlohmann::json::parse(quoted).get<std::string>() == input);
  }

  SipHasher13 hasher;
  hasher.write(input.substr(0, size / 3));
  hasher.write(input.substr(size / 3));
  check(hasher.finish() == siphash13(input));
  return 0;
}
