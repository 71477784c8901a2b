/*
 * Turns the result of a btrfs read into one run of bytes and back. The encoder writes the fields
 * in a fixed order and the decoder takes them in that same order from one cursor, so a change on
 * one side needs the same change on the other. Damage of any kind becomes an error, not a partial
 * read.
 */
#include "btrfs/btrfs_wire.h"

#include "codec/codec.h"
#include "index/reader_answer_codec.h"

namespace vorlisk {
namespace {

// The least an entry can take: 8 bytes of frn, 8 of text length with an empty path, 1 of kind.
constexpr size_t MIN_SETTLE_BYTES = 17;

template <class Sink>
void encode_read(Sink& sink, const BtrfsRead& read) {
  encode_reader_entries(sink, read.entries);
  sink.count(read.settle.size());
  for (const BtrfsEntryToSettle& entry : read.settle) {
    sink.u64(entry.frn);
    sink.text(entry.path);
    sink.u8(static_cast<uint8_t>(entry.kind));
  }
  encode_shared_inodes(sink, read.shared_inodes);
  sink.u64(read.entries.root_alloc_size);
}

}  // namespace

std::string encode_btrfs_answer(const Result<BtrfsRead>& answer) {
  return encode_reader_answer(answer, [](auto& sink, const BtrfsRead& read) { encode_read(sink, read); });
}

Result<BtrfsRead> decode_btrfs_answer(std::string_view bytes) {
  Decoder d(bytes);
  if (std::optional<Error> failed = decode_reader_answer_head(d)) return std::move(*failed);
  BtrfsRead read;
  // The btrfs read lists every folder it finds: none comes unreadable.
  if (std::optional<Error> refused = decode_reader_entries(d, read.entries, false)) return std::move(*refused);
  const uint64_t settle = d.ok() ? d.count(MIN_SETTLE_BYTES) : 0;
  for (uint64_t i = 0; i < settle && d.ok(); ++i) {
    BtrfsEntryToSettle entry;
    entry.frn = d.u64();
    entry.path = d.text();
    const uint8_t kind = d.u8();
    // A failed read yields 0, which would pass the kind check below and append a made-up entry.
    if (!d.ok()) break;
    // Checked while still a plain byte, so no value above the last accepted kind reaches the enum.
    if (kind > static_cast<uint8_t>(BtrfsSettle::folder_time)) {
      return reader_answer_damaged("left entry " + std::to_string(i));
    }
    entry.kind = static_cast<BtrfsSettle>(kind);
    read.settle.push_back(std::move(entry));
  }
  decode_shared_inodes(d, read.shared_inodes);
  if (d.ok()) read.entries.root_alloc_size = d.u64();
  if (!d.ok()) return reader_answer_damaged(d.error());
  if (!d.at_end()) return reader_answer_damaged("bytes after the read");
  return read;
}

}  // namespace vorlisk
