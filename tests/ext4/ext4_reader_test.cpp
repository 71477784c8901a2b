// The ext2/3/4 reader over images that mke2fs -d makes from generated trees,
// each read compared with a walk of the tree it was made from; and over images
// that debugfs damages, which must end in an answer, never a crash or a hang.
#include "ext4/ext4_reader.h"
#include "ext4/ext4_wire.h"

#include <ext2fs/ext2_fs.h>
#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "platform/file_access.h"
#include "support/child_process.h"
#include "support/ext4_image.h"
#include "support/ntfs_image.h"
#include "support/temp_dir.h"
#include "text/text.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::ScanRow;

using testing::write_test_file;

// A failed assertion here returns from this helper only: the failure is recorded with the path,
// and the caller goes on with its next line.
void set_mtime(const std::string& path, int64_t sec, long nsec) {
  ASSERT_TRUE(testing::set_test_mtime(path, sec, nsec)) << path;
}

// Past 2147483647, the last second a signed 32-bit field can hold. Its low 32 bits read as
// -192522496, and only with one epoch of 4294967296 added do they give 4102444800 again.
constexpr int64_t FUTURE_SECONDS = 4'102'444'800;  // 2100-01-01
// Not zero, so that the part of the time below a second is compared too: expect_same_rows compares
// times in milliseconds.
constexpr long FUTURE_NANOSECONDS = 123'456'789;

// mke2fs -d keeps whole seconds of the times only: the tree's times are cut
// to whole seconds (toward the past), deepest first so that no change of a
// folder's times moves its parent's.
void whole_seconds(const std::string& root) {
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    paths.push_back(it->path());
  }
  // The iterator gives what lies below the root but not the root itself, whose time is also
  // compared or shown as that of a folder.
  paths.push_back(root);
  // A path is longer than that of the folder holding it, so sorting by length puts the contents
  // first: "/t/a/b" with 6 characters comes before "/t/a" with 4.
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const fs::path& path : paths) {
    struct stat st;
    // lstat takes the time of a symbolic link itself, and does not fail on a link whose target is
    // missing.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The seconds are already rounded down: 1.5 seconds before 1970 is held as -2 seconds and
    // 500000000 nanoseconds, so dropping the nanoseconds gives -2, the earlier second.
    set_mtime(path, st.st_mtim.tv_sec, 0);
  }
}

// The odd tree with whole-second times, and a time after 2038.
void make_odd_tree(const std::string& root) {
  ASSERT_EQ(testing::make_odd_tree(root), "");
  // Must come before the future time is set, since it would cut the nanoseconds off that time too.
  whole_seconds(root);
  set_mtime(root + "/future", FUTURE_SECONDS, FUTURE_NANOSECONDS);
}

// mke2fs -d keeps neither the nanoseconds nor the epoch bits of a time after
// 2038: debugfs writes them into the image.
void set_future_time(const std::string& image) {
  ASSERT_EQ(testing::debugfs_write(image, "sif /future mtime @" + std::to_string(FUTURE_SECONDS)), "");
  // The low two bits hold the epoch and the upper 30 the nanoseconds, which stay below 2^30 and so
  // survive the shift: 123456789 * 4 + 1 = 493827157.
  const uint32_t extra = (static_cast<uint32_t>(FUTURE_NANOSECONDS) << 2) | 1;  // epoch 1: 2038 to 2174
  ASSERT_EQ(testing::debugfs_write(image, "sif /future mtime_extra " + std::to_string(extra)), "");
}

// The read of `source`, which the library's own listing of each folder, block
// by block, must give byte for byte as the sorted read does.
Result<Ext4Read> read_both_ways(Ext4Source source) {
  std::atomic<uint64_t> counter{0};
  Result<Ext4Read> read = read_ext4(source, counter);
  // The counter is compared with the entries of a successful read only, as a refused one has no
  // entries to count.
  if (read) { EXPECT_EQ(counter.load(), read->entries.size()); }
  // `source` is this function's own copy, so the caller's setting stays as it was. Everything but
  // the way of listing is the same for the second read.
  source.sorted_read = false;
  std::atomic<uint64_t> one_by_one_counter{0};
  const Result<Ext4Read> one_by_one = read_ext4(source, one_by_one_counter);
  // The encoded answers are compared rather than the entries, so that a refusal must also be the
  // same both ways. The outcome is a bool, which keeps a mismatch from printing two whole encoded
  // volumes.
  EXPECT_TRUE(encode_ext4_answer(read) == encode_ext4_answer(one_by_one))
      << "the sorted read differs from the listing block by block";
  EXPECT_EQ(counter.load(), one_by_one_counter.load());
  return read;
}

// Reads from the top of the volume unless `below` names a folder. A test that needs the folder's
// number checked, or folders left empty, fills an Ext4Source itself and calls read_both_ways.
Result<Ext4Read> read_image(const std::string& image, const std::string& tree, std::string below = "/") {
  Ext4Source source;
  source.device = image;
  source.below = std::move(below);
  // As if mounted where the tree was made, for the links with absolute targets.
  source.mount_point = tree;
  return read_both_ways(source);
}

// The walk of `root` as the read of an image made of the tree at
// `made_from` shows it.
std::map<std::string, ScanRow> walk_rows(const std::string& root, std::string made_from = {}) {
  // An assertion that returns cannot be used in a function with a result, so a failed walk is
  // recorded as a failure and gives an empty map. Callers compare that map with what was read, and
  // the comparison then fails as well.
  ScanProgress progress;
  Result<ScanList> walked = walk_tree(root, progress, *real_platform());
  EXPECT_TRUE(walked.ok()) << (walked ? "" : walked.error());
  if (!walked) return {};
  std::map<std::string, ScanRow> rows = testing::rows_by_path(*walked);
  // `made_from` differs from `root` when only a part of the tree is walked: for /d/d the walk
  // starts at tree + "/d/d", while the image was made of `tree`.
  testing::as_read_from_the_volume(rows, root, made_from.empty() ? root : made_from);
  return rows;
}

// The rows without the on-disk sizes (the image's blocks are not the tree's)
// and without the image's own lost+found.
std::map<std::string, ScanRow> comparable(std::map<std::string, ScanRow> rows) {
  // Both sides of a comparison go through here, so neither keeps a size on disk that the other
  // lacks. The map is taken by value, and the caller's rows keep their sizes for checks of their
  // own.
  rows.erase("lost+found");
  for (auto& [path, row] : rows) row.alloc_size = 0;
  return rows;
}

// Compares in both directions: first the wanted rows are looked up and checked field by field,
// then the rows read are checked for ones nobody wanted. None of the checks ends the function, so
// one run reports all differences with their paths.
void expect_same_rows(const std::map<std::string, ScanRow>& got, const std::map<std::string, ScanRow>& want) {
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [path, row] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << "missing: " << path;
      // There is no row to compare, and `it` must not be dereferenced at the end of the map.
      continue;
    }
    EXPECT_EQ(it->second.is_dir, row.is_dir) << path;
    EXPECT_EQ(it->second.size, row.size) << path;
    EXPECT_EQ(it->second.mtime_ms, row.mtime_ms) << path;
  }
  for (const auto& [path, row] : got) EXPECT_TRUE(want.count(path)) << "extra: " << path;
}

// A new fixture, and with it a new temporary folder, is made for each test, so names such as
// "tree" and "image" do not clash between tests.
class Ext4ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine without the ext4 tools
    // reports skipped tests, with the reason, and no failures.
    if (std::string why = testing::ext4_tools_missing(); !why.empty()) GTEST_SKIP() << why;
  }
  testing::TempDir dir_;
};

struct ImageKind {
  const char* name;
  // The feature of a kind must stand last: the loop looks at the last option alone to find the
  // case-folding kind.
  std::vector<std::string> options;
};

TEST_F(Ext4ReaderTest, EveryKindOfImageReadsAsTheWalkOfItsTree) {
  const std::string tree = dir_.file("tree");
  make_odd_tree(tree);
  // The tree does not change between the kinds, so one walk serves them all.
  const std::map<std::string, ScanRow> walked = comparable(walk_rows(tree));
  // Guards against a comparison that means little: a walk that failed gives an empty map, and a
  // tree made only in part gives few rows.
  ASSERT_GT(walked.size(), 200u);
  const std::vector<ImageKind> kinds = {
      {"ext4", {"-t", "ext4"}},
      {"ext4 inline data", {"-t", "ext4", "-O", "inline_data"}},
      {"ext4 case-folding", {"-t", "ext4", "-O", "casefold"}},
      {"ext4 1 KiB blocks", {"-t", "ext4", "-b", "1024"}},
      {"ext3", {"-t", "ext3"}},
      {"ext2", {"-t", "ext2"}},
  };
  for (const ImageKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string image = dir_.file("image");
    ASSERT_EQ(testing::make_ext4_image(tree, image, 96, kind.options), "");
    // Needed for each image anew, since mke2fs writes it from the tree without the full future
    // time, and the row of /future would then differ from the walk.
    set_future_time(image);
    if (kind.options.back() == "casefold") {
      // The folder is made case-folded after the fact (the flag needs a mount
      // otherwise); its few names need no hashed index.
      ASSERT_EQ(testing::debugfs_write(image, "set_inode_field /casefolded flags 0x40080000"), "");
      // The flags are read back, so the kind cannot pass as a plain ext4 image on which the
      // request had no effect.
      ASSERT_NE(testing::debugfs_read(image, "stat /casefolded").find("Flags: 0x40080000"), std::string::npos);
    }
    Result<Ext4Read> read = read_image(image, tree);
    ASSERT_TRUE(read.ok()) << read.error();
    // A map keeps one row for a path, so an entry given twice would not show in the comparison
    // below. This count brings it out.
    size_t repeated = 0;
    const auto rows = testing::rows_by_path(read->entries, &repeated);
    EXPECT_EQ(repeated, 0u);
    expect_same_rows(comparable(rows), walked);
    EXPECT_TRUE(read->unread_folders.empty());
    // Each of the three names of the hard-linked file carries its inode.
    EXPECT_EQ(read->shared_inodes.size(), 3u);
    // The expectation above does not end the test, so the size is checked again before the three
    // elements are used.
    if (read->shared_inodes.size() == 3) {
      EXPECT_EQ(read->shared_inodes[0].second, read->shared_inodes[1].second);
      EXPECT_EQ(read->shared_inodes[0].second, read->shared_inodes[2].second);
    }
  }
}

TEST_F(Ext4ReaderTest, ALocationBelowTheTopReadsAsTheWalkOfThatFolder) {
  const std::string tree = dir_.file("tree");
  make_odd_tree(tree);
  const std::string image = dir_.file("image");
  ASSERT_EQ(testing::make_ext4_image(tree, image, 96, {"-t", "ext4"}), "");
  Result<Ext4Read> read = read_image(image, tree, "/d/d");
  ASSERT_TRUE(read.ok()) << read.error();
  // The rows are named from the folder that was read, on both sides. The second argument stays the
  // whole tree, because the links' absolute targets start there. The future time is not set in
  // this image, as /future lies outside /d/d.
  expect_same_rows(comparable(testing::rows_by_path(read->entries)), comparable(walk_rows(tree + "/d/d", tree)));

  Result<Ext4Read> file = read_image(image, tree, "/plain.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "/plain.txt is not a folder of " + image);
  // Only the refusal is asked for here, not its wording.
  EXPECT_FALSE(read_image(image, tree, "/missing").ok());
}

// The location is looked up one name at a time: a symbolic link on the way
// (one a writer swapped in for a folder) is not followed, and a location
// that is not the folder asked for (its number) is refused.
TEST_F(Ext4ReaderTest, ALinkOnTheWayOrAnotherFolderThanTheOneAskedForIsRefused) {
  const std::string tree = dir_.file("tree");
  write_test_file(tree + "/own/docs/mine", "m");
  write_test_file(tree + "/private/docs/secret", "s");
  // The target exists and holds a folder docs too: if the link were followed, /swapped/docs would
  // be /private/docs and would read well. A refusal can therefore only come from the link.
  std::filesystem::create_symlink("private", tree + "/swapped");
  const std::string image = dir_.file("image");
  ASSERT_EQ(testing::make_ext4_image(tree, image, 16, {"-t", "ext4"}), "");
  // A `top_inode` of 0 asks for no check of the folder's number; another value must be the number
  // of the folder that `below` leads to.
  auto read_below = [&](const std::string& below, uint64_t top_inode) {
    Ext4Source source;
    source.device = image;
    source.below = below;
    source.top_inode = top_inode;
    return read_both_ways(source);
  };
  Result<Ext4Read> own = read_below("/own/docs", 0);
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(testing::rows_by_path(own->entries).count("mine"), 1u);
  // The link stands once in the middle of the location and once at its end, and neither place may
  // be followed.
  for (const char* below : {"/swapped/docs", "/swapped"}) {
    Result<Ext4Read> through = read_below(below, 0);
    ASSERT_FALSE(through.ok()) << below;
    EXPECT_EQ(through.error(), std::string(below) + " is not a folder of " + image);
  }
  // The number the checked folder has on the volume.
  const std::string stat = testing::debugfs_read(image, "stat /own/docs");
  const size_t at = stat.find("Inode: ");
  ASSERT_NE(at, std::string::npos) << stat;
  // 7 is the length of "Inode: ", so the number starts there.
  const uint64_t own_docs = std::strtoull(stat.c_str() + at + 7, nullptr, 10);
  // strtoull gives 0 when it finds no digits, and 0 would turn off the very check the next reads
  // are for.
  ASSERT_NE(own_docs, 0u);
  EXPECT_TRUE(read_below("/own/docs", own_docs).ok());
  // A folder that exists and could be read, but whose number is not that of /own/docs. Only the
  // number can cause this refusal.
  Result<Ext4Read> other = read_below("/private/docs", own_docs);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "/private/docs of " + image + " is not the folder asked for");
}

TEST_F(Ext4ReaderTest, AFolderReadWithoutContentsKeepsItsEntryOnly) {
  const std::string tree = dir_.file("tree");
  write_test_file(tree + "/keep/file", "k");
  write_test_file(tree + "/mnt/hidden/file", "h");
  const std::string image = dir_.file("image");
  ASSERT_EQ(testing::make_ext4_image(tree, image, 16, {"-t", "ext4"}), "");
  Ext4Source source;
  source.device = image;
  // The paths are relative to the folder read, without a leading slash. One that matches nothing
  // must not make the read fail.
  source.empty_folders = {"mnt", "not-there"};
  Result<Ext4Read> read = read_both_ways(source);
  ASSERT_TRUE(read.ok()) << read.error();
  auto rows = testing::rows_by_path(read->entries);
  // mke2fs makes this folder in the image itself; the tree has none.
  rows.erase("lost+found");
  std::vector<std::string> paths;
  for (const auto& [path, row] : rows) paths.push_back(path);
  // The map gives its paths in sorted order, so the list can be compared as it is. Nothing below
  // mnt may appear, neither the folder hidden nor its file.
  EXPECT_EQ(paths, (std::vector<std::string>{"keep", "keep/file", "mnt"}));
}

TEST_F(Ext4ReaderTest, AnEncryptedFolderIsLeftToTheCaller) {
  const std::string tree = dir_.file("tree");
  write_test_file(tree + "/a/secret/file", "s");
  write_test_file(tree + "/a/open", "o");
  const std::string image = dir_.file("image");
  ASSERT_EQ(testing::make_ext4_image(tree, image, 16, {"-t", "ext4", "-O", "encrypt"}), "");
  // Only the flag changes: the names in the folder stay plain on disk. A reader that ignored the
  // flag would list a/secret/file, which the check below would catch.
  ASSERT_EQ(testing::debugfs_write(image, "set_inode_field /a/secret flags 0x80800"), "");
  Result<Ext4Read> read = read_image(image, tree);
  ASSERT_TRUE(read.ok()) << read.error();
  const auto rows = testing::rows_by_path(read->entries);
  // The folder itself stays in the answer, as its name stands in its parent, which is not
  // encrypted. Only its contents are left out and its path reported.
  EXPECT_TRUE(rows.count("a/secret"));
  EXPECT_FALSE(rows.count("a/secret/file"));
  ASSERT_EQ(read->unread_folders.size(), 1u);
  EXPECT_EQ(read->unread_folders[0].path, "a/secret");
}

// A folder with a hashed index, made by e2fsck -D (mke2fs -d adds entries one
// by one to an unindexed folder, which takes minutes for the large folder that
// the loop-mounted test gets through the kernel instead).
TEST_F(Ext4ReaderTest, AFolderWithAHashedIndex) {
  const std::string tree = dir_.file("tree");
  fs::create_directories(tree + "/big");
  for (int i = 0; i < 5'000; ++i) {
    // The names grow by 0 to 39 letters in turn, so the records differ in length: entry-0 has no
    // letter added, entry-39 has 39, and entry-40 has none again.
    const std::string name = "entry-" + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'x');
    const int fd = open((tree + "/big/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Closed at once, as 5000 open files could pass the limit of the process.
    close(fd);
  }
  // After the last file is made, because making a file in /big moves the folder's time.
  whole_seconds(tree);
  const std::string image = dir_.file("image");
  ASSERT_EQ(testing::make_ext4_image(tree, image, 64, {"-t", "ext4", "-b", "1024"}), "");
  // e2fsck -D gives every folder of more than one block its hashed index.
  testing::CommandOutput indexed = testing::run_command({testing::find_tool("e2fsck"), "-fyD", image});
  // e2fsck ends with 1 when it changed the file system, which is what it is asked to do here.
  // Higher values tell of errors left or of a failed run.
  ASSERT_LE(indexed.status, 1);
  // Proves that /big has its index. Without it the test would read a plain folder and still pass.
  ASSERT_NE(testing::debugfs_read(image, "stat /big").find("Flags: 0x81000"), std::string::npos);
  Result<Ext4Read> read = read_image(image, tree);
  ASSERT_TRUE(read.ok()) << read.error();
  expect_same_rows(comparable(testing::rows_by_path(read->entries)), comparable(walk_rows(tree)));
}

// Damage that debugfs makes on purpose: a folder linked into itself, counts
// out of range. Each read ends, bounded, with an answer.
TEST_F(Ext4ReaderTest, DamagedCountsAndLoopsEndInAnAnswer) {
  const std::string tree = dir_.file("tree");
  write_test_file(tree + "/a/b/file", "f");
  // The child answers with one of the first three values. ANY is no answer a child gives: it
  // stands in the table for damage after which both a read and a refusal are right.
  enum : int { READ = 0, REFUSED = 2, FILE_LOST = 3, ANY = -1 };
  struct Damage {
    const char* name;
    std::vector<std::string> requests;
    int outcome;
  };
  const std::vector<Damage> damages = {
      {"a folder linked into itself", {"ln /a /a/b/loop"}, READ},
      {"the top folder linked below", {"ln / /a/top"}, READ},
      {"an entry naming an inode past the count", {"ln <4000000> /a/far"}, READ},
      {"an inode count past the device", {"ssv inodes_count 4000000000"}, REFUSED},
      {"a block count past the device", {"ssv blocks_count 0xffffffff"}, REFUSED},
      {"a folder of absurd size", {"sif /a size 0x7fffffffffff"}, ANY},
      {"a folder whose block is the superblock's", {"sif /a block[2] 0"}, ANY},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::string image = dir_.file("image");
    ASSERT_EQ(testing::make_ext4_image(tree, image, 16, {"-t", "ext4"}), "");
    for (const std::string& request : damage.requests) (void)testing::debugfs_write(image, request);
    // The read runs in a child process, so a crash ends the child and not the test program, and
    // the time limit ends a hang. Either comes back as a negative number.
    const int answer = testing::run_in_child(
        [&] {
          Result<Ext4Read> read = read_image(image, tree);
          if (!read) return REFUSED;
          const auto rows = testing::rows_by_path(read->entries);
          // A read that succeeds must still hold the one file of the tree. Losing it counts as an
          // outcome of its own, not as READ.
          return rows.count("a/b/file") == 1 ? READ : FILE_LOST;
        },
        std::chrono::minutes(2));
    EXPECT_GE(answer, 0) << "crashed or hung";
    if (damage.outcome != ANY) { EXPECT_EQ(answer, damage.outcome); }
  }
}

// Random bytes over the metadata of a small image: no read may crash or hang.
TEST_F(Ext4ReaderTest, RandomlyDamagedImagesNeverCrash) {
  const std::string tree = dir_.file("tree");
  make_odd_tree(tree);
  const std::string clean = dir_.file("clean");
  ASSERT_EQ(testing::make_ext4_image(tree, clean, 8, {"-t", "ext4", "-b", "1024", "-O", "inline_data"}), "");
  std::string bytes;
  {
    std::ifstream in(clean, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The damage below writes at offsets up to 2^20 - 1, which must lie inside the string.
  ASSERT_GT(bytes.size(), 1u << 20);
  // A fixed seed gives the same damage on each run, so the round named in a failure can be made
  // again.
  std::mt19937 random(35);
  const std::string image = dir_.file("image");
  for (int round = 0; round < 40; ++round) {
    // A new copy for each round, so the damage of one round does not add to that of the next.
    std::string damaged = bytes;
    // The metadata lies in the first megabyte of so small an image.
    for (int i = 0; i < 64; ++i) damaged[random() % (1u << 20)] = static_cast<char>(random());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // child opens the image.
    std::ofstream(image, std::ios::binary | std::ios::trunc) << damaged;
    const int answer = testing::run_in_child(
        [&] {
          Result<Ext4Read> read = read_image(image, tree);
          // A refusal is as good an answer as a read here. Only a negative number, from a crash or
          // a hang, fails the round.
          return read ? 0 : 1;
        },
        std::chrono::minutes(2));
    EXPECT_GE(answer, 0) << "round " << round << " crashed or hung";
  }
}

// The number after `label` in a debugfs answer ("Inode: 12"), 0 when none.
uint64_t number_after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return 0;
  // Base 0 lets the text choose: "0x1f" is read as 31 and "12" as 12. Spaces before the number are
  // skipped.
  return std::strtoull(text.c_str() + at + label.size(), nullptr, 0);
}

void write_at(const std::string& image, uint64_t offset, const std::string& bytes) {
  // Opened for reading as well as writing, because opening for writing alone would cut the image
  // to nothing. The bytes replace those at the offset, and the rest of the image stays.
  std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_at(const std::string& image, uint64_t offset, size_t size) {
  std::ifstream file(image, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  // Filled with zeros first, so a read past the end of the image still gives `size` bytes, with
  // zeros for those not there.
  std::string bytes(size, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

std::string le32(uint32_t value) {
  std::string bytes(4, '\0');
  // Lowest byte first, as ext4 stores its numbers, whatever the order of the machine: 0x01020304
  // becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// Writes `hash` as the hash of the index root of the folder `path`, with the
// block's checksum made right again: damage only the kernel's own checks see.
std::string set_index_hash(const std::string& image, const std::string& path, uint8_t hash) {
  // Gives an empty string on success, otherwise the name of the step that failed. After a failure
  // the later steps are passed over, but the file system is still closed and freed at the end.
  ext2_filsys fs = nullptr;
  if (ext2fs_open(image.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs) != 0) return "open";
  std::string failed;
  ext2_ino_t ino = 0;
  blk64_t block = 0;
  std::vector<char> bytes(fs->blocksize);
  if (ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str(), &ino) != 0) failed = "namei";
  // Asks for the folder's block 0, which holds the index root in a hashed folder.
  if (failed.empty() && ext2fs_bmap2(fs, ino, nullptr, nullptr, 0, 0, nullptr, &block) != 0) failed = "bmap";
  if (failed.empty() && ext2fs_read_dir_block4(fs, block, bytes.data(), 0, ino) != 0) failed = "read";
  if (failed.empty()) {
    // The records of "." and ".." take 12 bytes each, so the root's info starts at byte 24. The
    // hash version is its fifth byte, byte 28 of the block.
    bytes[24 + offsetof(ext2_dx_root_info, hash_version)] = static_cast<char>(hash);
    if (ext2fs_write_dir_block4(fs, block, bytes.data(), 0, ino) != 0) failed = "write";
  }
  ext2fs_close_free(&fs);
  return failed;
}

// The names of a folder block's records, in order, with each record's offset.
std::vector<std::pair<uint32_t, std::string>> block_names(const std::string& bytes) {
  std::vector<std::pair<uint32_t, std::string>> names;
  // A record has a head of 8 bytes: inode (4), record length (2), name length (1) and file type
  // (1), then the name. With "." and ".." of 12 bytes each, the offsets run 0, 12, 24. A rest too
  // short for a head ends the walk.
  for (uint32_t offset = 0; offset + 8 <= bytes.size();) {
    // Goes through unsigned char because a plain char may be signed: a byte of 0x80 or more would
    // then fill the upper bits with ones and spoil the numbers put together from it.
    const auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + at])); };
    const uint32_t inode = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    const uint32_t length = byte(4) | byte(5) << 8;
    // A length below the head's own 8 bytes is damage, and a length of 0 would keep the loop at
    // the same place for ever.
    if (length < 8) break;
    // A record with inode 0 holds no name: it is unused space, or the tail that carries the
    // block's checksum.
    if (inode != 0) names.emplace_back(offset, bytes.substr(offset + 8, byte(6)));
    offset += length;
  }
  return names;
}

// Looks by parent as well as by name, since a name is unique only within its folder. The pointer
// leads into `list` and is good only while that list lives; it is null when there is no such
// entry.
const ScanListEntry* entry_named(const ScanList& list, Frn parent, std::string_view name) {
  for (const ScanSegment& segment : list.segments()) {
    for (const ScanListEntry& e : segment.entries) {
      if (e.parent_frn == parent && segment.name(e) == name) return &e;
    }
  }
  return nullptr;
}

// Volumes on which the reader once showed other than the kernel, each made
// without root by mke2fs -d and damaged or shaped by debugfs: what the read
// must show is what the kernel shows of the mounted volume (its getattr, its
// readdir, its reading of inodes by number and its checksum checks).
TEST_F(Ext4ReaderTest, EachVolumeShowsWhatTheKernelShows) {
  const std::string tree = dir_.file("tree");
  // With 20, 40 and 55 bytes, all three files fit into the 60 bytes of the inode's block field,
  // where inline data begins.
  write_test_file(tree + "/inline/one", std::string(20, 'a'));
  write_test_file(tree + "/inline/two", std::string(40, 'b'));
  write_test_file(tree + "/inline/three", std::string(55, 'c'));
  write_test_file(tree + "/dots/one", "1");
  write_test_file(tree + "/dots/two", "22");
  write_test_file(tree + "/csum/good", "g");
  write_test_file(tree + "/csum/bad", "b");
  write_test_file(tree + "/refused/file", "r");
  for (int i = 0; i < 8; ++i) write_test_file(tree + "/many/file-" + std::to_string(i), "m");
  // A record takes 48 bytes here: 8 for the head and 37 or 38 for the name, rounded up to a
  // multiple of 4. A hundred of them need about 4800 bytes, so the folder spans several blocks of
  // 1 KiB. The same holds for /spread.
  for (int i = 0; i < 100; ++i) write_test_file(tree + "/hashed/entry-" + std::to_string(i) + std::string(30, 'h'), "");
  for (int i = 0; i < 100; ++i) write_test_file(tree + "/spread/entry-" + std::to_string(i) + std::string(30, 's'), "");
  // The names of the first block of /spread, and where each record begins.
  std::vector<std::pair<uint32_t, std::string>> first_block;
  // Records of the first block from index `from` on must be missing, and all other files of
  // /spread must be there: 0 means that the whole block is lost, 3 that its first three records
  // are kept.
  auto spread_shows_all_but = [&](const std::map<std::string, ScanRow>& rows, size_t from) {
    // More than "." and ".." must have been found, otherwise no file would be expected to be
    // missing.
    ASSERT_GT(first_block.size(), 2u);
    std::set<std::string> left_out;
    for (size_t i = from; i < first_block.size(); ++i) left_out.insert(first_block[i].second);
    for (int i = 0; i < 100; ++i) {
      const std::string name = "entry-" + std::to_string(i) + std::string(30, 's');
      EXPECT_EQ(rows.count("spread/" + name), left_out.count(name) ? 0u : 1u) << name;
    }
  };
  fs::create_symlink("abc", tree + "/short");
  const std::string image = dir_.file("image");
  // `damage` works on a freshly made image, and `expect` then looks at what was read from it. Both
  // take the image path and `first_block` by reference, so they must run while this test's
  // variables live.
  struct Shape {
    const char* name;
    std::vector<std::string> options;
    std::function<void()> damage;
    std::function<void(const Ext4Read&, const std::map<std::string, ScanRow>&)> expect;
  };
  auto stat_of = [&](const std::string& path) { return testing::debugfs_read(image, "stat " + path); };
  // The place on the volume of the path's first block, or 0 when debugfs gives no number. The
  // shapes check for 0, because offset 0 is the start of the image and not the folder.
  auto block_of = [&](const std::string& path) {
    return number_after(testing::debugfs_read(image, "bmap " + path + " 0"), "");
  };
  const std::vector<Shape> shapes = {
      {"inline files show their bytes rounded up to 512 on disk",
       {"-t", "ext4", "-O", "inline_data"},
       [&] { ASSERT_NE(stat_of("/inline/one").find("Flags: 0x10000000"), std::string::npos); },
       [&](const Ext4Read&, const std::map<std::string, ScanRow>& rows) {
         for (const char* name : {"inline/one", "inline/two", "inline/three"}) {
           ASSERT_TRUE(rows.count(name)) << name;
           EXPECT_EQ(rows.at(name).alloc_size, 512u) << name;
         }
       }},
      {"the first records of a folder are names of its own, not . and ..",
       {"-t", "ext4", "-O", "^metadata_csum", "-b", "4096"},
       [&] {
         const uint64_t one = number_after(stat_of("/dots/one"), "Inode: ");
         const uint64_t two = number_after(stat_of("/dots/two"), "Inode: ");
         const uint64_t block = block_of("/dots");
         ASSERT_TRUE(one && two && block);
         const uint64_t at = block * 4096;
         const std::string head = read_at(image, at, 24);
         ASSERT_EQ(head.substr(8, 1), ".");
         const uint32_t first_length = static_cast<unsigned char>(head[4]) | static_cast<unsigned char>(head[5]) << 8;
         ASSERT_EQ(first_length, 12u);
         ASSERT_EQ(head.substr(20, 2), "..");
         // Inode, the record's length kept, name length 2, a regular file, the name.
         write_at(image, at, le32(static_cast<uint32_t>(one)));
         write_at(image, at + 6, std::string("\x02\x01x1", 4));
         write_at(image, at + 12, le32(static_cast<uint32_t>(two)));
         write_at(image, at + 18, std::string("\x02\x01x2", 4));
       },
       [&](const Ext4Read&, const std::map<std::string, ScanRow>& rows) {
         EXPECT_TRUE(rows.count("dots/x1"));
         EXPECT_TRUE(rows.count("dots/x2"));
         EXPECT_TRUE(rows.count("dots/one"));
         EXPECT_TRUE(rows.count("dots/two"));
         if (rows.count("dots/x2")) { EXPECT_EQ(rows.at("dots/x2").size, 2u); }
       }},
      {"a link's size has no high word",
       {"-t", "ext4"},
       [&] { ASSERT_EQ(testing::debugfs_write(image, "sif /short size 0x100000003"), ""); },
       [&](const Ext4Read&, const std::map<std::string, ScanRow>& rows) {
         ASSERT_TRUE(rows.count("short"));
         EXPECT_EQ(rows.at("short").size, 3u);
         EXPECT_FALSE(rows.at("short").is_dir);
       }},
      {"a group that calls its whole inode table unused still holds the inodes its names give",
       {"-t", "ext4"},
       [&] {
         const uint64_t per_group = number_after(testing::debugfs_read(image, "stats"), "Inodes per group:");
         ASSERT_GT(per_group, 11u);
         ASSERT_EQ(testing::debugfs_write(image, "set_bg 0 itable_unused " + std::to_string(per_group - 11)), "");
         ASSERT_EQ(testing::debugfs_write(image, "set_bg 0 checksum calc"), "");
       },
       [&](const Ext4Read&, const std::map<std::string, ScanRow>& rows) {
         for (int i = 0; i < 8; ++i) EXPECT_TRUE(rows.count("many/file-" + std::to_string(i))) << i;
         EXPECT_TRUE(rows.count("inline/one"));
       }},
      {"inodes in a block listed as bad are read by their number",
       {"-t", "ext4", "-b", "4096"},
       [&] {
         const std::string where = testing::debugfs_read(image, "imap /many/file-0");
         const uint64_t block = number_after(where, "located at block ");
         ASSERT_GT(block, 0u) << where;
         for (const std::string& request : {"sif <1> block[0] " + std::to_string(block), std::string("sif <1> size 4096"),
                                            std::string("sif <1> blocks 8")}) {
           ASSERT_EQ(testing::debugfs_write(image, request), "");
         }
       },
       [&](const Ext4Read&, const std::map<std::string, ScanRow>& rows) {
         for (int i = 0; i < 8; ++i) EXPECT_TRUE(rows.count("many/file-" + std::to_string(i))) << i;
       }},
      {"an inode whose checksum fails is refused",
       {"-t", "ext4"},
       [&] {
         ASSERT_EQ(testing::debugfs_write(image, "sif /csum/bad checksum 0x1"), "");
         ASSERT_NE(testing::run_command({testing::find_tool("e2fsck"), "-fn", image}).status, 0);
       },
       [&](const Ext4Read&, const std::map<std::string, ScanRow>& rows) {
         EXPECT_TRUE(rows.count("csum/good"));
         EXPECT_FALSE(rows.count("csum/bad"));
       }},
      {"a folder block whose checksum fails is refused and its folder marked unreadable",
       {"-t", "ext4", "-b", "4096"},
       [&] {
         const uint64_t block = block_of("/refused");
         ASSERT_GT(block, 0u);
         const uint64_t tail = block * 4096 + 4096 - 4;
         std::string sum = read_at(image, tail, 4);
         for (char& c : sum) c = static_cast<char>(~c);
         write_at(image, tail, sum);
       },
       [&](const Ext4Read& read, const std::map<std::string, ScanRow>& rows) {
         EXPECT_TRUE(rows.count("refused"));
         EXPECT_FALSE(rows.count("refused/file"));
         const ScanListEntry* refused = entry_named(read.entries, ROOT_FRN, "refused");
         ASSERT_NE(refused, nullptr);
         EXPECT_EQ(refused->unreadable, 1u);
         const ScanListEntry* good = entry_named(read.entries, ROOT_FRN, "csum");
         ASSERT_NE(good, nullptr);
         EXPECT_EQ(good->unreadable, 0u);
       }},
      {"a hashed folder whose index root the kernel refuses is not listed, on a volume with checksums",
       {"-t", "ext4", "-b", "1024"},
       [&] {
         // e2fsck -D gives every folder of more than one block its hashed index.
         ASSERT_LE(testing::run_command({testing::find_tool("e2fsck"), "-fyD", image}).status, 1);
         ASSERT_NE(stat_of("/hashed").find("Flags: 0x81000"), std::string::npos);
         ASSERT_EQ(set_index_hash(image, "/hashed", 7), "");
       },
       [&](const Ext4Read& read, const std::map<std::string, ScanRow>& rows) {
         EXPECT_TRUE(rows.count("hashed"));
         EXPECT_FALSE(rows.count("hashed/entry-0" + std::string(30, 'h')));
         const ScanListEntry* hashed = entry_named(read.entries, ROOT_FRN, "hashed");
         ASSERT_NE(hashed, nullptr);
         EXPECT_EQ(hashed->unreadable, 1u);
       }},
      {"a folder block whose checksum fails is left out, the folder's other blocks listed",
       {"-t", "ext4", "-b", "1024"},
       [&] {
         const uint64_t block = block_of("/spread");
         ASSERT_GT(block, 0u);
         first_block = block_names(read_at(image, block * 1024, 1024));
         const uint64_t tail = block * 1024 + 1024 - 4;
         std::string sum = read_at(image, tail, 4);
         for (char& c : sum) c = static_cast<char>(~c);
         write_at(image, tail, sum);
       },
       [&](const Ext4Read& read, const std::map<std::string, ScanRow>& rows) {
         spread_shows_all_but(rows, 0);
         const ScanListEntry* spread = entry_named(read.entries, ROOT_FRN, "spread");
         ASSERT_NE(spread, nullptr);
         EXPECT_EQ(spread->unreadable, 1u);
       }},
      {"a damaged record ends its block only, the folder's other blocks listed",
       {"-t", "ext4", "-O", "^metadata_csum", "-b", "1024"},
       [&] {
         const uint64_t block = block_of("/spread");
         ASSERT_GT(block, 0u);
         first_block = block_names(read_at(image, block * 1024, 1024));
         ASSERT_GT(first_block.size(), 4u);
         // The fourth record's length: no record is 6 bytes.
         write_at(image, block * 1024 + first_block[3].first + 4, std::string("\x06\x00", 2));
       },
       [&](const Ext4Read& read, const std::map<std::string, ScanRow>& rows) {
         spread_shows_all_but(rows, 3);
         const ScanListEntry* spread = entry_named(read.entries, ROOT_FRN, "spread");
         ASSERT_NE(spread, nullptr);
         EXPECT_EQ(spread->unreadable, 1u);
       }},
      {"a sound hashed folder is listed whole",
       {"-t", "ext4", "-b", "1024"},
       [&] { ASSERT_LE(testing::run_command({testing::find_tool("e2fsck"), "-fyD", image}).status, 1); },
       [&](const Ext4Read& read, const std::map<std::string, ScanRow>& rows) {
         for (int i = 0; i < 100; ++i) EXPECT_TRUE(rows.count("hashed/entry-" + std::to_string(i) + std::string(30, 'h')));
         const ScanListEntry* hashed = entry_named(read.entries, ROOT_FRN, "hashed");
         ASSERT_NE(hashed, nullptr);
         EXPECT_EQ(hashed->unreadable, 0u);
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_EQ(testing::make_ext4_image(tree, image, 16, shape.options), "");
    shape.damage();
    if (HasFatalFailure()) return;
    Result<Ext4Read> read = read_image(image, tree);
    ASSERT_TRUE(read.ok()) << read.error();
    const auto rows = testing::rows_by_path(read->entries);
    shape.expect(*read, rows);
    // Everything else is there as made.
    for (const char* kept : {"dots", "csum/good", "many", "short", "inline/two"}) EXPECT_TRUE(rows.count(kept)) << kept;
    if (first_block.empty()) {
      const ScanListEntry* spread = entry_named(read->entries, ROOT_FRN, "spread");
      ASSERT_NE(spread, nullptr);
      EXPECT_EQ(spread->unreadable, 0u);
    }
    first_block.clear();
  }
}

}  // namespace
}  // namespace vorlisk
