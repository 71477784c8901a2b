// The "scanned_ms" field of ScanStats JSON holds the wall clock of the moment an
// index was read; tests compare the rest exactly and the time against a range.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace vorlisk::testing {

// `json` without its ,"scanned_ms":N fields; each N must lie within
// [from_ms, now] on the real clock, else the field is left in place to fail the comparison.
inline std::string without_read_time(std::string json, int64_t from_ms) {
  const std::string key = ",\"scanned_ms\":";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    size_t end = at + key.size();
    while (end < json.size() && json[end] >= '0' && json[end] <= '9') ++end;
    const int64_t value = end > at + key.size() ? std::stoll(json.substr(at + key.size(), end - at - key.size())) : -1;
    if (value < from_ms || value > real_clock()->wall_now_ms()) {
      at = end;
      continue;
    }
    json.erase(at, end - at);
  }
  return json;
}

}  // namespace vorlisk::testing
