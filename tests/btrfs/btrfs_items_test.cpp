// The btrfs item parser on item streams made here, as the tree search lays
// them out (no root, no file system): what a tree gives, and the bounds that
// crafted items meet. Also the answer's encoding, and the parse in the
// reader's confined process.
#include "btrfs/btrfs_items.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "btrfs/btrfs_process.h"
#include "btrfs/btrfs_wire.h"
#include "support/ext4_image.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

using testing::ScanRow;

constexpr uint32_t INODE_ITEM = 1, XATTR_ITEM = 24, DIR_INDEX = 96, EXTENT_DATA = 108;
constexpr uint8_t ROOT_ITEM = 132;
constexpr uint32_t FOLDER = 0040755, FILE_MODE = 0100644, LINK = 0120777;

void put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A stream of items in the search's layout.
struct Items {
  std::string bytes;

  void item(uint64_t objectid, uint32_t type, uint64_t offset, const std::string& data) {
    put(bytes, 7, 8);  // transid
    put(bytes, objectid, 8);
    put(bytes, offset, 8);
    put(bytes, type, 4);
    put(bytes, data.size(), 4);
    bytes += data;
  }
  void inode(uint64_t number, uint32_t mode, uint64_t size, uint64_t nbytes, uint32_t nlink = 1,
             int64_t mtime_sec = 1'700'000'000, uint32_t mtime_nsec = 123'456'789) {
    std::string d(160, '\0');
    auto at = [&](size_t offset, uint64_t v, int n) {
      std::string field;
      put(field, v, n);
      d.replace(offset, n, field);
    };
    at(16, size, 8);
    at(24, nbytes, 8);
    at(40, nlink, 4);
    at(52, mode, 4);
    at(136, static_cast<uint64_t>(mtime_sec), 8);
    at(144, mtime_nsec, 4);
    item(number, INODE_ITEM, 0, d);
  }
  void entry(uint64_t folder, uint64_t index, uint64_t target, const std::string& name,
             uint8_t target_type = INODE_ITEM) {
    std::string d;
    put(d, target, 8);
    d.push_back(static_cast<char>(target_type));
    put(d, 0, 8);   // location offset
    put(d, 7, 8);   // transid
    put(d, 0, 2);   // data_len
    put(d, name.size(), 2);
    d.push_back(1);  // type
    d += name;
    item(folder, DIR_INDEX, index, d);
  }
};

std::map<std::string, ScanRow> rows(const BtrfsRead& read) { return testing::rows_by_path(read.entries); }

// A tree of the kinds a subvolume holds, with items the parser passes over.
Items sample_tree() {
  Items t;
  t.inode(256, FOLDER, 0, 0);
  t.entry(256, 2, 257, "a");
  t.entry(256, 3, 258, std::string("\xff\xfe-bytes", 8));
  t.entry(256, 4, 259, "link");
  t.entry(256, 5, 256 + 100, "sub", ROOT_ITEM);
  t.entry(256, 6, 260, "mnt");
  t.item(256, XATTR_ITEM, 99, "xattr bytes");
  t.inode(257, FOLDER, 0, 0);
  t.entry(257, 2, 258, "second-name");
  t.inode(258, FILE_MODE, 5000, 8192, 2);
  t.item(258, EXTENT_DATA, 0, std::string(53, 'e'));
  t.inode(259, LINK, 1, 1);
  t.inode(260, FOLDER, 0, 0);
  t.entry(260, 2, 261, "hidden");
  t.inode(261, FILE_MODE, 1, 1);
  return t;
}

BtrfsSource sample_source() {
  BtrfsSource source;
  source.top_inode = 256;
  source.sector_bytes = 4096;
  source.empty_folders = {"mnt"};
  return source;
}

TEST(BtrfsItems, ATreeGivesEveryNameWithItsSizesAndLeavesTheSystemsPartToTheCaller) {
  Result<BtrfsRead> read = parse_btrfs_items(sample_tree().bytes, sample_source());
  ASSERT_TRUE(read) << read.error();
  const auto got = rows(*read);
  const int64_t ms = 1'700'000'000'123;
  const std::map<std::string, ScanRow> want{
      {"a", {true, 0, 0, ms}},
      {"a/second-name", {false, 5000, 8192, ms}},
      {"\xef\x9f\xbf\xef\x9f\xbe-bytes", {false, 5000, 8192, ms}},
      {"link", {false, 1, 4096, ms}},
      {"sub", {true, 0, 0, 0}},
      {"mnt", {true, 0, 0, ms}},
  };
  EXPECT_EQ(got, want);
  // Both names of the twice-linked file share its inode; the link, the
  // subvolume and the mount point are the caller's to settle.
  ASSERT_EQ(read->shared_inodes.size(), 2u);
  EXPECT_EQ(read->shared_inodes[0].second, 258u);
  EXPECT_EQ(read->shared_inodes[1].second, 258u);
  std::map<std::string, BtrfsSettle> settle;
  for (const BtrfsEntryToSettle& e : read->settle) settle[e.path] = e.kind;
  EXPECT_EQ(settle, (std::map<std::string, BtrfsSettle>{{"link", BtrfsSettle::link},
                                                        {"sub", BtrfsSettle::folder_time},
                                                        {"mnt", BtrfsSettle::folder_time}}));
}

TEST(BtrfsItems, AFolderBelowTheTopReadsOnlyWhatLiesBelowIt) {
  BtrfsSource source = sample_source();
  source.top_inode = 257;
  Result<BtrfsRead> read = parse_btrfs_items(sample_tree().bytes, source);
  ASSERT_TRUE(read) << read.error();
  const auto got = rows(*read);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first, "second-name");
}

// The milliseconds the folder lister gives: 100 ns steps truncated toward
// zero, also before 1970; a time beyond what they hold stays in range, and a
// nanosecond field past a second (no file system writes one) counts as the
// second's last.
TEST(BtrfsItems, TimesAreTheListersMilliseconds) {
  struct Case {
    int64_t sec;
    uint32_t nsec;
    int64_t ms;
  };
  for (const Case& c : {Case{-86'401, 500'000'000, -86'400'500}, Case{0, 999'999, 0}, Case{1, 1'999'999, 1001},
                        Case{INT64_MAX, 0, (INT64_MAX / 10'000'000 - 1) * 1000},
                        Case{INT64_MIN, 0, -(INT64_MAX / 10'000'000 - 1) * 1000}, Case{1, 2'000'000'000, 1999},
                        Case{INT64_MAX, UINT32_MAX, (INT64_MAX / 10'000'000 - 1) * 1000 + 999},
                        Case{INT64_MIN, UINT32_MAX, -(INT64_MAX / 10'000'000 - 1) * 1000 + 1000}}) {
    Items t;
    t.inode(256, FOLDER, 0, 0);
    t.entry(256, 2, 257, "f");
    t.inode(257, FILE_MODE, 1, 1, 1, c.sec, c.nsec);
    Result<BtrfsRead> read = parse_btrfs_items(t.bytes, sample_source());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(rows(*read).at("f").mtime_ms, c.ms) << c.sec << " s " << c.nsec << " ns";
  }
}

// Crafted items: each refused with a text, none read past its bytes.
TEST(BtrfsItems, CraftedItemsAreRefusedWithAReason) {
  struct Case {
    const char* what;
    std::function<void(Items&)> make;
    const char* text;
  };
  const std::vector<Case> cases{
      {"a cut header", [](Items& t) { t.bytes += std::string(20, '\0'); }, "a cut item header"},
      {"an item longer than the stream",
       [](Items& t) {
         t.item(300, EXTENT_DATA, 0, "x");
         t.bytes[t.bytes.size() - 5] = '\x7f';  // its length's low byte
       },
       "an item longer than the answer"},
      {"a short inode item", [](Items& t) { t.item(300, INODE_ITEM, 0, std::string(159, '\0')); },
       "a short inode item"},
      {"a short folder entry", [](Items& t) { t.item(256, DIR_INDEX, 50, std::string(29, '\0')); },
       "a short folder entry"},
      {"a name past its item",
       [](Items& t) {
         t.entry(256, 50, 257, "abc");
         t.bytes[t.bytes.size() - 3 - 3] = '\x09';  // name_len 9 of an item of 3 name bytes
       },
       "a folder entry longer than its item"},
      {"a name with a slash", [](Items& t) { t.entry(256, 50, 257, "a/b"); }, "a name that no folder can hold"},
      {"a name with a zero byte", [](Items& t) { t.entry(256, 50, 257, std::string("a\0b", 3)); },
       "a name that no folder can hold"},
      {"a name of 256 bytes", [](Items& t) { t.entry(256, 50, 257, std::string(256, 'n')); },
       "a name that no folder can hold"},
      {"an empty name", [](Items& t) { t.entry(256, 50, 257, ""); }, "a name that no folder can hold"},
      {"a folder inside itself", [](Items& t) { t.entry(257, 50, 256, "up"); }, "listed twice"},
      {"a folder with two names", [](Items& t) { t.entry(256, 50, 257, "again"); }, "listed twice"},
      {"an entry of another kind", [](Items& t) { t.entry(256, 50, 257, "odd", 77); }, "an entry of an unknown kind"},
      {"an entry without its inode", [](Items& t) { t.entry(256, 50, 999, "gone"); },
       "the tree changed while it was read (no inode 999)"},
      {"a byte count past 2^64",
       [](Items& t) {
         t.entry(256, 50, 300, "huge");
         t.inode(300, FILE_MODE, 1, UINT64_MAX - 10);
       },
       "the byte count of inode 300"},
  };
  for (const Case& c : cases) {
    Items t = sample_tree();
    c.make(t);
    Result<BtrfsRead> read = parse_btrfs_items(t.bytes, sample_source());
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().find(c.text), std::string::npos) << c.what << ": " << read.error();
  }
  BtrfsSource elsewhere = sample_source();
  elsewhere.top_inode = 258;  // a file
  EXPECT_EQ(parse_btrfs_items(sample_tree().bytes, elsewhere).error(), "the location's folder is not in the tree");
  elsewhere.sector_bytes = 0;
  EXPECT_FALSE(parse_btrfs_items(sample_tree().bytes, elsewhere));
}

// Every cut of a stream parses to what its whole items give, or is refused.
TEST(BtrfsItems, EveryCutOfAStreamIsReadOrRefused) {
  const std::string bytes = sample_tree().bytes;
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Result<BtrfsRead> read = parse_btrfs_items(std::string_view(bytes).substr(0, cut), sample_source());
    if (read) EXPECT_LE(read->entries.size(), 6u) << cut;
  }
}

TEST(BtrfsWire, AnAnswerDecodesToWhatWasEncodedAndADamagedOneIsRefused) {
  Result<BtrfsRead> read = parse_btrfs_items(sample_tree().bytes, sample_source());
  ASSERT_TRUE(read);
  const std::string encoded = encode_btrfs_answer(read);
  Result<BtrfsRead> decoded = decode_btrfs_answer(encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(rows(*decoded), rows(*read));
  EXPECT_EQ(decoded->entries.root_alloc_size, read->entries.root_alloc_size);
  EXPECT_EQ(encode_btrfs_answer(decoded), encoded);
  const Result<BtrfsRead> error(make_error("the tree's items are damaged (why)"));
  EXPECT_EQ(decode_btrfs_answer(encode_btrfs_answer(error)).error(), "the tree's items are damaged (why)");
  for (size_t cut = 0; cut < encoded.size(); ++cut) {
    Result<BtrfsRead> cut_answer = decode_btrfs_answer(std::string_view(encoded).substr(0, cut));
    ASSERT_FALSE(cut_answer) << cut;
    EXPECT_EQ(cut_answer.error().rfind("the reader's answer is damaged (", 0), 0u) << cut;
  }
  std::string bad_kind = encoded;
  // The last left entry's kind is the byte before the shared inodes (a count and two pairs)
  // and the location's own on-disk size.
  bad_kind[bad_kind.size() - 8 - 8 - 2 * 16 - 1] = 9;
  EXPECT_EQ(decode_btrfs_answer(bad_kind).error().rfind("the reader's answer is damaged (left entry", 0), 0u);
}

// The reader's own process gives what the parse here gives, and its refusal.
TEST(BtrfsProcess, TheConfinedReaderAnswersAsTheParser) {
  testing::TestPlatform platform;
  const std::string items = sample_tree().bytes;
  // In two parts, as the search's threads hand them over.
  const std::vector<std::string> parts{items.substr(0, 100), items.substr(100)};
  Result<BtrfsRead> there =
      parse_btrfs_items_in_helper(platform, "sample", parts, sample_source(), btrfs_read_limits(items.size()));
  ASSERT_TRUE(there) << there.error();
  EXPECT_EQ(rows(*there), rows(*parse_btrfs_items(items, sample_source())));
  const std::vector<std::string> cut{items.substr(0, items.size() - 1)};
  Result<BtrfsRead> refused =
      parse_btrfs_items_in_helper(platform, "sample", cut, sample_source(), btrfs_read_limits(items.size()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("an item longer than the answer"), std::string::npos) << refused.error();
  BtrfsReadLimits missing = btrfs_read_limits(items.size());
  missing.helper = "/nonexistent/vorlisk-btrfs-read";
  EXPECT_EQ(parse_btrfs_items_in_helper(platform, "sample", parts, sample_source(), missing).error(),
            "the reader of sample failed (it could not be started)");
}

}  // namespace
}  // namespace vorlisk
