// The reader in its own process: handed the image opened by its starter, it
// reads confined (its status, as another process sees it while it answers,
// shows no capability, no new privileges, the filter and, started as root, the
// unprivileged identity) and still reads each image as the walk of its tree;
// the cancel ends a reader that hangs; the limits follow the volume's size.
#include "ext4/ext4_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "ext4/ext4_wire.h"
#include "platform/confinement.h"
#include "support/ext4_image.h"
#include "support/temp_dir.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

using testing::ScanRow;

std::map<std::string, ScanRow> comparable(std::map<std::string, ScanRow> rows) {
  rows.erase("lost+found");
  for (auto& [path, row] : rows) row.alloc_size = 0;
  return rows;
}

std::string status_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string status_line(const std::string& status, const std::string& name) {
  const size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  const size_t start = status.find_first_not_of(" \t", at + name.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

class Ext4ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::ext4_tools_missing(); !why.empty()) GTEST_SKIP() << why;
  }
  testing::TempDir dir_;
};

TEST_F(Ext4ProcessTest, TheReaderReadsConfinedAsTheWalk) {
  const std::string tree = dir_.file("tree");
  ASSERT_EQ(testing::make_odd_tree(tree), "");
  ScanProgress walk_progress;
  Result<ScanList> walked = walk_tree(tree, walk_progress, *real_platform());
  ASSERT_TRUE(walked.ok());
  auto want = testing::rows_by_path(*walked);
  testing::as_read_from_the_volume(want, tree, tree);
  want = comparable(want);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-t", "ext4"}, {"-t", "ext4", "-O", "inline_data"}, {"-t", "ext2"}}) {
    SCOPED_TRACE(options.back());
    const std::string image = dir_.file("image");
    ASSERT_EQ(testing::make_ext4_image(tree, image, 32, options), "");
    Ext4Source source;
    source.device = image;
    source.mount_point = tree;
    struct stat st;
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    Ext4ReadLimits limits = ext4_read_limits(static_cast<uint64_t>(st.st_size));
    int pid = 0;
    std::string status;
    limits.process.on_start = [&](int started) { pid = started; };
    // A count after the first comes from the read itself; the process stays
    // (running or ended, not yet reaped) until the run returns.
    limits.process.on_progress = [&](uint64_t count) {
      if (count > 0 && status.empty()) status = status_of(pid);
    };
    Result<Ext4Read> read = read_ext4_in_helper(*real_platform(), source, limits);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_NE(pid, 0);
    ASSERT_FALSE(status.empty());
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      EXPECT_EQ(status_line(status, set), "0000000000000000") << set;
    }
    EXPECT_EQ(status_line(status, "NoNewPrivs"), "1");
    EXPECT_EQ(status_line(status, "Seccomp"), "2");
    const std::string ids = status_line(status, "Uid");
    EXPECT_NE(ids.substr(0, 2), "0\t");
    if (::geteuid() == 0) {
      const std::string nobody = std::to_string(UNPRIVILEGED_ID);
      EXPECT_EQ(ids, nobody + "\t" + nobody + "\t" + nobody + "\t" + nobody);
    }
    const auto got = comparable(testing::rows_by_path(read->entries));
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [path, row] : want) {
      auto it = got.find(path);
      if (it == got.end()) {
        ADD_FAILURE() << "missing: " << path;
        continue;
      }
      EXPECT_EQ(it->second.is_dir, row.is_dir) << path;
      EXPECT_EQ(it->second.size, row.size) << path;
    }
  }
}

// Random bytes over the metadata of a small image, read by the confined
// reader: each read answers, or fails with the reader's own error text; none
// ends the process (as a system call outside its allow-list would not: it
// fails with EPERM) and none hangs.
TEST_F(Ext4ProcessTest, DamagedImagesReadConfinedEndInAnAnswer) {
  const std::string tree = dir_.file("tree");
  ASSERT_EQ(testing::make_odd_tree(tree), "");
  const std::string clean = dir_.file("clean");
  ASSERT_EQ(testing::make_ext4_image(tree, clean, 8, {"-t", "ext4", "-b", "1024", "-O", "inline_data"}), "");
  std::string bytes;
  {
    std::ifstream in(clean, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 1u << 20);
  std::mt19937 random(47);
  const std::string image = dir_.file("image");
  int read = 0;
  for (int round = 0; round < 20; ++round) {
    std::string damaged = bytes;
    for (int i = 0; i < 64; ++i) damaged[random() % (1u << 20)] = static_cast<char>(random());
    std::ofstream(image, std::ios::binary | std::ios::trunc) << damaged;
    Ext4Source source;
    source.device = image;
    source.mount_point = tree;
    Result<Ext4Read> answer = read_ext4_in_helper(*real_platform(), source, ext4_read_limits(damaged.size()));
    if (answer) {
      ++read;
      continue;
    }
    EXPECT_EQ(answer.error().find("the reader of"), std::string::npos) << "round " << round << ": " << answer.error();
  }
  EXPECT_GT(read, 0);
}

// A reader that hangs once started (a stand-in that reports, then sleeps) is
// ended by the cancel, long before any limit, and reaped.
TEST_F(Ext4ProcessTest, TheCancelEndsAHungReader) {
  const std::string image = dir_.file("image");
  std::ofstream(image) << "not read";
  const std::string hung = dir_.file("hung-reader");
  std::ofstream(hung) << "#!/bin/sh\nprintf '\\000\\000\\000\\000\\000\\000\\000\\000' >&3\nexec sleep 600\n";
  ASSERT_EQ(::chmod(hung.c_str(), 0755), 0);
  std::atomic<bool> cancel{false};
  Ext4Source source;
  source.device = image;
  Ext4ReadLimits limits;
  limits.helper = hung;
  limits.process.cancel = &cancel;
  int pid = 0;
  limits.process.on_start = [&](int started) { pid = started; };
  limits.process.on_progress = [&](uint64_t) { cancel.store(true); };
  Result<Ext4Read> read = read_ext4_in_helper(*real_platform(), source, limits);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "the reader of " + image + " failed (it was cancelled)");
  ASSERT_NE(pid, 0);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the reader is still there";
}

TEST(Ext4ReadLimits, FollowTheVolumesSize) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  struct Case {
    uint64_t bytes;
    int64_t wall_seconds;
    uint64_t memory;
  };
  for (const Case& c : {Case{0, 60, 512ull << 20}, Case{32ull << 20, 60, (512ull << 20) + (1ull << 20)},
                        Case{100 * GiB, 160, (512ull << 20) + 100 * GiB / 32}, Case{1024 * GiB, 1084, 8 * GiB},
                        Case{64 * 1024 * GiB, 3600, 8 * GiB}}) {
    const Ext4ReadLimits limits = ext4_read_limits(c.bytes);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(limits.process.wall_time).count(), c.wall_seconds)
        << c.bytes;
    EXPECT_EQ(limits.memory_bytes, c.memory) << c.bytes;
    EXPECT_LE(limits.process.cpu_seconds, 600u);
  }
}

// An answer long enough to be decoded in pieces by several threads: it decodes
// to the same entries in the same order, and a fault deep inside it is refused
// with the text the one-thread decode gives (the entry's number, the byte).
TEST(Ext4Wire, ALongAnswerDecodesToWhatWasEncodedAndADamagedOneIsRefused) {
  constexpr size_t COUNT = 120'000;
  Ext4Read read;
  for (size_t i = 0; i < COUNT; ++i) {
    ScanListEntry fields;
    fields.frn = 100 + i;
    fields.parent_frn = i < 10 ? ROOT_FRN : 100 + i / 10;
    fields.is_dir = i % 10 == 0 ? 1 : 0;
    fields.unreadable = i % 5000 == 0 ? 1 : 0;
    fields.size = i * 7;
    fields.alloc_size = i * 512;
    fields.mtime_ms = static_cast<int64_t>(i) * 1000 - 5;
    // Names of every length from 1 to 40 bytes, so the pieces' bounds fall anywhere.
    const std::string name = "n" + std::to_string(i) + std::string(i % 33, 'x');
    ASSERT_TRUE(read.entries.add_with(fields, [&](std::string& names) { names.append(name); }));
  }
  read.unread_folders.push_back(Ext4Folder{150, "a/b"});
  read.shared_inodes.emplace_back(101, 77);
  read.entries.root_alloc_size = 4096;
  const Result<Ext4Read> answer(std::move(read));
  const std::string bytes = encode_ext4_answer(answer);
  const Result<Ext4Read> decoded = decode_ext4_answer(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->entries.size(), COUNT);
  EXPECT_TRUE(encode_ext4_answer(decoded) == bytes) << "the decoded answer encodes to other bytes";
  // The reader's process writes the same bytes in pieces, and stops at the
  // first it cannot write.
  std::string pieced;
  size_t pieces = 0;
  EXPECT_TRUE(put_ext4_answer(answer, [&](std::string_view piece) {
    pieced.append(piece);
    ++pieces;
    return true;
  }));
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(pieced == bytes) << "the answer in pieces differs from the whole";
  size_t tries = 0;
  EXPECT_FALSE(put_ext4_answer(answer, [&](std::string_view) { return ++tries > 100; }));
  EXPECT_EQ(tries, 1u);

  // Where entry `i` starts: after the tag and the count, 49 bytes and the name each.
  auto entry_at = [&](size_t i) {
    size_t at = 1 + 8;
    for (size_t e = 0; e < i; ++e) at += 49 + (std::to_string(e).size() + 1 + e % 33);
    return at;
  };
  {
    std::string low_number = bytes;
    low_number.replace(entry_at(100'001), 8, std::string(8, '\0'));
    EXPECT_EQ(decode_ext4_answer(low_number).error(), "the reader's answer is damaged (entry 100001)");
  }
  {
    std::string bad_text = bytes;
    const size_t name_at = entry_at(77'777) + 24;
    bad_text[name_at] = static_cast<char>(0xff);
    EXPECT_EQ(decode_ext4_answer(bad_text).error(),
              "the reader's answer is damaged (invalid UTF-8 in text at byte " + std::to_string(name_at - 8) + ")");
  }
  {
    std::string long_name = bytes;
    long_name[entry_at(99'999) + 16 + 1] = 1;  // a name of 256 bytes more than there are
    const Result<Ext4Read> refused = decode_ext4_answer(long_name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("the reader's answer is damaged (", 0), 0u) << refused.error();
  }
  for (size_t cut : {entry_at(70'000) + 3, entry_at(COUNT - 1) + 20, entry_at(COUNT)}) {
    const Result<Ext4Read> refused = decode_ext4_answer(std::string_view(bytes).substr(0, cut));
    ASSERT_FALSE(refused) << cut;
    EXPECT_EQ(refused.error().rfind("the reader's answer is damaged (", 0), 0u) << refused.error();
  }
}

}  // namespace
}  // namespace vorlisk
