// The ext2/3/4 reader over images that mke2fs -d makes from generated trees,
// each read compared with a walk of the tree it was made from; and over images
// that debugfs damages, which must end in an answer, never a crash or a hang.
#include "ext4/ext4_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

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

void set_mtime(const std::string& path, int64_t sec, long nsec) {
  ASSERT_TRUE(testing::set_test_mtime(path, sec, nsec)) << path;
}

constexpr int64_t FUTURE_SECONDS = 4'102'444'800;  // 2100-01-01
constexpr long FUTURE_NANOSECONDS = 123'456'789;

// mke2fs -d keeps whole seconds of the times only: the tree's times are cut
// to whole seconds (toward the past), deepest first so that no change of a
// folder's times moves its parent's.
void whole_seconds(const std::string& root) {
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    paths.push_back(it->path());
  }
  paths.push_back(root);
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const fs::path& path : paths) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    set_mtime(path, st.st_mtim.tv_sec, 0);
  }
}

// The odd tree with whole-second times, and a time after 2038.
void make_odd_tree(const std::string& root) {
  ASSERT_EQ(testing::make_odd_tree(root), "");
  whole_seconds(root);
  set_mtime(root + "/future", FUTURE_SECONDS, FUTURE_NANOSECONDS);
}

// mke2fs -d keeps neither the nanoseconds nor the epoch bits of a time after
// 2038: debugfs writes them into the image.
void set_future_time(const std::string& image) {
  ASSERT_EQ(testing::debugfs_write(image, "sif /future mtime @" + std::to_string(FUTURE_SECONDS)), "");
  const uint32_t extra = (static_cast<uint32_t>(FUTURE_NANOSECONDS) << 2) | 1;  // epoch 1: 2038 to 2174
  ASSERT_EQ(testing::debugfs_write(image, "sif /future mtime_extra " + std::to_string(extra)), "");
}

Result<Ext4Read> read_image(const std::string& image, const std::string& tree, std::string below = "/") {
  Ext4Source source;
  source.device = image;
  source.below = std::move(below);
  // As if mounted where the tree was made, for the links with absolute targets.
  source.mount_point = tree;
  std::atomic<uint64_t> counter{0};
  Result<Ext4Read> read = read_ext4(source, counter);
  if (read) EXPECT_EQ(counter.load(), read->entries.size());
  return read;
}

// The walk of `root` as the read of an image made of the tree at
// `made_from` shows it.
std::map<std::string, ScanRow> walk_rows(const std::string& root, std::string made_from = {}) {
  ScanProgress progress;
  Result<ScanList> walked = walk_tree(root, progress, *real_platform());
  EXPECT_TRUE(walked.ok()) << (walked ? "" : walked.error());
  if (!walked) return {};
  std::map<std::string, ScanRow> rows = testing::rows_by_path(*walked);
  testing::as_read_from_the_volume(rows, root, made_from.empty() ? root : made_from);
  return rows;
}

// The rows without the on-disk sizes (the image's blocks are not the tree's)
// and without the image's own lost+found.
std::map<std::string, ScanRow> comparable(std::map<std::string, ScanRow> rows) {
  rows.erase("lost+found");
  for (auto& [path, row] : rows) row.alloc_size = 0;
  return rows;
}

void expect_same_rows(const std::map<std::string, ScanRow>& got, const std::map<std::string, ScanRow>& want) {
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [path, row] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << "missing: " << path;
      continue;
    }
    EXPECT_EQ(it->second.is_dir, row.is_dir) << path;
    EXPECT_EQ(it->second.size, row.size) << path;
    EXPECT_EQ(it->second.mtime_ms, row.mtime_ms) << path;
  }
  for (const auto& [path, row] : got) EXPECT_TRUE(want.count(path)) << "extra: " << path;
}

class Ext4ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::ext4_tools_missing(); !why.empty()) GTEST_SKIP() << why;
  }
  testing::TempDir dir_;
};

struct ImageKind {
  const char* name;
  std::vector<std::string> options;
};

TEST_F(Ext4ReaderTest, EveryKindOfImageReadsAsTheWalkOfItsTree) {
  const std::string tree = dir_.file("tree");
  make_odd_tree(tree);
  const std::map<std::string, ScanRow> walked = comparable(walk_rows(tree));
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
    set_future_time(image);
    if (kind.options.back() == "casefold") {
      // The folder is made case-folded after the fact (the flag needs a mount
      // otherwise); its few names need no hashed index.
      ASSERT_EQ(testing::debugfs_write(image, "set_inode_field /casefolded flags 0x40080000"), "");
      ASSERT_NE(testing::debugfs_read(image, "stat /casefolded").find("Flags: 0x40080000"), std::string::npos);
    }
    Result<Ext4Read> read = read_image(image, tree);
    ASSERT_TRUE(read.ok()) << read.error();
    size_t repeated = 0;
    const auto rows = testing::rows_by_path(read->entries, &repeated);
    EXPECT_EQ(repeated, 0u);
    expect_same_rows(comparable(rows), walked);
    EXPECT_TRUE(read->unread_folders.empty());
    // Each of the three names of the hard-linked file carries its inode.
    EXPECT_EQ(read->shared_inodes.size(), 3u);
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
  expect_same_rows(comparable(testing::rows_by_path(read->entries)), comparable(walk_rows(tree + "/d/d", tree)));

  Result<Ext4Read> file = read_image(image, tree, "/plain.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "/plain.txt is not a folder of " + image);
  EXPECT_FALSE(read_image(image, tree, "/missing").ok());
}

TEST_F(Ext4ReaderTest, AFolderReadWithoutContentsKeepsItsEntryOnly) {
  const std::string tree = dir_.file("tree");
  write_test_file(tree + "/keep/file", "k");
  write_test_file(tree + "/mnt/hidden/file", "h");
  const std::string image = dir_.file("image");
  ASSERT_EQ(testing::make_ext4_image(tree, image, 16, {"-t", "ext4"}), "");
  Ext4Source source;
  source.device = image;
  source.empty_folders = {"mnt", "not-there"};
  std::atomic<uint64_t> counter{0};
  Result<Ext4Read> read = read_ext4(source, counter);
  ASSERT_TRUE(read.ok()) << read.error();
  auto rows = testing::rows_by_path(read->entries);
  rows.erase("lost+found");
  std::vector<std::string> paths;
  for (const auto& [path, row] : rows) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"keep", "keep/file", "mnt"}));
}

TEST_F(Ext4ReaderTest, AnEncryptedFolderIsLeftToTheCaller) {
  const std::string tree = dir_.file("tree");
  write_test_file(tree + "/a/secret/file", "s");
  write_test_file(tree + "/a/open", "o");
  const std::string image = dir_.file("image");
  ASSERT_EQ(testing::make_ext4_image(tree, image, 16, {"-t", "ext4", "-O", "encrypt"}), "");
  ASSERT_EQ(testing::debugfs_write(image, "set_inode_field /a/secret flags 0x80800"), "");
  Result<Ext4Read> read = read_image(image, tree);
  ASSERT_TRUE(read.ok()) << read.error();
  const auto rows = testing::rows_by_path(read->entries);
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
    const std::string name = "entry-" + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'x');
    const int fd = open((tree + "/big/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  whole_seconds(tree);
  const std::string image = dir_.file("image");
  ASSERT_EQ(testing::make_ext4_image(tree, image, 64, {"-t", "ext4", "-b", "1024"}), "");
  // e2fsck -D gives every folder of more than one block its hashed index.
  testing::CommandOutput indexed = testing::run_command({testing::find_tool("e2fsck"), "-fyD", image});
  ASSERT_LE(indexed.status, 1);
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
    const int answer = testing::run_in_child(
        [&] {
          Result<Ext4Read> read = read_image(image, tree);
          if (!read) return REFUSED;
          const auto rows = testing::rows_by_path(read->entries);
          return rows.count("a/b/file") == 1 ? READ : FILE_LOST;
        },
        std::chrono::minutes(2));
    EXPECT_GE(answer, 0) << "crashed or hung";
    if (damage.outcome != ANY) EXPECT_EQ(answer, damage.outcome);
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
  ASSERT_GT(bytes.size(), 1u << 20);
  std::mt19937 random(35);
  const std::string image = dir_.file("image");
  for (int round = 0; round < 40; ++round) {
    std::string damaged = bytes;
    // The metadata lies in the first megabyte of so small an image.
    for (int i = 0; i < 64; ++i) damaged[random() % (1u << 20)] = static_cast<char>(random());
    std::ofstream(image, std::ios::binary | std::ios::trunc) << damaged;
    const int answer = testing::run_in_child(
        [&] {
          Result<Ext4Read> read = read_image(image, tree);
          return read ? 0 : 1;
        },
        std::chrono::minutes(2));
    EXPECT_GE(answer, 0) << "round " << round << " crashed or hung";
  }
}

}  // namespace
}  // namespace vorlisk
