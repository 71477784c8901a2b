// hash_paths: one row per requested path in completion order, errors as user
// texts, progress events after every 64 MiB of one file.
#include "content/commands/content_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include <mutex>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "content/file_hash.h"
#include "platform/drive_paths.h"
#include "platform/process_control.h"
#include "support/app_fixture.h"
#include "support/command_fixture.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;
using testing::TempDataDir;

// Hashes lists of paths through the command table and by calling hash_paths directly, then reads
// the JSON rows of path, hash and error text. A hashed file leaves the error empty and a refused
// one leaves the hash empty. Rows may come in any order, so the cases sort them or pick the
// expected text by the row's own path. The sink and the platform go into AppOptions before the app
// is created, which lets the cases record progress events and calls made on worker threads.
TEST(HashPaths, RowsForEveryPathInAnyOrder) {
  TempDataDir dir;
  std::string a = dir.path() + "/a.txt", b = dir.path() + "/b.bin", gone = dir.path() + "/gone";
  std::ofstream(a) << "abc";
  std::ofstream(b) << "";
  auto sink = std::make_shared<RecordingSink>();
  AppOptions options;
  options.sink = sink;
  AppHandle app = AppHandle::create(options);
  // The path a is listed twice on purpose: a repeated request gets a row of its own and is not
  // merged.
  std::string payload = nlohmann::json{{"paths", {a, b, gone, a}}}.dump();
  auto reply = invoke_command(app, testing::table_with({register_content_commands}), "main", "hash_paths", *CommandArgs::parse(payload));
  ASSERT_TRUE(reply) << reply.error();
  auto rows = nlohmann::json::parse(*reply).get<std::vector<std::vector<std::string>>>();
  // Both lists are sorted and compared whole, so a lost row or an extra one fails as surely as a
  // wrong hash.
  std::sort(rows.begin(), rows.end());
  std::vector<std::vector<std::string>> expected = {
      {a, *hash_file(real_platform()->files(), a), ""},
      {a, *hash_file(real_platform()->files(), a), ""},
      {b, *hash_file(real_platform()->files(), b), ""},
      {gone, "", "file not found — it may have moved since the scan"},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(sink->events().empty()) << "no progress for small files";
  // No paths give an empty JSON list, not an error.
  EXPECT_EQ(*invoke_command(app, testing::table_with({register_content_commands}), "main", "hash_paths", *CommandArgs::parse(R"({"paths":[]})")), "[]");
}

// Only absolute paths of this machine or of a mapped drive are hashed, each as
// it stands: a path holding a NUL (the system would open the file named by the
// part before it) and a path that the working folder would complete are not
// found; a drive path is the drive's (here mapped nowhere), never the working
// folder's file of that name.
TEST(HashPaths, PathsTheSystemWouldReadElsewhereAreNotFound) {
  TempDataDir dir;
  const std::string a = dir.path() + "/a.txt";
  std::ofstream(a) << "abc";
  // On Linux a colon and a backslash are ordinary characters, so this creates a file in the folder
  // that a relative open of the drive path would find.
  std::ofstream(dir.path() + "/C:\\a.txt") << "abc";
  const fs::path was = fs::current_path();
  // With this as the working folder, "a.txt" and "./a.txt" name an existing file, so only a check
  // of the path itself can refuse them.
  fs::current_path(dir.path());
  AppHandle app = AppHandle::create(AppOptions{});
  const std::string not_found = "file not found — it may have moved since the scan";
  // The NUL is added as a one-character string because a literal would end at it.
  const std::vector<std::string> paths = {a + std::string(1, '\0') + "junk", "a.txt", "./a.txt", "C:\\a.txt", ""};
  auto rows = nlohmann::json::parse(hash_paths(app, paths, 2)).get<std::vector<std::vector<std::string>>>();
  // The working folder belongs to the whole process, so it is put back before an assertion can
  // leave the test early.
  fs::current_path(was);
  ASSERT_EQ(rows.size(), paths.size());
  for (const auto& row : rows) {
    EXPECT_EQ(row[1], "") << row[0];
    EXPECT_EQ(row[2], row[0] == "C:\\a.txt" ? drive_not_mounted_text('C') : not_found) << row[0];
  }
  // The same file by its plain absolute path is hashed, which shows that the refusals above come
  // from the form of the paths.
  auto whole = nlohmann::json::parse(hash_paths(app, {a}, 1)).get<std::vector<std::vector<std::string>>>();
  EXPECT_EQ(whole, (std::vector<std::vector<std::string>>{{a, *hash_file(real_platform()->files(), a), ""}}));
}

TEST(HashPaths, ProgressEventsCarryWholeMebibytes) {
  TempDataDir dir;
  // The quotes in the name make the event payload depend on correct JSON escaping.
  std::string big = dir.path() + "/big \"200\".img";
  std::ofstream(big).close();
  // 200 MiB hold three full steps of 64, at 64, 128 and 192; the last 8 MiB give no event.
  fs::resize_file(big, 200ull << 20);
  auto sink = std::make_shared<RecordingSink>();
  AppOptions options;
  options.sink = sink;
  AppHandle app = AppHandle::create(options);
  auto rows = nlohmann::json::parse(hash_paths(app, {big}, 3));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1].get<std::string>().size(), 16u);
  EXPECT_EQ(rows[0][2], "");
  std::vector<std::string> payloads;
  for (const auto& e : sink->named("hash-progress")) payloads.push_back(e.payload);
  // dump adds the surrounding quotes as well, so the expected texts below put none around the
  // path.
  std::string escaped = nlohmann::json(big).dump();
  // Payloads are compared as text, so the key order, mb before path, counts too.
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"mb":64,"path":)" + escaped + "}",
                                                R"({"mb":128,"path":)" + escaped + "}",
                                                R"({"mb":192,"path":)" + escaped + "}"}));
}

TEST(HashPaths, WorkerCount) {
  // An unknown processor count, 0, gives four workers; other counts are taken as they are up to
  // the limit of eight, so 16 gives 8.
  const std::pair<unsigned, unsigned> cases[] = {{0, 4}, {1, 1}, {6, 6}, {8, 8}, {16, 8}};
  for (auto [cpus, workers] : cases) EXPECT_EQ(hash_worker_count(cpus), workers) << cpus;
}

TEST(HashPaths, BackgroundModeOnlyOnWorkerThreads) {
  TempDataDir dir;
  std::string a = dir.path() + "/a.txt";
  std::ofstream(a) << "abc";
  // With 0 workers both rows must still come back, with no thread having entered background mode.
  for (unsigned workers : {0u, 2u}) {
    std::mutex lock;
    std::vector<std::thread::id> entered;
    // The recorder holds references to the lock and the list, which are declared before the app
    // and so outlive it.
    struct RecordingBackground : LinuxProcessControl {
      std::mutex& lock;
      std::vector<std::thread::id>& entered;
      RecordingBackground(std::mutex& l, std::vector<std::thread::id>& e) : lock(l), entered(e) {}
      void enter_background_mode() const override {
        // Several workers may enter at once, so the list is guarded; the checks below read it
        // without the lock and rely on hash_paths having finished with its workers.
        std::lock_guard guard(lock);
        entered.push_back(std::this_thread::get_id());
      }
    };
    AppOptions options;
    options.platform = std::make_shared<LinuxPlatform>(
        PlatformSeams{.processes = std::make_shared<RecordingBackground>(lock, entered)});
    AppHandle app = AppHandle::create(options);
    auto rows = nlohmann::json::parse(hash_paths(app, {a, a}, workers));
    EXPECT_EQ(rows.size(), 2u) << workers;
    // Entries are counted per thread and not per path, so the count holds even if one worker takes
    // both paths.
    EXPECT_EQ(entered.size(), workers) << "one entry per worker thread, none for the caller";
    for (auto id : entered) EXPECT_NE(id, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace vorlisk
