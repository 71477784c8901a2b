// The content search pool on real files: the route by extension, the size and
// online-only rules (with proof from inotify that an online-only file is never
// opened), documents searched in their text and falling back to their raw bytes,
// failing extractors, Unicode lower-casing of extracted text, and the outcome's
// order and counts.
#include "content/content_scan.h"
#include "platform/file_access.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <optional>
#include <csignal>

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

class ContentScan : public ::testing::Test {
 protected:

  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string fixture(const std::string& name) {
    std::string path = (dir_ / name).string();
    fs::copy_file(std::string(VORLISK_SOURCE_DIR) + "/tests/extract/data/" + name, path);
    return path;
  }
  ContentCandidate candidate(const std::string& path) { return {path, fs::file_size(path)}; }

  ContentScanOutcome scan(const std::vector<ContentCandidate>& candidates, const std::string& text,
                          bool case_sensitive = false, ContentScanOptions options = {},
                          const Platform& platform = *real_platform()) {
    std::atomic<bool> cancel{false};
    auto outcome = content_search_pool(candidates, text, case_sensitive, cancel, {}, platform, options);
    EXPECT_TRUE(outcome.ok());
    return outcome.ok() ? *outcome : ContentScanOutcome{};
  }

  testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

TEST(ContentRoutes, ByTheLastComponentsExtension) {
  const std::pair<const char*, ExtractKind> cases[] = {
      {"C:\\Docs\\REPORT.PDF", ExtractKind::Pdf},   {"/home/a/report.pdf.txt", ExtractKind::Plain},
      {"/home/a/README", ExtractKind::Plain},       {"/home/a/.pdf", ExtractKind::Pdf},
      {"/home/a.pdf/notes", ExtractKind::Plain},    {"C:\\a.docx\\b", ExtractKind::Plain},
      {"D:/x/Deck.PPTX", ExtractKind::Pptx},        {"book.Xlsx", ExtractKind::Xlsx},
      {"letter.docx", ExtractKind::Docx},           {"archive.zip", ExtractKind::Plain},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(extract_kind(path), kind) << path;
  EXPECT_EQ(content_worker_count(0), 4u);
  EXPECT_EQ(content_worker_count(2), 2u);
  EXPECT_EQ(content_worker_count(64), 8u);
}

TEST_F(ContentScan, SizeAndOnlineOnlyRules) {
  std::string a = write("a.txt", "needle here");
  std::string cloud = write("cloud.txt", "needle here");
  struct Attributes final : LinuxFileAccess {
    std::string cloud;
    mutable std::vector<std::string> asked;
    mutable std::mutex asked_lock;
    Result<uint32_t> read_file_attributes(const std::string& path) const override {
      std::lock_guard lock(asked_lock);
      asked.push_back(path);
      if (path == cloud) return ATTR_RECALL_ON_DATA_ACCESS;
      return make_error("No such file or directory (os error 2)");  // a failed read does not stop the file
    }
  } files;
  files.cloud = cloud;
  std::vector<std::string>& asked = files.asked;
  auto outcome = scan({{a, CONTENT_MAX_FILE_BYTES},
                       {a, CONTENT_MAX_FILE_BYTES + 1},
                       {cloud, 10},
                       {cloud, CONTENT_MAX_FILE_BYTES + 1}},
                      "NEEDLE", false, {}, testing::with_files(files));
  EXPECT_EQ(outcome.matches, (std::vector<uint64_t>{0}));
  EXPECT_EQ(outcome.scanned, 1u);
  EXPECT_EQ(outcome.skipped, 2u);  // over the limit and online-only: counted as over the limit
  EXPECT_EQ(outcome.skipped_cloud, 1u);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{a, cloud}));  // a file over the limit costs no access at all
}

TEST_F(ContentScan, OnlineOnlyFileIsNeverOpened) {
  std::string placeholder = write("placeholder.docx", "needle in a placeholder");
  std::string local = write("local.txt", "needle in a local file");
  const char* value = "0x400000";
  if (::setxattr(placeholder.c_str(), CLOUD_ATTRIBUTES_XATTR, value, std::strlen(value), 0) != 0)
    GTEST_SKIP() << "no user extended attributes here";
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, placeholder.c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(::inotify_add_watch(watch, local.c_str(), IN_OPEN), 0);

  auto outcome = scan({candidate(placeholder), candidate(local)}, "needle");
  EXPECT_EQ(outcome.matches, (std::vector<uint64_t>{1}));
  EXPECT_EQ(outcome.skipped_cloud, 1u);
  EXPECT_EQ(outcome.scanned, 1u);

  // Only the local file was opened.
  std::set<int> opened;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      opened.insert(reinterpret_cast<inotify_event*>(p)->wd);
  }
  ::close(watch);
  EXPECT_EQ(opened, (std::set<int>{2}));
}

TEST_F(ContentScan, DocumentsInTheirTextAndRawFallback) {
  std::string letter = fixture("letter.docx");
  std::string slides = fixture("slides.pptx");
  std::string report = fixture("report.pdf");
  std::string scanned = fixture("scanned.pdf");
  std::string locked = fixture("locked.pdf");
  std::vector<ContentCandidate> office = {candidate(letter), candidate(slides)};
  EXPECT_EQ(scan(office, "Zephyr").matches, (std::vector<uint64_t>{0}));  // deflated: only in the text
  EXPECT_EQ(scan(office, "CAPYBARA").matches, (std::vector<uint64_t>{1}));
  // In the raw bytes of both (an entry name), but once text was extracted the
  // raw bytes are not searched.
  EXPECT_EQ(scan(office, "[content_types]").matches, (std::vector<uint64_t>{}));

  // In the raw bytes of all three: the one with text is searched in its text
  // only; the one without text and the encrypted one fall back to the raw scan.
  // (Each PDF costs a parser process; the text itself is checked in the
  // extraction tests.)
  std::vector<ContentCandidate> pdfs = {candidate(report), candidate(scanned), candidate(locked)};
  ContentScanOptions foreground;
  foreground.background = false;
  EXPECT_EQ(scan(pdfs, "%PDF-1", false, foreground).matches, (std::vector<uint64_t>{1, 2}));

  // Encrypted with an owner password only: its text is found, though its raw
  // bytes never hold it.
  std::string owner_only = fixture("owner-only.pdf");
  EXPECT_EQ(scan({candidate(owner_only), candidate(locked)}, "OSPREY nests", false, foreground).matches,
            (std::vector<uint64_t>{0}));
}

TEST_F(ContentScan, ExtractedTextIsLowerCasedByUnicodeRawBytesOnlyInAscii) {
  std::string doc = write("caf\xC3\xA9.docx", "not a package");
  std::string plain = write("plain.txt", "\xC3\x89LAN VITAL");
  std::string lower = write("lower.txt", "\xC3\xA9lan vital");
  ContentScanOptions io;
  io.document = [](const std::string&, ExtractKind) -> std::optional<std::string> {
    return std::string("\xC3\x89LAN VITAL");
  };
  auto outcome = scan({candidate(doc), candidate(plain), candidate(lower)}, "\xC3\x89lan", false, io);
  EXPECT_EQ(outcome.matches, (std::vector<uint64_t>{0, 2}));
  auto exact = scan({candidate(doc), candidate(plain), candidate(lower)}, "\xC3\x89LAN", true, io);
  EXPECT_EQ(exact.matches, (std::vector<uint64_t>{0, 1}));
}

TEST_F(ContentScan, FailingExtractorFallsBackToTheRawBytes) {
  std::string pdf = write("broken.pdf", "raw needle bytes");
  std::string empty = write("empty.xlsx", "raw needle bytes");
  ContentScanOptions io;
  io.document = [](const std::string& path, ExtractKind) -> std::optional<std::string> {
    if (path.find("broken") != std::string::npos) throw std::runtime_error("parser blew up");
    return std::string();  // an empty text counts as none
  };
  auto outcome = scan({candidate(pdf), candidate(empty)}, "needle", false, io);
  EXPECT_EQ(outcome.matches, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(outcome.scanned, 2u);
}

TEST_F(ContentScan, UnreadableFilesCountAsScannedAndOrderIsTheCandidates) {
  std::vector<ContentCandidate> candidates;
  for (int i = 0; i < 40; ++i) {
    std::string body = i % 3 == 0 ? "has the Needle" : "nothing";
    candidates.push_back(candidate(write("f" + std::to_string(i) + ".txt", body)));
  }
  candidates.push_back({(dir_ / "gone.txt").string(), 5});
  candidates.push_back(candidate(write("empty.txt", "")));
  std::atomic<bool> cancel{false};
  std::mutex seen_lock;
  uint64_t last_total = 0;
  auto outcome = content_search_pool(candidates, "needle", false, cancel, [&](uint64_t done, uint64_t total, uint64_t hits) {
    std::lock_guard lock(seen_lock);
    EXPECT_LE(done, total);
    EXPECT_LE(hits, done);
    last_total = total;
  }, *real_platform());
  ASSERT_TRUE(outcome.ok());
  std::vector<uint64_t> expected;
  for (uint64_t i = 0; i < 40; i += 3) expected.push_back(i);
  EXPECT_EQ(outcome->matches, expected);
  EXPECT_EQ(outcome->scanned, candidates.size());
  if (last_total != 0) {
    EXPECT_EQ(last_total, candidates.size());  // a quick scan may end before the first tick
  }
}

TEST_F(ContentScan, CancelledBeforeItStartsTouchesNothing) {
  std::atomic<bool> cancel{true};
  std::string a = write("a.txt", "needle");
  auto outcome = content_search_pool({candidate(a), candidate(a)}, "needle", false, cancel, {}, *real_platform());
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->scanned + outcome->skipped + outcome->skipped_cloud, 0u);
  EXPECT_TRUE(outcome->matches.empty());
}

// A PDF parser that takes its time: a script that notes its process id and then
// becomes `sleep`, so that its id is the process that a cancel must end.
class SlowParser : public ContentScan {
 protected:
  std::string helper(int seconds) {
    std::string script = write("slow-parser.sh", "#!/bin/sh\necho $$ > '" + pid_file() + "'\nexec sleep " +
                                                     std::to_string(seconds) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  std::string pid_file() const { return (dir_ / "parser.pid").string(); }
  // The parser's process id, once it has started (a minute at most).
  pid_t wait_for_parser() {
    for (int i = 0; i < 6000 && !fs::exists(pid_file()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(pid_file());
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
};

TEST_F(SlowParser, ProgressGoesOnUntilTheLastFileIsRead) {
  std::vector<ContentCandidate> candidates;
  for (int i = 0; i < 4; ++i) candidates.push_back(candidate(write("small" + std::to_string(i) + ".txt", "no match")));
  candidates.push_back(candidate(write("slow.pdf", "no match either")));  // handed out last
  ContentScanOptions io;
  io.workers = 2;
  io.background = false;
  io.pdf_helper = helper(3);
  std::mutex lock;
  int while_parsing = 0;
  std::atomic<bool> cancel{false};
  auto outcome = content_search_pool(candidates, "needle", false, cancel, [&](uint64_t done, uint64_t total, uint64_t) {
    std::lock_guard g(lock);
    if (done < total && fs::exists(pid_file())) ++while_parsing;
  }, *real_platform(), io);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->scanned, 5u);
  // About fifteen ticks while the parser sleeps; a few are enough on a busy machine.
  EXPECT_GE(while_parsing, 3);
}

TEST_F(SlowParser, CancelEndsARunningParserAtOnce) {
  ContentScanOptions io;
  io.workers = 1;
  io.background = false;
  io.pdf_helper = helper(300);
  std::vector<ContentCandidate> candidates{candidate(write("slow.pdf", "needle")), candidate(write("b.txt", "needle"))};
  std::atomic<bool> cancel{false};
  std::optional<Result<ContentScanOutcome>> outcome;
  std::chrono::steady_clock::time_point returned;
  std::thread scan([&] {
    outcome.emplace(content_search_pool(candidates, "needle", false, cancel, {}, *real_platform(), io));
    returned = std::chrono::steady_clock::now();
  });
  const pid_t pid = wait_for_parser();
  ASSERT_GT(pid, 0);
  const auto raised = std::chrono::steady_clock::now();
  cancel.store(true);
  scan.join();
  // Within a second on a quiet machine; the parser would sleep for five minutes.
  EXPECT_LT(returned - raised, std::chrono::seconds(20));
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_TRUE((*outcome)->matches.empty());  // the cancelled file is not searched raw
  EXPECT_EQ(::kill(pid, 0), -1);             // ended and reaped
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vorlisk
