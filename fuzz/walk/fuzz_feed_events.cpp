// Arbitrary bytes as one read of the change feed. The parse must stay inside the
// bytes, find no more events than whole headers fit, give handles and names of
// the sizes the layout allows, and every event it finds, laid out again as the
// kernel lays it out, must parse back to the same event with nothing passed over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "walk/feed_events.h"

namespace {

using vorlisk::FeedEvent;
using vorlisk::FeedPlace;

void check(bool condition) {
  if (!condition) std::abort();
}

void put(std::vector<uint8_t>& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One id record: header, file-system id, handle (its length, its type, its
// bytes) and, when given, the name and its 0 byte.
void put_record(std::vector<uint8_t>& out, uint8_t type, const std::string& handle, const std::string* name) {
  const size_t start = out.size();
  out.push_back(type);
  out.push_back(0);
  put(out, 0, 2);  // the length, set below
  put(out, 0x5eed, 8);
  put(out, handle.size() - 4, 4);
  out.insert(out.end(), handle.begin(), handle.end());  // the type's 4 bytes, then the handle's
  if (name) {
    out.insert(out.end(), name->begin(), name->end());
    out.push_back(0);
  }
  const size_t length = out.size() - start;
  out[start + 2] = static_cast<uint8_t>(length);
  out[start + 3] = static_cast<uint8_t>(length >> 8);
}

void put_event(std::vector<uint8_t>& out, const FeedEvent& event) {
  const size_t start = out.size();
  put(out, 0, 4);  // the length, set below
  out.push_back(vorlisk::FEED_METADATA_VERSION);
  out.push_back(0);
  put(out, vorlisk::FEED_EVENT_HEADER_BYTES, 2);
  put(out, event.mask, 8);
  put(out, static_cast<uint32_t>(-1), 4);
  put(out, 1, 4);
  if (!event.old_place.folder.empty()) {
    put_record(out, vorlisk::FEED_INFO_OLD_DFID_NAME, event.old_place.folder, &event.old_place.name);
  }
  if (event.place.name == ".") {
    put_record(out, vorlisk::FEED_INFO_DFID, event.place.folder, nullptr);
  } else {
    put_record(out, vorlisk::FEED_INFO_DFID_NAME, event.place.folder, &event.place.name);
  }
  if (!event.target.empty()) put_record(out, vorlisk::FEED_INFO_FID, event.target, nullptr);
  const uint32_t length = static_cast<uint32_t>(out.size() - start);
  std::memcpy(out.data() + start, &length, sizeof length);
}

void check_handle(const std::string& handle) {
  check(handle.size() >= 4 && handle.size() <= 4 + vorlisk::FEED_MAX_HANDLE_BYTES);
}

void check_place(const FeedPlace& place) {
  check_handle(place.folder);
  check(!place.name.empty() && place.name.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorlisk::FeedBatch batch;
  vorlisk::parse_feed_events(std::span<const uint8_t>(data, size), batch);
  check(batch.events.size() + batch.malformed <= size / vorlisk::FEED_EVENT_HEADER_BYTES + 1);

  std::vector<uint8_t> again;
  for (const FeedEvent& event : batch.events) {
    check((event.mask & vorlisk::FEED_Q_OVERFLOW) == 0);
    check_place(event.place);
    if (!event.old_place.folder.empty()) check_place(event.old_place);
    else check(event.old_place.name.empty());
    if (!event.target.empty()) check_handle(event.target);
    put_event(again, event);
  }
  vorlisk::FeedBatch reparsed;
  vorlisk::parse_feed_events(again, reparsed);
  check(reparsed.malformed == 0 && !reparsed.overflow);
  check(reparsed.events == batch.events);
  return 0;
}
