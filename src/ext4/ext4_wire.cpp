#include "ext4/ext4_wire.h"

#include "codec/codec.h"
#include "index/scan_record_codec.h"

namespace vorlisk {
namespace {

// A name of 255 bytes, each byte in its text form of at most three.
constexpr size_t MAX_NAME_TEXT = 255 * 3;
constexpr size_t MIN_FOLDER_BYTES = 16;
constexpr size_t MIN_SHARED_BYTES = 16;

template <class Sink>
void encode_read(Sink& sink, const Ext4Read& read) {
  sink.count(read.entries.size());
  for (const ScanSegment& segment : read.entries.segments()) {
    for (const ScanListEntry& e : segment.entries) encode_scan_entry(sink, e.frn, e, segment.name(e));
  }
  sink.count(read.unread_folders.size());
  for (const Ext4Folder& folder : read.unread_folders) {
    sink.u64(folder.frn);
    sink.text(folder.path);
  }
  sink.count(read.shared_inodes.size());
  for (const auto& [frn, inode] : read.shared_inodes) {
    sink.u64(frn);
    sink.u64(inode);
  }
  sink.u64(read.entries.root_alloc_size);
}

}  // namespace

std::string encode_ext4_answer(const Result<Ext4Read>& answer) {
  return encode_exact([&](auto& sink) {
    sink.tag(answer.ok());
    if (answer) {
      encode_read(sink, *answer);
    } else {
      sink.text(answer.error());
    }
  });
}

Result<Ext4Read> decode_ext4_answer(std::string_view bytes) {
  Decoder d(bytes);
  auto damaged = [](const std::string& why) { return make_error("the reader's answer is damaged (" + why + ")"); };
  const bool read_ok = d.tag();
  if (!d.ok()) return damaged(d.error());
  if (!read_ok) {
    std::string text = d.text();
    if (!d.at_end()) return damaged(d.ok() ? "bytes after the error text" : d.error());
    return make_error(std::move(text));
  }
  Ext4Read read;
  const uint64_t entries = d.count(SCAN_ENTRY_MIN_BYTES);
  for (uint64_t i = 0; i < entries && d.ok(); ++i) {
    Frn frn = 0;
    ScanRecord record;
    if (!decode_scan_entry(d, frn, record)) break;
    // The reader never decides which name of a file counts: the build does.
    if (frn < 100 || record.name.empty() || record.name.size() > MAX_NAME_TEXT || record.extra_link) {
      return damaged("entry " + std::to_string(i));
    }
    ScanListEntry fields;
    fields.frn = frn;
    fields.parent_frn = record.parent_frn;
    fields.is_dir = record.is_dir ? 1 : 0;
    fields.unreadable = record.unreadable ? 1 : 0;
    fields.size = record.size;
    fields.alloc_size = record.alloc_size;
    fields.mtime_ms = record.mtime_ms;
    (void)read.entries.add_with(fields, [&](std::string& names) { names.append(record.name); });
  }
  const uint64_t folders = d.ok() ? d.count(MIN_FOLDER_BYTES) : 0;
  for (uint64_t i = 0; i < folders && d.ok(); ++i) {
    Ext4Folder folder;
    folder.frn = d.u64();
    folder.path = d.text();
    read.unread_folders.push_back(std::move(folder));
  }
  const uint64_t shared = d.ok() ? d.count(MIN_SHARED_BYTES) : 0;
  read.shared_inodes.reserve(shared);
  for (uint64_t i = 0; i < shared && d.ok(); ++i) {
    const Frn frn = d.u64();
    const uint64_t inode = d.u64();
    read.shared_inodes.emplace_back(frn, inode);
  }
  // The location's own blocks come last; an answer without them counts none.
  if (d.ok() && !d.at_end()) read.entries.root_alloc_size = d.u64();
  if (!d.ok()) return damaged(d.error());
  if (!d.at_end()) return damaged("bytes after the read");
  return read;
}

}  // namespace vorlisk
