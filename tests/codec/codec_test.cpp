// The compact binary encoding: exact sizes, byte layout, round trips, and the
// Decoder's refusal of truncated or malformed input without acting on the
// lengths and counts it reads.
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vorlisk {
namespace {

// A record shaped like those of the cache files: every kind of field once.
struct Sample {
  uint8_t kind = 0;
  uint16_t flags = 0;
  uint32_t volume = 0;
  uint64_t frn = 0;
  int64_t mtime = 0;
  bool is_dir = false;
  std::string name;
  std::optional<uint64_t> position;
  std::vector<std::string> children;
  uint32_t method = 0;  // an enum index
};

// One template runs over both the size counter and the encoder, so the size worked out and the
// bytes written come from the same calls. Nothing in the output names a field: the order of calls
// is the format, and a change here needs the same change in decode().
template <class Sink>
void encode(Sink& s, const Sample& v) {
  s.u8(v.kind);
  s.u16(v.flags);
  s.u32(v.volume);
  s.u64(v.frn);
  s.i64(v.mtime);
  s.boolean(v.is_dir);
  s.text(v.name);
  // The tag byte tells whether a value follows, so an absent position takes one byte and a present
  // one nine.
  s.tag(v.position.has_value());
  if (v.position) s.u64(*v.position);
  s.count(v.children.size());
  for (const auto& c : v.children) s.text(c);
  s.variant(v.method);
}

Sample decode(Decoder& d) {
  Sample v;
  v.kind = d.u8();
  v.flags = d.u16();
  v.volume = d.u32();
  v.frn = d.u64();
  v.mtime = d.i64();
  v.is_dir = d.boolean();
  v.name = d.text();
  if (d.tag()) v.position = d.u64();
  // 8 is the least a child can take, its length prefix alone, so a count of 3 needs at least 24
  // bytes left. Without that bound the reserve below would act on whatever number the input holds.
  const uint64_t n = d.count(8);
  v.children.reserve(n);
  // A failed read ends the loop early. The sample is then partial, and only d.ok() tells it from a
  // whole one.
  for (uint64_t i = 0; i < n && d.ok(); ++i) v.children.push_back(d.text());
  v.method = d.variant();
  return v;
}

// A field added to Sample must be compared here too, or a round trip that loses it still passes.
bool same(const Sample& a, const Sample& b) {
  return a.kind == b.kind && a.flags == b.flags && a.volume == b.volume && a.frn == b.frn &&
         a.mtime == b.mtime && a.is_dir == b.is_dir && a.name == b.name &&
         a.position == b.position && a.children == b.children && a.method == b.method;
}

Sample full_sample() {
  Sample v;
  v.kind = 0xFE;
  v.flags = 0xBEEF;
  v.volume = 0xFFFFFFFFu;
  v.frn = 0x0123456789ABCDEFull;
  v.mtime = std::numeric_limits<int64_t>::min();
  v.is_dir = true;
  v.name = "R\xC3\xA9sum\xC3\xA9.txt";
  // Present with the value 0, which must not come back as absent; the empty first child likewise
  // must survive as an element.
  v.position = 0;
  v.children = {"", "a", "\xF0\x9F\x98\x80"};
  v.method = 2;
  return v;
}

std::string encoded(const Sample& v) {
  return encode_exact([&](auto& s) { encode(s, v); });
}

TEST(Codec, RoundTripsEveryFieldKind) {
  Sample empty;
  for (const Sample& v : {empty, full_sample()}) {
    const std::string bytes = encoded(v);
    Decoder d(bytes);
    const Sample back = decode(d);
    ASSERT_TRUE(d.ok()) << d.error();
    // Shows that decode() used up what encode() wrote, which equal fields alone would not prove.
    EXPECT_TRUE(d.at_end());
    EXPECT_TRUE(same(back, v));
  }
}

TEST(Codec, SizeCounterMatchesEncoderAndLayoutIsLittleEndian) {
  const std::string bytes = encode_exact([](auto& s) {
    s.u16(0x0102);
    s.u32(0x03040506);
    s.i64(-2);
    s.text("ab");
    s.tag(false);
    s.boolean(true);
    s.variant(7);
  });
  // The length is passed because the literal holds zero bytes, where a plain conversion would
  // stop. The sum goes by field: u16, u32, i64, then text as an 8-byte length and "ab", then tag,
  // boolean and a 4-byte variant, 30 in all.
  const std::string expected("\x02\x01"
                             "\x06\x05\x04\x03"
                             "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                             "\x02\0\0\0\0\0\0\0" "ab"
                             "\x00"
                             "\x01"
                             "\x07\0\0\0",
                             2 + 4 + 8 + 10 + 1 + 1 + 4);
  EXPECT_EQ(bytes, expected);
  SizeCounter counter;
  encode(counter, full_sample());
  EXPECT_EQ(counter.size(), encoded(full_sample()).size());
}

TEST(Codec, EveryTruncationIsRefused) {
  const std::string bytes = encoded(full_sample());
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Decoder d(std::string_view(bytes).substr(0, cut));
    decode(d);
    EXPECT_FALSE(d.ok()) << "cut at " << cut;
    // After a failure nothing is left to read, so a caller that goes on cannot pick up in the
    // middle of a field.
    EXPECT_EQ(d.remaining(), 0u);
  }
}

std::string u64_bytes(uint64_t v) {
  return encode_exact([&](auto& s) { s.u64(v); });
}

TEST(Codec, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    void (*read)(Decoder&);
  };
  // Lengths of 2^64-1 catch a bounds check that adds or multiplies and wraps round. The count of 3
  // needs 3 * 8 = 24 bytes and gets 23, one short. C3 28 lacks its continuation byte, and ED A0 80
  // would be the surrogate U+D800.
  const std::vector<Case> cases = {
      {"bool byte 2", "\x02", [](Decoder& d) { d.boolean(); }},
      {"bool byte ff", "\xFF", [](Decoder& d) { d.boolean(); }},
      {"tag byte 2", "\x02", [](Decoder& d) { d.tag(); }},
      {"text longer than the rest", u64_bytes(4) + "abc", [](Decoder& d) { d.text(); }},
      {"text length 2^64-1", u64_bytes(UINT64_MAX) + "abc", [](Decoder& d) { d.text(); }},
      {"raw text length 2^64-1", u64_bytes(UINT64_MAX), [](Decoder& d) { d.raw_text(); }},
      {"invalid UTF-8 text", u64_bytes(2) + "\xC3\x28", [](Decoder& d) { d.text(); }},
      {"surrogate in text", u64_bytes(3) + "\xED\xA0\x80", [](Decoder& d) { d.text(); }},
      {"count beyond the rest", u64_bytes(3) + std::string(23, 'x'),
       [](Decoder& d) { d.count(8); }},
      {"count 2^64-1", u64_bytes(UINT64_MAX) + std::string(64, 'x'),
       [](Decoder& d) { d.count(1); }},
      {"count with zero element size", u64_bytes(1u << 30), [](Decoder& d) { d.count(0); }},
      {"bytes beyond the rest", "abc", [](Decoder& d) { d.bytes(4); }},
      {"u32 from 3 bytes", "abc", [](Decoder& d) { d.u32(); }},
  };
  for (const auto& c : cases) {
    Decoder d(c.bytes);
    c.read(d);
    EXPECT_FALSE(d.ok()) << c.name;
    EXPECT_FALSE(d.error().empty()) << c.name;
  }
}

TEST(Codec, CountThatFitsIsAccepted) {
  // Exactly 3 * 8 bytes follow the count, one more than in the refused case above, which pins the
  // bound from both sides.
  const std::string bytes = u64_bytes(3) + std::string(24, 'x');
  Decoder d(bytes);
  EXPECT_EQ(d.count(8), 3u);
  EXPECT_TRUE(d.ok());
}

TEST(Codec, ErrorIsStickyAndKeepsTheFirstMessage) {
  // 05 is no boolean, but a well-formed text "a" follows it, so a decoder that forgot its error
  // would return "a" below.
  const std::string bytes = std::string("\x05", 1) + u64_bytes(1) + "a";
  Decoder d(bytes);
  d.boolean();
  ASSERT_FALSE(d.ok());
  const std::string first = d.error();
  EXPECT_NE(first.find("bool"), std::string::npos) << first;
  // Later reads see nothing, even where the bytes would have been fine.
  EXPECT_EQ(d.text(), "");
  EXPECT_EQ(d.u64(), 0u);
  EXPECT_FALSE(d.tag());
  // Nothing remains after an error, yet this is false: at_end() holds only for input that was read
  // without failure.
  EXPECT_FALSE(d.at_end());
  EXPECT_EQ(d.error(), first);
}

}  // namespace
}  // namespace vorlisk
