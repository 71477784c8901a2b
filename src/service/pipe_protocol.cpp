// Each message is encoded by one template over the sink (codec/codec.h), run once
// to count its bytes and once to fill a buffer reserved to exactly that size.
// Decoding goes through the bounds-checked Decoder; sequence counts are checked
// against the bytes left (each element's smallest size) before anything is
// reserved, and at most 16,384 elements are reserved ahead in any case.
#include "service/pipe_protocol.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "index/scan_record_codec.h"
#include "text/text.h"
#include "common/little_endian.h"

namespace vorlisk {
namespace {

// The shortest change is a delete: a 4-byte variant index and an 8-byte frn. This is the divisor
// for checking a declared count against the bytes left, so it must not exceed the size of the
// smallest alternative, or valid messages would be refused.
constexpr size_t MIN_CHANGE_BYTES = 12;
// A 64 MiB frame can truthfully declare about 5.6 million 12-byte changes, so the count check
// alone would still allow a very large reservation up front.
constexpr uint64_t MAX_RESERVE_AHEAD = 16'384;
// Both counts must match the alternatives of HelperRequest and HelperReply. The decoders' switches
// give their last remaining index to `default`, so a new alternative needs its own case there as
// well as a higher count here.
constexpr uint32_t REQUEST_VARIANTS = 5;
constexpr uint32_t REPLY_VARIANTS = 6;

template <class Sink>
void encode_char(Sink& s, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;  // no such character: U+FFFD
  char buf[4];
  size_t n;
  // The ranges choose the shortest form, as UTF-8 demands. For example, U+20AC falls in the
  // three-byte range: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  // No length goes with the bytes: decode_drive_char works out the width from the first one.
  s.bytes(std::string_view(buf, n));
}

template <class Sink>
void encode_entry(Sink& s, const ScanEntry& entry) {
  encode_scan_entry(s, entry.first, entry.second);
}

template <class Sink>
void encode_change(Sink& s, const JournalChange& change) {
  // The position in the JournalChange variant is the wire index that decode_change switches on (0
  // delete, 1 upsert, 2 modified), so reordering the alternatives would change the protocol.
  s.variant(static_cast<uint32_t>(change.index()));
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, JournalDelete>) {
          s.u64(c.frn);
        } else if constexpr (std::is_same_v<T, JournalUpsert>) {
          s.u64(c.frn);
          s.u64(c.parent);
          s.text(c.name);
          s.boolean(c.is_dir);
          s.u64(c.size);
          s.u64(c.mtime_ms);
          s.u64(c.alloc_size);
          s.u64(c.inode);
        } else {
          // What remains is JournalModified. Its fields carry no tags, so their order here must
          // stay the same as in decode_change.
          s.u64(c.frn);
          s.u64(c.size);
          s.u64(c.mtime_ms);
          s.u64(c.alloc_size);
          s.u64(c.inode);
          s.boolean(c.folder_time);
        }
      },
      change);
}

template <class Sink>
void encode_request_to(Sink& s, const HelperRequest& request) {
  s.variant(static_cast<uint32_t>(request.index()));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, HandshakeRequest>) {
          s.u32(r.protocol);
        } else if constexpr (std::is_same_v<T, ScanRequest>) {
          encode_char(s, r.drive);
        } else if constexpr (std::is_same_v<T, ScanFolderRequest> || std::is_same_v<T, FeedFolderRequest>) {
          // Both folder requests have the same layout, so the variant index alone tells a scan
          // from a feed.
          s.text(r.path);
        } else {
          encode_char(s, r.drive);
          s.u64(r.journal_id);
          s.u64(r.start_usn);
        }
      },
      request);
}

template <class Sink>
void encode_reply_to(Sink& s, const HelperReply& reply) {
  s.variant(static_cast<uint32_t>(reply.index()));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, HandshakeReply>) {
          s.u32(r.protocol);
          s.text(r.version);
        } else if constexpr (std::is_same_v<T, ProgressReply>) {
          s.u64(r.entries);
          s.u8(r.pct);
        } else if constexpr (std::is_same_v<T, EntriesReply>) {
          // The count goes ahead of the entries because the decoder checks it and sizes its vector
          // before it reads the first one.
          s.count(r.entries.size());
          for (const ScanEntry& e : r.entries) encode_entry(s, e);
        } else if constexpr (std::is_same_v<T, ScanDoneReply>) {
          encode_journal_position(s, r.journal);
          s.text(r.method);
          s.u64(r.root_alloc_size);
        } else if constexpr (std::is_same_v<T, ChangesReply>) {
          s.count(r.changes.size());
          for (const JournalChange& c : r.changes) encode_change(s, c);
          s.u64(r.next_usn);
        } else {
          s.text(r.message);
        }
      },
      reply);
}

// Answers 0 for a payload that is too short, which is also a valid index, and hands back an index
// out of range as it is. Callers must therefore check `d.ok()` before they use the result.
uint32_t read_variant_index(Decoder& d, std::string_view payload, uint32_t variants, const char* what) {
  if (payload.size() < 4) {
    d.fail(fmt::format("{} payload of {} bytes has no variant index", what, payload.size()));
    return 0;
  }
  uint32_t index = d.variant();
  if (index >= variants) d.fail(fmt::format("{} variant {} is out of range", what, index));
  return index;
}

JournalChange decode_change(Decoder& d) {
  uint32_t index = d.variant();
  switch (index) {
    case 0:
      return JournalDelete{d.u64()};
    case 1: {
      JournalUpsert u;
      u.frn = d.u64();
      u.parent = d.u64();
      u.name = d.text();
      u.is_dir = d.boolean();
      u.size = d.u64();
      u.mtime_ms = d.u64();
      u.alloc_size = d.u64();
      u.inode = d.u64();
      return u;
    }
    case 2: {
      JournalModified m;
      m.frn = d.u64();
      m.size = d.u64();
      m.mtime_ms = d.u64();
      m.alloc_size = d.u64();
      m.inode = d.u64();
      m.folder_time = d.boolean();
      return m;
    }
    default:
      // The message is set only while the decoder has not failed yet, so an earlier error is not
      // replaced by one about the index. The delete returned is a placeholder that decode_reply
      // drops, because it checks the decoder before keeping a change.
      if (d.ok()) d.fail(fmt::format("journal change variant {} is out of range", index));
      return JournalDelete{};
  }
}

// A count of 1,000,000 reserves 16,384 elements; beyond that the vector grows only as elements
// really decode.
template <class T>
void reserve_ahead(std::vector<T>& v, uint64_t count) {
  v.reserve(static_cast<size_t>(std::min(count, MAX_RESERVE_AHEAD)));
}

Status io_failure(const StreamIo& io, const char* cut_short) {
  if (io.broken) return make_error(cut_short);
  return make_error(io.error);
}

// One read may bring fewer bytes than asked for, so the loop goes on from `got`: 4 bytes may come
// as 1 and then 3. With `n` 0 it succeeds without touching the stream, which is how an empty
// payload passes.
Status read_exact(ByteStream& stream, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    StreamIo io = stream.read_some(buf + got, n - got);
    if (io.failed()) return io_failure(io, "failed to fill whole buffer");
    // A read of nothing is the end of the stream; without this check the loop would never finish.
    if (io.bytes == 0) return make_error("failed to fill whole buffer");
    got += io.bytes;
  }
  return {};
}

// Bytes already written stay written when a later write fails, so after an error the stream may
// stand in the middle of a frame.
Status write_all(ByteStream& stream, const char* buf, size_t n) {
  size_t put = 0;
  while (put < n) {
    StreamIo io = stream.write_some(buf + put, n - put);
    if (io.failed()) return make_error(io.error);
    if (io.bytes == 0) return make_error("failed to write whole buffer");
    put += io.bytes;
  }
  return {};
}

}  // namespace

// The 0 answered on failure is also what a NUL character decodes to, so callers go by the
// decoder's state and not by the value.
char32_t decode_drive_char(Decoder& d) {
  if (!d.ok()) return 0;
  size_t at = d.position();
  std::string_view first = d.bytes(1);
  if (!d.ok()) return 0;
  auto lead = static_cast<uint8_t>(first[0]);
  // The gaps are bytes that cannot begin a character: 80-BF continue one, C0 and C1 would only
  // start overlong forms, and F5 and above lie beyond U+10FFFF.
  size_t width = lead <= 0x7F                   ? 1
                 : lead >= 0xC2 && lead <= 0xDF ? 2
                 : lead >= 0xE0 && lead <= 0xEF ? 3
                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                : 0;
  if (width == 0) {
    d.fail(fmt::format("invalid character lead byte {:#04x} at byte {}", lead, at));
    return 0;
  }
  std::string_view rest = d.bytes(width - 1);
  if (!d.ok()) return 0;
  std::string_view whole(first.data(), 1 + rest.size());  // the two views are adjacent
  // The lead byte settles only the width. This check refuses bad continuation bytes, surrogates
  // such as ED A0 80 and overlong forms such as E0 80 80.
  if (!is_valid_utf8(whole)) {
    d.fail(fmt::format("invalid character at byte {}", at));
    return 0;
  }
  // The mask below fits only multi-byte leads: for width 1 it would be 0x3F and turn 'C' (0x43)
  // into 0x03.
  if (width == 1) return lead;
  // The mask keeps the lead's payload bits, and each further byte adds six. For E2 82 AC, 0xE2 &
  // 0x0F is 2, then 0x82, then 0x20AC.
  char32_t c = lead & (0xFF >> (width + 1));
  for (size_t i = 1; i < width; ++i) c = (c << 6) | (static_cast<uint8_t>(whole[i]) & 0x3F);
  return c;
}

std::string encode_request(const HelperRequest& request) {
  return encode_exact([&](auto& s) { encode_request_to(s, request); });
}

std::string encode_reply(const HelperReply& reply) {
  return encode_exact([&](auto& s) { encode_reply_to(s, reply); });
}

Result<HelperRequest> decode_request(std::string_view payload) {
  Decoder d(payload);
  uint32_t index = read_variant_index(d, payload, REQUEST_VARIANTS, "request");
  HelperRequest out;
  if (d.ok()) {
    switch (index) {
      case 0:
        out = HandshakeRequest{d.u32()};
        break;
      case 1:
        out = ScanRequest{decode_drive_char(d)};
        break;
      case 3:
        out = ScanFolderRequest{d.text()};
        break;
      case 4:
        out = FeedFolderRequest{d.text()};
        break;
      // Only index 2, the watch, gets here, since read_variant_index has already failed the
      // decoder for anything above 4.
      default: {
        WatchRequest w;
        w.drive = decode_drive_char(d);
        w.journal_id = d.u64();
        w.start_usn = d.u64();
        out = w;
      }
    }
  }
  // One check after the switch covers every field read: a message cut short in any field gives the
  // decoder's error, and the partly filled request is dropped.
  if (!d.ok()) return make_error(d.error());
  return out;
}

Result<HelperReply> decode_reply(std::string_view payload) {
  Decoder d(payload);
  uint32_t index = read_variant_index(d, payload, REPLY_VARIANTS, "reply");
  HelperReply out;
  if (d.ok()) {
    switch (index) {
      case 0: {
        HandshakeReply h;
        h.protocol = d.u32();
        h.version = d.text();
        out = std::move(h);
        break;
      }
      case 1: {
        ProgressReply p;
        p.entries = d.u64();
        p.pct = d.u8();
        out = p;
        break;
      }
      case 2: {
        EntriesReply e;
        uint64_t n = d.count(SCAN_ENTRY_MIN_BYTES);
        reserve_ahead(e.entries, n);
        for (uint64_t i = 0; i < n && d.ok(); ++i) {
          ScanEntry entry;
          if (decode_scan_entry(d, entry.first, entry.second)) e.entries.push_back(std::move(entry));
        }
        out = std::move(e);
        break;
      }
      case 3: {
        ScanDoneReply s;
        s.journal = decode_journal_position(d);
        s.method = d.text();
        // With 1 to 7 bytes left the field also counts as absent, and they are passed over like
        // other trailing bytes instead of failing the reply.
        if (d.remaining() >= 8) s.root_alloc_size = d.u64();
        out = std::move(s);
        break;
      }
      case 4: {
        ChangesReply c;
        uint64_t n = d.count(MIN_CHANGE_BYTES);
        reserve_ahead(c.changes, n);
        for (uint64_t i = 0; i < n && d.ok(); ++i) {
          JournalChange change = decode_change(d);
          // A change whose fields ran out is not kept; the failed decoder then ends the loop and
          // the whole reply is refused below.
          if (d.ok()) c.changes.push_back(std::move(change));
        }
        c.next_usn = d.u64();
        out = std::move(c);
        break;
      }
      default:
        out = ErrorReply{d.text()};
    }
  }
  if (!d.ok()) return make_error(d.error());
  return out;
}

Status write_frame(ByteStream& stream, std::string_view payload) {
  // Checked before the first byte goes out, so a refused payload leaves the stream at a frame
  // boundary.
  if (payload.size() > MAX_FRAME_BYTES) {
    return make_error(fmt::format("oversized frame ({} bytes)", payload.size()));
  }
  char length[4];
  // Lowest byte first: 300 (0x12C) becomes 2C 01 00 00. The size limit above guarantees that four
  // bytes hold the length.
  for (int i = 0; i < 4; ++i) length[i] = static_cast<char>(payload.size() >> (8 * i));
  // Length and payload are separate writes, so two threads must not write frames to one stream at
  // once, or their parts could mix.
  Status s = write_all(stream, length, sizeof length);
  if (!s) return s;
  return write_all(stream, payload.data(), payload.size());
}

Result<std::string> read_frame(ByteStream& stream, uint32_t max_bytes, FrameStart start) {
  char length_bytes[4];
  size_t first = 0;
  if (start == FrameStart::waits) {
    // The bound is lifted for a single byte and put back before the result is looked at, so a
    // failed read leaves the stream with its usual bound too.
    const std::chrono::milliseconds bound = stream.read_bound();
    stream.set_read_bound(std::chrono::milliseconds{0});
    Status s = read_exact(stream, length_bytes, 1);
    stream.set_read_bound(bound);
    if (!s) return std::move(s).take_error();
    first = 1;
  }
  Status s = read_exact(stream, length_bytes + first, sizeof length_bytes - first);
  if (!s) return std::move(s).take_error();
  const uint32_t length = load_le_u32(length_bytes);
  // The refused payload stays unread in the stream, so no further frame can be read from it in
  // step.
  if (length > max_bytes) return make_error(fmt::format("oversized frame ({} bytes)", length));
  // A length of 0 is no error here and gives an empty payload, which decode_request and
  // decode_reply refuse for want of a variant index.
  std::string payload(length, '\0');
  s = read_exact(stream, payload.data(), payload.size());
  if (!s) return std::move(s).take_error();
  return payload;
}

Status write_request_frame(ByteStream& stream, const HelperRequest& request) {
  return write_frame(stream, encode_request(request));
}

Status write_reply_frame(ByteStream& stream, const HelperReply& reply) {
  return write_frame(stream, encode_reply(reply));
}

Result<HelperReply> read_reply_frame(ByteStream& stream, FrameStart start) {
  Result<std::string> payload = read_frame(stream, MAX_FRAME_BYTES, start);
  if (!payload) return std::move(payload).take_error();
  return decode_reply(*payload);
}

Result<HelperRequest> read_request_frame(ByteStream& stream) {
  // The default start applies, so even the first byte of a request must arrive within the stream's
  // read bound.
  Result<std::string> payload = read_frame(stream, MAX_REQUEST_FRAME_BYTES);
  if (!payload) return std::move(payload).take_error();
  return decode_request(*payload);
}

}  // namespace vorlisk
