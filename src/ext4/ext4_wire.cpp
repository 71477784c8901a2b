/*
 * Turns the outcome of an ext4 read into bytes and back. Both encoders pass the same field writer
 * to the shared answer codec, so the read is laid out alike in one string and in pieces. The
 * decoder takes the fields in that same order and gives a read only when the bytes end exactly
 * after it.
 */
#include "ext4/ext4_wire.h"

#include "codec/codec.h"
#include "index/reader_answer_codec.h"

namespace vorlisk {
namespace {

constexpr size_t MIN_FOLDER_BYTES = 16;

// The order is the format: a field added or moved here must change in decode_ext4_answer too.
template <class Sink>
void encode_read(Sink& sink, const Ext4Read& read) {
  encode_reader_entries(sink, read.entries);
  sink.count(read.unread_folders.size());
  for (const Ext4Folder& folder : read.unread_folders) {
    sink.u64(folder.frn);
    sink.text(folder.path);
  }
  encode_shared_inodes(sink, read.shared_inodes);
  sink.u64(read.entries.root_alloc_size);
}

}  // namespace

std::string encode_ext4_answer(const Result<Ext4Read>& answer) {
  return encode_reader_answer(answer, [](auto& sink, const Ext4Read& read) { encode_read(sink, read); });
}

bool put_ext4_answer(const Result<Ext4Read>& answer, const std::function<bool(std::string_view)>& put) {
  return put_reader_answer(answer, [](auto& sink, const Ext4Read& read) { encode_read(sink, read); }, put);
}

Result<Ext4Read> decode_ext4_answer(std::string_view bytes) {
  Decoder d(bytes);
  if (std::optional<Error> failed = decode_reader_answer_head(d)) return std::move(*failed);
  Ext4Read read;
  if (std::optional<Error> refused = decode_reader_entries(d, read.entries, true)) return std::move(*refused);
  const uint64_t folders = d.ok() ? d.count(MIN_FOLDER_BYTES) : 0;
  for (uint64_t i = 0; i < folders && d.ok(); ++i) {
    Ext4Folder folder;
    folder.frn = d.u64();
    folder.path = d.text();
    read.unread_folders.push_back(std::move(folder));
  }
  decode_shared_inodes(d, read.shared_inodes);
  // The location's own blocks come last; an answer without them counts none.
  if (d.ok() && !d.at_end()) read.entries.root_alloc_size = d.u64();
  // One check serves all the fields above: what was decoded before a failure is dropped with
  // `read`.
  if (!d.ok()) return reader_answer_damaged(d.error());
  if (!d.at_end()) return reader_answer_damaged("bytes after the read");
  return read;
}

}  // namespace vorlisk
