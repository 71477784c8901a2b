#include "btrfs/btrfs_wire.h"

#include "codec/codec.h"
#include "index/scan_record_codec.h"

namespace vorlisk {
namespace {

// A name of 255 bytes, each byte in its text form of at most three.
constexpr size_t MAX_NAME_TEXT = 255 * 3;
constexpr size_t MIN_SETTLE_BYTES = 17;
constexpr size_t MIN_SHARED_BYTES = 16;

template <class Sink>
void encode_read(Sink& sink, const BtrfsRead& read) {
  sink.count(read.entries.size());
  for (const ScanSegment& segment : read.entries.segments()) {
    for (const ScanListEntry& e : segment.entries) encode_scan_entry(sink, e.frn, e, segment.name(e));
  }
  sink.count(read.settle.size());
  for (const BtrfsEntryToSettle& entry : read.settle) {
    sink.u64(entry.frn);
    sink.text(entry.path);
    sink.u8(static_cast<uint8_t>(entry.kind));
  }
  sink.count(read.shared_inodes.size());
  for (const auto& [frn, inode] : read.shared_inodes) {
    sink.u64(frn);
    sink.u64(inode);
  }
  sink.u64(read.entries.root_alloc_size);
}

}  // namespace

std::string encode_btrfs_answer(const Result<BtrfsRead>& answer) {
  return encode_exact([&](auto& sink) {
    sink.tag(answer.ok());
    if (answer) {
      encode_read(sink, *answer);
    } else {
      sink.text(answer.error());
    }
  });
}

Result<BtrfsRead> decode_btrfs_answer(std::string_view bytes) {
  Decoder d(bytes);
  auto damaged = [](const std::string& why) { return make_error("the reader's answer is damaged (" + why + ")"); };
  const bool read_ok = d.tag();
  if (!d.ok()) return damaged(d.error());
  if (!read_ok) {
    std::string text = d.text();
    if (!d.at_end()) return damaged(d.ok() ? "bytes after the error text" : d.error());
    return make_error(std::move(text));
  }
  BtrfsRead read;
  const uint64_t entries = d.count(SCAN_ENTRY_MIN_BYTES);
  for (uint64_t i = 0; i < entries && d.ok(); ++i) {
    Frn frn = 0;
    ScanRecord record;
    if (!decode_scan_entry(d, frn, record)) break;
    // The reader never decides which name of a file counts: the build does.
    if (frn < 100 || record.name.empty() || record.name.size() > MAX_NAME_TEXT || record.extra_link ||
        record.unreadable) {
      return damaged("entry " + std::to_string(i));
    }
    ScanListEntry fields;
    fields.frn = frn;
    fields.parent_frn = record.parent_frn;
    fields.is_dir = record.is_dir ? 1 : 0;
    fields.size = record.size;
    fields.alloc_size = record.alloc_size;
    fields.mtime_ms = record.mtime_ms;
    (void)read.entries.add_with(fields, [&](std::string& names) { names.append(record.name); });
  }
  const uint64_t settle = d.ok() ? d.count(MIN_SETTLE_BYTES) : 0;
  for (uint64_t i = 0; i < settle && d.ok(); ++i) {
    BtrfsEntryToSettle entry;
    entry.frn = d.u64();
    entry.path = d.text();
    const uint8_t kind = d.u8();
    if (!d.ok()) break;
    if (kind > static_cast<uint8_t>(BtrfsSettle::folder_time)) return damaged("left entry " + std::to_string(i));
    entry.kind = static_cast<BtrfsSettle>(kind);
    read.settle.push_back(std::move(entry));
  }
  const uint64_t shared = d.ok() ? d.count(MIN_SHARED_BYTES) : 0;
  read.shared_inodes.reserve(shared);
  for (uint64_t i = 0; i < shared && d.ok(); ++i) {
    const Frn frn = d.u64();
    const uint64_t inode = d.u64();
    read.shared_inodes.emplace_back(frn, inode);
  }
  if (d.ok()) read.entries.root_alloc_size = d.u64();
  if (!d.ok()) return damaged(d.error());
  if (!d.at_end()) return damaged("bytes after the read");
  return read;
}

}  // namespace vorlisk
