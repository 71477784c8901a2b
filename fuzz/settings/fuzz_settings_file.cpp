// The settings file is read from disk as it is found: any bytes must either be
// refused or give settings whose written form reads back as the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = vorlisk::parse_settings(text);
  if (!settings) return 0;
  auto again = vorlisk::parse_settings(vorlisk::render_settings(*settings));
  if (!again || !(*again == *settings)) std::abort();
  return 0;
}
