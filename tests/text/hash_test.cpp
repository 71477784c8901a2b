// SipHash-1-3 and FNV-1a 64 against values computed outside this code: the
// SipHash table comes from siphash_reference.py (which reproduces the published
// SipHash-2-4 paper vector, and whose keyed empty-message value is the first
// published SipHash-1-3 vector), FNV-1a from the published FNV test values.
#include "text/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/text.h"

namespace vorlisk {
namespace {

struct SipVector {
  size_t length;
  uint64_t zero_keys;
  uint64_t counting_keys;  // k0 = 0x0706050403020100, k1 = 0x0f0e0d0c0b0a0908
};

constexpr SipVector SIP_VECTORS[] = {
    {0, 0xd1fba762150c532cull, 0xabac0158050fc4dcull},
    {1, 0x68a914128e01e473ull, 0xc9f49bf37d57ca93ull},
    {7, 0x2f098ab0c751325aull, 0xd3927d989bb11140ull},
    {8, 0xead411e67ebe2eeaull, 0x369095118d299a8eull},
    {9, 0x75927f9d95124362ull, 0x25a48eb36c063de4ull},
    {15, 0xf30eb725bb91c9eaull, 0xd320d86d2a519956ull},
    {16, 0x8972188433a5c5b7ull, 0xcc4fdd1a7d908b66ull},
    {17, 0x4883c49a2c009c1dull, 0x9cf2689063dbd80cull},
    {63, 0x385d3e39e5f37359ull, 0x9d199062b7bbb3a8ull},
    {64, 0x75e05fd5bbc870c6ull, 0xf17997ec4b4a6065ull},
};

std::string counting_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

TEST(SipHash13, MatchesReferenceVectors) {
  for (const auto& v : SIP_VECTORS) {
    const std::string input = counting_bytes(v.length);
    EXPECT_EQ(siphash13(input), v.zero_keys) << "length " << v.length;
    EXPECT_EQ(siphash13(input, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull), v.counting_keys)
        << "keyed, length " << v.length;
  }
}

TEST(SipHash13, CacheFileNameOfDriveRoot) {
  // The cache file of the root "C:" (and "c:") is ac1d94b3716caefb.idx.
  for (const char* root : {"C:", "c:"}) {
    EXPECT_EQ(siphash13(to_lower_full(root) + "\xFF"), 0xac1d94b3716caefbull) << root;
  }
}

TEST(SipHash13, StreamingInAnyChunkSizeEqualsOneShot) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input.push_back(static_cast<char>(i * 131 + 7));
  for (size_t length : {size_t{0}, size_t{5}, size_t{8}, size_t{23}, size_t{1000}}) {
    const std::string_view data(input.data(), length);
    const uint64_t expected = siphash13(data);
    for (size_t chunk : {1, 2, 3, 7, 8, 9, 13, 64, 1000}) {
      SipHasher13 hasher;
      for (size_t pos = 0; pos < data.size(); pos += chunk) {
        hasher.write(data.substr(pos, chunk));
      }
      EXPECT_EQ(hasher.finish(), expected) << "length " << length << " chunk " << chunk;
    }
    // Irregular chunks, including empty writes between them.
    SipHasher13 hasher;
    size_t pos = 0;
    for (size_t step = 0; pos < data.size(); ++step) {
      const size_t n = std::min(step % 11, data.size() - pos);
      hasher.write(data.data() + pos, n);
      pos += n;
    }
    EXPECT_EQ(hasher.finish(), expected) << "irregular, length " << length;
  }
}

TEST(SipHash13, FinishDoesNotEndTheStream) {
  SipHasher13 hasher;
  hasher.write("abc");
  EXPECT_EQ(hasher.finish(), siphash13("abc"));
  hasher.write("defghijk");
  EXPECT_EQ(hasher.finish(), siphash13("abcdefghijk"));
}

TEST(Fnv1a64, PublishedValues) {
  struct Case {
    std::string input;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"b", 0xaf63df4c8601f1a5ull},
      {"foobar", 0x85944171f73967e8ull},
      {std::string(1, '\0'), 0xaf63bd4c8601b7dfull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnv1a64(c.input), c.expected) << "input '" << c.input << "' size " << c.input.size();
  }
}

}  // namespace
}  // namespace vorlisk
