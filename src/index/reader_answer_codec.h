// What the answers of the volume readers' own processes (ext4/ext4_wire.h,
// btrfs/btrfs_wire.h) have in common: a tag byte, then either an error text
// (tag 0) or the read (tag 1), whose entry list, shared inodes and location's
// own blocks are encoded alike. Each reader adds its own lists between them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "common/result.h"
#include "index/scan_list.h"
#include "index/scan_record_codec.h"

namespace vorlisk {

// A name of 255 bytes, each byte in its text form of at most three.
inline constexpr size_t READER_NAME_TEXT_MAX = 255 * 3;

inline Error reader_answer_damaged(const std::string& why) {
  return make_error("the reader's answer is damaged (" + why + ")");
}

// The whole answer into `sink`; `encode_read(sink, read)` writes the read
// after its tag.
template <class Sink, class Read, class EncodeRead>
void encode_reader_answer_into(Sink& sink, const Result<Read>& answer, EncodeRead&& encode_read) {
  sink.tag(answer.ok());
  if (answer) {
    encode_read(sink, *answer);
  } else {
    sink.text(answer.error());
  }
}

template <class Read, class EncodeRead>
std::string encode_reader_answer(const Result<Read>& answer, EncodeRead&& encode_read) {
  return encode_exact([&](auto& sink) { encode_reader_answer_into(sink, answer, encode_read); });
}

// The answer as encode_reader_answer gives it, in pieces of about
// READER_ANSWER_PIECE_BYTES to `put(std::string_view)` (false: stop); false
// when a piece could not be put.
inline constexpr size_t READER_ANSWER_PIECE_BYTES = size_t{1} << 20;
template <class Read, class EncodeRead, class Put>
bool put_reader_answer(const Result<Read>& answer, EncodeRead&& encode_read, Put&& put) {
  PieceEncoder sink(READER_ANSWER_PIECE_BYTES, std::forward<Put>(put));
  encode_reader_answer_into(sink, answer, encode_read);
  return sink.finish();
}

// The tag and, for a failed read, its text: nothing when a read follows, else
// the reader's own error, or the refusal of bytes that do not decode.
inline std::optional<Error> decode_reader_answer_head(Decoder& d) {
  const bool read_ok = d.tag();
  if (!d.ok()) return reader_answer_damaged(d.error());
  if (read_ok) return std::nullopt;
  std::string text = d.text();
  if (!d.at_end()) return reader_answer_damaged(d.ok() ? "bytes after the error text" : d.error());
  return make_error(std::move(text));
}

template <class Sink>
void encode_reader_entries(Sink& sink, const ScanList& entries) {
  sink.count(entries.size());
  for (const ScanSegment& segment : entries.segments()) {
    for (const ScanListEntry& e : segment.entries) encode_scan_entry(sink, e.frn, e, segment.name(e));
  }
}

// The entry list into `entries`; the refusal of an entry that breaks the
// list's rules (a number below 100, an empty name or one longer than a file
// system allows, a further name of a file, which only the build decides, an
// unreadable folder where `unreadable_allowed` is false). A decoder that
// failed is left failed for the caller to refuse. A long list is decoded in
// pieces by several threads (index/reader_answer_codec.cpp), with the same
// entries in the same order and the same refusals.
std::optional<Error> decode_reader_entries(Decoder& d, ScanList& entries, bool unreadable_allowed);

// (entry, inode number) of every entry whose inode has further names.
template <class Sink>
void encode_shared_inodes(Sink& sink, const std::vector<std::pair<Frn, uint64_t>>& shared) {
  sink.count(shared.size());
  for (const auto& [frn, inode] : shared) {
    sink.u64(frn);
    sink.u64(inode);
  }
}

inline void decode_shared_inodes(Decoder& d, std::vector<std::pair<Frn, uint64_t>>& shared) {
  const uint64_t count = d.ok() ? d.count(16) : 0;
  shared.reserve(count);
  for (uint64_t i = 0; i < count && d.ok(); ++i) {
    const Frn frn = d.u64();
    const uint64_t inode = d.u64();
    shared.emplace_back(frn, inode);
  }
}

}  // namespace vorlisk
