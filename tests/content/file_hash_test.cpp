// The content hash of files, checked against the interpreter's own SipHash-1-3
// (Python's bytes hash with PYTHONHASHSEED=0 is SipHash-1-3 with both key halves
// zero), and the user texts of file errors.
#include "content/file_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/file_attributes.h"
#include "platform/platform.h"
#include "text/hash.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// Hashes real files from a temporary folder with hash_file and compares the result with outside
// answers: Python's bytes hash, fixed error texts and the totals given to the progress callback.
// The fixture writes the files and hands back their paths, which the cases pass on together with
// the real file access or a subclass of it. Each case gets its own fixture object and so its own
// folder. A result is tested for success before its hash or error text is read.
class FileHashTest : public ::testing::Test {
 protected:
  std::string make_file(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string make_sparse(const std::string& name, uint64_t size) {
    std::string path = (dir_ / name).string();
    // resize_file needs an existing file, so an empty one is created first; opening also cuts an
    // older file of that name to zero.
    std::ofstream(path, std::ios::binary).close();
    // Growing the file adds bytes that read as zero without writing them, so large sizes stay
    // quick.
    fs::resize_file(path, size);
    return path;
  }
  testing::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  fs::path dir_ = temp_.path();
};

// The hashes that Python computes for the files' bytes (one interpreter run for
// all of them), or nothing without python3.
std::vector<std::string> python_siphash13(const std::vector<std::string>& paths) {
  // Python's hash is signed; the mask turns it into the unsigned 64-bit value, so -2 prints as
  // fffffffffffffffe, in the 16 lowercase digits that hash_text gives.
  std::string cmd = "PYTHONHASHSEED=0 python3 -c \"import sys\nfor p in sys.argv[1:]: print('%016x' % "
                    "(hash(open(p,'rb').read()) & 0xffffffffffffffff))\"";
  // The quotes keep a path with blanks one shell word; the path itself must hold no single quote.
  for (const auto& p : paths) cmd += " '" + p + "'";
  cmd += " 2>/dev/null";
  std::vector<std::string> out;
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return out;
  char buf[64];
  // Sixteen digits, the newline and the closing NUL fit in buf, so one fgets takes one whole line.
  while (std::fgets(buf, sizeof buf, pipe)) {
    std::string line = buf;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  ::pclose(pipe);
  return out;
}

TEST_F(FileHashTest, MatchesAnIndependentSipHash13) {
  // Three bytes more than READ_CHUNK_BYTES, so the hash has to carry its state past a full chunk
  // into a short rest.
  std::string chunk_edge(READ_CHUNK_BYTES + 3, '\0');
  for (size_t i = 0; i < chunk_edge.size(); ++i) chunk_edge[i] = static_cast<char>(i * 31 + 7);
  // SipHash takes eight-byte words and puts the length into the last one: seven bytes share that
  // word with it, eight fill a word of their own, and twelve leave four over.
  const std::pair<const char*, std::string> cases[] = {
      {"one byte", "a"},
      {"seven bytes", "abcdefg"},
      {"eight bytes", "abcdefgh"},
      {"line with blank", "hello world\n"},
      {"across a read chunk", chunk_edge},
  };
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : cases) paths.push_back(make_file("f" + std::to_string(paths.size()), bytes));
  std::vector<std::string> expected = python_siphash13(paths);
  // Python prints in argument order, so line i belongs to path i; a missing interpreter gives no
  // lines and skips the case.
  if (expected.size() != paths.size()) GTEST_SKIP() << "python3 with siphash13 not available";
  for (size_t i = 0; i < paths.size(); ++i) {
    auto hash = hash_file(real_platform()->files(), paths[i]);
    ASSERT_TRUE(hash) << cases[i].first << ": " << hash.error();
    EXPECT_EQ(*hash, expected[i]) << cases[i].first;
  }
}

TEST_F(FileHashTest, EmptyFileAndDigitForm) {
  auto empty = hash_file(real_platform()->files(), make_file("empty", ""));
  ASSERT_TRUE(empty);
  // Python answers 0 for empty bytes without running SipHash, so the empty file is compared with
  // siphash13 directly.
  EXPECT_EQ(*empty, hash_text(siphash13("")));
  // Small values are padded with zeros on the left to the full 16 digits.
  EXPECT_EQ(hash_text(0x123), "0000000000000123");
  EXPECT_EQ(hash_text(0xFEDCBA9876543210ull), "fedcba9876543210");
}

TEST_F(FileHashTest, ErrorsBecomeUserTexts) {
  auto missing = hash_file(real_platform()->files(), (dir_ / "gone.bin").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "file not found — it may have moved since the scan");
  auto folder = hash_file(real_platform()->files(), dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  // Files that never end or wait for a writer are refused, not read forever.
  std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto special = hash_file(real_platform()->files(), path);
    ASSERT_FALSE(special) << path;
    EXPECT_EQ(special.error(), "not a regular file") << path;
  }

  // The code picks the text and the message "x" is dropped; EBUSY has no text of its own, so its
  // message comes through unchanged. Code 32 stands here with the Windows sharing message, though
  // Linux uses that number for EPIPE.
  const std::pair<IoError, const char*> cases[] = {
      {{ENOENT, "x"}, "file not found — it may have moved since the scan"},
      {{ENOTDIR, "x"}, "file not found — it may have moved since the scan"},
      {{EACCES, "x"}, "permission denied — try again with administrator rights"},
      {{EPERM, "x"}, "permission denied — try again with administrator rights"},
      {{EIO, "x"}, "disk read error — this copy is damaged (drive may have bad sectors); keep a healthy copy instead"},
      {{32, "The process cannot access the file because it is being used by another process. (os error 32)"},
       "locked by another program (backup/antivirus?) — try again later"},
      {{EBUSY, "Device or resource busy (os error 16)"}, "Device or resource busy (os error 16)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(friendly_io_error(error), text) << error.code;
}

TEST_F(FileHashTest, OnlineOnlyPlaceholderIsNeverOpened) {
  std::string missing = (dir_ / "cloud.docx").string();  // opening it would say "not found"
  // Only the attribute read is replaced; opening and reading stay those of LinuxFileAccess. A
  // local class cannot use the test's variables, so the path is handed over in a member.
  struct CloudFiles : LinuxFileAccess {
    std::string cloud;
    Result<uint32_t> read_file_attributes(const std::string& path) const override {
      if (path == cloud) return ATTR_RECALL_ON_DATA_ACCESS;
      return make_error("no such file");
    }
  };
  CloudFiles files;
  files.cloud = missing;
  auto hash = hash_file(files, missing);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error(), ONLINE_ONLY_TEXT);
  // A failed attribute read is no verdict: the open decides.
  std::string real = make_file("real", "abc");
  EXPECT_TRUE(hash_file(files, real));
}

TEST_F(FileHashTest, ProgressAfterEvery64MiB) {
  struct Case {
    uint64_t size;
    std::vector<uint64_t> reports;
  };
  // One byte below the step gives no report; exactly one step gives one, even though the file ends
  // there.
  const Case cases[] = {{HASH_PROGRESS_BYTES - 1, {}}, {HASH_PROGRESS_BYTES, {HASH_PROGRESS_BYTES}}};
  for (const auto& c : cases) {
    std::vector<uint64_t> seen;
    auto hash = hash_file(real_platform()->files(), make_sparse("big", c.size), [&](uint64_t total) { seen.push_back(total); });
    ASSERT_TRUE(hash);
    EXPECT_EQ(seen, c.reports) << c.size;
  }
}

}  // namespace
}  // namespace vorlisk
