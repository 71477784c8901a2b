// A name holding "\" on a mapped NTFS drive, end to end through the program's
// commands: an mkntfs image written through ntfs-3g holds "Docs\a\b.txt" (the
// folder "a" and its file) and, beside the folder, the one file named "a\b.txt"
// of the same size, other bytes. The drive's paths are Windows paths, so a
// name that were split at its "\" would name the other file: searched, hashed,
// located, audited, deleted, opened and revealed, each file must be itself, read through the
// mount and from the volume's own records alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/file_hash.h"
#include "main/program_calls.h"
#include "mft/ntfs_file.h"
#include "platform/drive_paths.h"
#include "platform/file_reader.h"
#include "shell/open_reveal.h"
#include "support/app_fixture.h"
#include "support/child_process.h"
#include "support/drive_map.h"
#include "support/ntfs_image.h"
#include "support/recording_starter.h"
#include "text/hash.h"
#include "text/text.h"
#include "views/trash_delete.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_command;

std::string siphash_text(const std::string& bytes) { return hash_text(siphash13(bytes)); }

// Bytes of `size` that depend on `seed`: equal sizes, different files.
std::string bytes_of(uint64_t seed, size_t size) {
  std::string out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out.push_back(static_cast<char>(x));
  }
  return out;
}

class DriveNames : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkntfs", "ntfs-3g", "ntfscat"})
      if (testing::find_tool(tool).empty()) GTEST_SKIP() << tool << " not installed (package ntfs-3g)";
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the image with ntfs-3g needs root";
    fs::create_directory(mount_point_);
    ASSERT_EQ(testing::make_ntfs_image(image_, 16), "");
    if (!mount_.mount({})) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE unavailable)";
    fs::create_directories(mount_point_ + "/Docs/a");
    testing::write_file_bytes(mount_point_ + "/Docs/a\\b.txt", slashed_);
    testing::write_file_bytes(mount_point_ + "/Docs/a/b.txt", plain_);
    mount_.unmount();
    // The driver writes the volume back as it ends: the system's own tool reads
    // both files there before the test goes on.
    ASSERT_TRUE(testing::wait_until([&] {
      return run_command({testing::find_tool("ntfscat"), image_, "/Docs/a\\b.txt"}).out == slashed_ &&
             run_command({testing::find_tool("ntfscat"), image_, "/Docs/a/b.txt"}).out == plain_;
    }));
    // On this machine's own file system: a copy of the folder a's file, and
    // the same bytes under the name "a\b.txt" (no copy of the drive's file of
    // that name).
    fs::create_directory(dir_.file("copies"));
    testing::write_file_bytes(dir_.file("copies/b.txt"), plain_);
    testing::write_file_bytes(dir_.file("copies/a\\b.txt"), plain_);

    testing::set_drive_map("Z=" + image_);
    ok("scan_drive", {{"drive", "Z"}});
    ok("scan_path", {{"path", dir_.file("copies")}});
  }
  void TearDown() override {
    mount_.unmount();
    testing::set_drive_map(std::nullopt);
  }
  // Mounted read-only, and seen so by the platform (it reads the mount table
  // again at most once a second).
  void mount_read_only() {
    ASSERT_TRUE(mount_.mount({"-o", "ro"}));
    ASSERT_TRUE(testing::wait_until([&] {
      auto local = drive_local_path("Z:\\Docs");
      return local && local->ok();
    }));
  }

  CommandReply call(std::string_view name, const json& args) { return testing::call_program(app_, name, args); }
  json ok(std::string_view name, const json& args) { return testing::program_ok(app_, name, args); }
  // The paths of every hit of `query`, sorted.
  std::vector<std::string> search(const std::string& query) {
    std::vector<std::string> paths = testing::searched_paths(app_, query);
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // The path that the search shows for the file named "a\b.txt": the drive's
  // last hit of "b.txt" (U+F75C sorts after "\").
  std::string slashed_path() {
    const std::vector<std::string> hits = search("b.txt");
    EXPECT_EQ(hits.size(), 4u);
    return hits.empty() ? "(none)" : hits.back();
  }
  // The name of the record that locate_path answers for `path`.
  std::string located_name(const std::string& path) {
    const json at = ok("locate_path", {{"path", path}});
    if (!at.is_array() || !at[1].is_number()) return "(none)";
    auto volumes = app_.state().volumes.lock();
    const VolumeIndex& index = volumes->at(at[0].get<uint32_t>());
    const uint32_t* i = index.by_frn.find(at[1].get<Frn>());
    return i ? std::string(index.name(*i)) : "(none)";
  }
  // Hash of each path by hash_paths: path -> [hash, error].
  std::map<std::string, json> hashed(const std::vector<std::string>& paths) {
    std::map<std::string, json> out;
    for (const json& row : ok("hash_paths", {{"paths", paths}})) out[row[0].get<std::string>()] = {row[1], row[2]};
    return out;
  }

  testing::TempDir dir_;
  testing::TempDataDir data_;
  std::string image_ = dir_.file("z.ntfs");
  std::string mount_point_ = dir_.file("mnt");
  testing::NtfsMount mount_{image_, mount_point_, dir_.file("ntfs-3g.log")};
  const std::string slashed_ = bytes_of(1, 6000);  // "Docs\a\b.txt", the one name
  const std::string plain_ = bytes_of(2, 6000);    // "Docs\a\b.txt", the file in the folder "a"
  const std::string folder_file_ = "Z:\\Docs\\a\\b.txt";
  // The test's platform with the files of unmounted drives read from their records, as the program's.
  std::shared_ptr<testing::TestPlatform> test_platform_ = [this] {
    auto platform = std::make_shared<testing::TestPlatform>();
    platform->data_dir = data_.data_dir();
    platform->elevated = false;
    return platform;
  }();
  AppHandle app_ = [this] {
    AppOptions options;
    options.platform = std::make_shared<const Platform>(with_ntfs_drive_files(test_platform_->seams()));
    return AppHandle::create(std::move(options));
  }();
};

// Both files are found, by their whole names, each at a path of its own that
// names it again; the name is typed as it is, with its "\".
TEST_F(DriveNames, SearchShowsEachFileAtAPathThatNamesIt) {
  const std::vector<std::string> hits = search("b.txt");
  ASSERT_EQ(hits.size(), 4u);  // the two files of the drive and the two of this machine
  EXPECT_EQ(hits[0], dir_.file("copies/a\\b.txt"));
  EXPECT_EQ(hits[1], dir_.file("copies/b.txt"));
  EXPECT_EQ(hits[2], folder_file_);
  EXPECT_NE(hits[3], folder_file_) << "the name \"a\\b.txt\" is shown as the folder a's file";
  EXPECT_EQ(hits[3].rfind("Z:\\Docs\\", 0), 0u) << hits[3];
  const std::vector<std::string> named{hits[0], hits[3]};
  EXPECT_EQ(search("a\\b"), named) << "the names hold their \"\\\", typed as it is";
  EXPECT_EQ(search("a\\b.txt"), named);
  EXPECT_EQ(search("*\\b.txt"), named);
  EXPECT_EQ(located_name(folder_file_), "b.txt");
  const std::string name = located_name(hits[3]);
  EXPECT_NE(name, "b.txt") << "locate_path of the shown path reaches the folder a's file";
  EXPECT_EQ(name, "a\xEF\x9D\x9C" "b.txt") << "the name's \"\\\" as U+F75C, one character of it";
}

// Hashing reads the file the path names, from the volume's own records and
// through the mount: the bytes the system's own tool reads there.
TEST_F(DriveNames, HashingReadsTheFileThePathNames) {
  const std::string slashed = slashed_path();
  const std::map<std::string, json> expected{{slashed, {siphash_text(slashed_), ""}},
                                             {folder_file_, {siphash_text(plain_), ""}}};
  EXPECT_EQ(hashed({slashed, folder_file_}), expected) << "not mounted";
  mount_read_only();
  EXPECT_EQ(hashed({slashed, folder_file_}), expected) << "mounted";
}

// The audit of the drive's folder: the folder a's file has its copy; the file
// named "a\b.txt" has only a namesake of other bytes, so it is never counted
// covered, nor its path offered as safe.
TEST_F(DriveNames, TheAuditCoversOnlyTheFileThatHasACopy) {
  const std::string slashed = slashed_path();
  auto audit = [&](const char* how) {
    const json report = ok("audit_folder", {{"path", "Z:\\Docs"}, {"ignoreDotfiles", false}});
    EXPECT_EQ(report["total"], 2) << how;
    EXPECT_EQ(report["covered"], 1) << how;
    EXPECT_EQ(report["mismatched"], json::array({slashed})) << how << ": " << report.dump();
    EXPECT_EQ(report["unique"], json::array()) << how;
    EXPECT_EQ(report["lost"], json::array()) << how;
    EXPECT_EQ(report["safe_paths"], json::array({json::array({folder_file_, 6000})})) << how;
  };
  audit("not mounted");
  mount_read_only();
  audit("mounted");
}

// Deletion: a drive's file cannot go to this machine's trash, and the refusal
// names the file as shown and moves nothing; the index update after a move
// takes out the record the path names, never the folder a's file.
TEST_F(DriveNames, DeletionReachesTheFileThePathNamesOrRefuses) {
  const std::string slashed = slashed_path();
  for (bool mounted : {false, true}) {
    if (mounted) mount_read_only();
    CommandReply refused = call("delete_paths", {{"paths", {slashed}}});
    ASSERT_FALSE(refused.ok()) << mounted;
    EXPECT_NE(refused.error().find(slashed), std::string::npos) << refused.error();
    EXPECT_EQ(search("b.txt").size(), 4u) << "the index still lists both files";
  }
  mount_.unmount();
  EXPECT_EQ(run_command({testing::find_tool("ntfscat"), image_, "/Docs/a\\b.txt"}).out, slashed_);
  EXPECT_EQ(run_command({testing::find_tool("ntfscat"), image_, "/Docs/a/b.txt"}).out, plain_);

  {
    auto volumes = app_.state().volumes.lock();
    for (auto& [vol, index] : *volumes) {
      if (index.root != "Z:") continue;
      EXPECT_EQ(remove_paths_from_index(index, std::vector<std::string>{slashed}), 1u);
    }
  }
  EXPECT_EQ(search("b.txt"), (std::vector<std::string>{dir_.file("copies/a\\b.txt"), dir_.file("copies/b.txt"), folder_file_}));
  EXPECT_EQ(located_name(folder_file_), "b.txt");
}

// Opening and revealing: on a mounted drive the opener and the file manager
// get the file below the mount point, its name whole.
TEST_F(DriveNames, OpenAndRevealReachTheFileBelowTheMount) {
  const std::string slashed = slashed_path();
  mount_read_only();
  const std::string local = mount_point_ + "/Docs/a\\b.txt";
  ASSERT_EQ(testing::read_file_bytes(local), slashed_);
  testing::RecordingStarter opener;
  ASSERT_TRUE(open_path(slashed, opener));
  EXPECT_EQ(opener.started, (std::vector<testing::StartedProcess>{{OPENER_PROGRAM, {local}}}));
  testing::RecordingStarter starter;
  testing::RecordingFileManager file_manager;
  ASSERT_TRUE(reveal_path(slashed, starter, file_manager));
  EXPECT_EQ(file_manager.calls, (std::vector<std::vector<std::string>>{{file_uri(local)}}));
  EXPECT_NE(file_uri(local).find("/a%5Cb.txt"), std::string::npos) << file_uri(local);
  EXPECT_TRUE(starter.started.empty());
}

}  // namespace
}  // namespace vorlisk
