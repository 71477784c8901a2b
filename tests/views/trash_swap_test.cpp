// Deletion to the trash while a writer of the scanned folder swaps a folder on
// the item's way with a symbolic link to a folder outside every location
// (renameat2 RENAME_EXCHANGE in a tight loop): nothing outside the location is
// ever moved, and every info file names the item that really went.
#include "views/trash_delete.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/desktop_session.h"
#include "scan/drive_scan.h"
#include "support/name_exchanger.h"
#include "support/temp_dir.h"
#include "views/support/view_fixture.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The Path= value of an info file, its %XX decoded.
std::string info_path(const fs::path& info) {
  const std::string text = slurp(info);
  const size_t at = text.find("\nPath=");
  if (at == std::string::npos) return {};
  const size_t end = text.find('\n', at + 6);
  const std::string encoded = text.substr(at + 6, end - at - 6);
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      out.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

// loc/a/b/victim.txt and loc/a/etc/passwd inside the location; outside, the
// same names with other contents; loc/l a link to outside. A thread exchanges
// loc/a and loc/l while the test deletes.
class SwappedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    const char* xdg = std::getenv("XDG_DATA_HOME");
    saved = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    setenv("XDG_DATA_HOME", (base / "xdg").c_str(), 1);
    loc = base / "loc";
    outside = base / "outside";
    for (const fs::path& top : {loc / "a", outside}) {
      fs::create_directories(top / "b");
      fs::create_directories(top / "etc");
    }
    std::ofstream(outside / "b" / "victim.txt") << "outside";
    std::ofstream(outside / "etc" / "passwd") << "root:x:0:0::/root:/bin/sh\n";
    fs::create_directory_symlink(outside, loc / "l");
    real = ::open((loc / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(real, 0);
    restock();
    ScanProgress progress;
    Result<VolumeIndex> index = scan_folder_index(loc.string(), progress);
    ASSERT_TRUE(index.ok()) << index.error();
    h.add(1, std::move(index).value());
  }
  void TearDown() override {
    if (real >= 0) ::close(real);
    if (saved) setenv("XDG_DATA_HOME", saved->c_str(), 1); else unsetenv("XDG_DATA_HOME");
  }

  // Puts the location's own items back into the real folder, wherever its name is now.
  void restock() {
    const int fd = ::openat(real, "b/victim.txt", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "inside", 6), 6);
    ::close(fd);
    if (::mkdirat(real, "etc", 0755) == 0 || errno == EEXIST) {
      const int p = ::openat(real, "etc/passwd", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      ASSERT_GE(p, 0);
      ::close(p);
    }
  }
  struct Tally {
    int answered_ok = 0;
    int moved = 0;            // items that went to the trash
    int moved_outside = 0;    // of them, items from outside the location
    int wrong_info = 0;       // of them, info files that name another place
    std::string first_fault;  // what the first fault was, for the failure text
  };

  // Deletes loc/a/`relative` `tries` times (or more, see below) with the swapper running; the text
  // of `mark_in_item` (below the moved item; empty: the item itself) tells the
  // location's item (`inside_text`) from the outside one.
  Tally run_tries(const std::string& relative, int tries, const fs::path& mark_in_item, const std::string& inside_text) {
    Tally tally;
    const fs::path trash = base / "xdg" / "Trash";
    const std::string path = (loc / "a" / relative).string();
    const std::string named_a = path, named_l = (loc / "l" / relative).string();
    const std::vector<std::string> paths{path};
    testing::NameExchanger swapper((loc / "a").string(), (loc / "l").string());
    // On, up to twenty times as often, until one try found the folder in
    // place: on a loaded machine every try may meet it mid-swap.
    for (int i = 0; i < tries || (tally.moved == 0 && i < tries * 20); ++i) {
      Result<uint64_t> got = delete_paths(h.volumes, paths, *real_platform(), [] {});
      if (got.ok()) ++tally.answered_ok;
      if (fs::exists(trash / "files")) {
        for (const fs::directory_entry& e : fs::directory_iterator(trash / "files")) {
          ++tally.moved;
          const std::string name = e.path().filename().string();
          const fs::path info = trash / "info" / (name + ".trashinfo");
          const std::string text = slurp(mark_in_item.empty() ? e.path() : e.path() / mark_in_item);
          const std::string recorded = info_path(info);
          if (text != inside_text) {
            ++tally.moved_outside;
            if (tally.first_fault.empty()) tally.first_fault = "moved the outside item, info names " + recorded;
            // The outside item goes back where it was for the next try.
            fs::rename(e.path(), outside / relative);
          } else {
            fs::remove_all(e.path());
            if (recorded != named_a && recorded != named_l) {
              ++tally.wrong_info;
              if (tally.first_fault.empty()) tally.first_fault = "the info file names " + recorded;
            }
          }
          fs::remove(info);
        }
      }
      restock();
    }
    swapper.stop();
    return tally;
  }

  testing::TempDir tmp;
  fs::path base, loc, outside;
  std::optional<std::string> saved;
  int real = -1;
  testing::Harness h;
};

TEST_F(SwappedFolder, AFileBehindASwappedFolderNeverComesFromOutside) {
  const Tally t = run_tries("b/victim.txt", 300, {}, "inside");
  EXPECT_EQ(t.moved_outside, 0) << t.first_fault;
  EXPECT_EQ(t.wrong_info, 0) << t.first_fault;
  EXPECT_EQ(slurp(outside / "b" / "victim.txt"), "outside");
  EXPECT_GT(t.moved, 0) << "no try found the folder in place: the race was not run";
  std::cout << "moved " << t.moved << " of 300 (" << t.answered_ok << " answered ok), " << t.moved_outside
            << " from outside, " << t.wrong_info << " info files naming another place\n";
}

// A folder of the same name as a system folder, with the link leading to a copy of it.
TEST_F(SwappedFolder, AFolderNamedEtcNeverComesFromOutside) {
  const Tally t = run_tries("etc", 200, "passwd", "");
  EXPECT_EQ(t.moved_outside, 0) << t.first_fault;
  EXPECT_EQ(t.wrong_info, 0) << t.first_fault;
  EXPECT_TRUE(fs::exists(outside / "etc" / "passwd"));
  EXPECT_GT(t.moved, 0) << "no try found the folder in place: the race was not run";
  std::cout << "moved " << t.moved << " of 200 (" << t.answered_ok << " answered ok), " << t.moved_outside
            << " from outside, " << t.wrong_info << " info files naming another place\n";
}


// An item replaced since the scan by one of the other kind is not what the
// index holds: it stays, named in the reply, and keeps its entry.
TEST_F(SwappedFolder, AnItemReplacedSinceTheScanStays) {
  const std::string victim = (loc / "a" / "b" / "victim.txt").string();
  fs::remove(victim);
  fs::create_directory(victim);
  std::ofstream(fs::path(victim) / "kept") << "kept";
  Result<uint64_t> got = delete_paths(h.volumes, std::vector<std::string>{victim}, *real_platform(), [] {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "1 of 1 items could not be moved to the trash and were left in place: " + victim +
                             ": is no longer the file that was scanned — it was left in place");
  EXPECT_EQ(slurp(fs::path(victim) / "kept"), "kept");
  EXPECT_TRUE(find_path_frn(h.volumes.lock()->at(1), victim).has_value());
}


// The item itself exchanged with a folder of the location in a tight loop: the
// move takes the file that was checked or puts back what it took, so the
// folder never stays in the trash.
TEST_F(SwappedFolder, AnItemExchangedDuringTheMoveIsPutBack) {
  const fs::path b = loc / "a" / "b";
  const std::string victim = (b / "victim.txt").string(), keep = (b / "keep").string();
  const fs::path files = base / "xdg" / "Trash" / "files";
  fs::create_directory(b / "keep");
  std::ofstream(b / "keep" / "kept") << "kept";
  int moved = 0, put_back = 0, folders_kept = 0;
  ScanProgress progress;
  Result<VolumeIndex> scanned = scan_folder_index(loc.string(), progress);
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  for (int i = 0; i < 100; ++i) {
    // The index holds the file (a move took its record the try before).
    h.add(1, VolumeIndex(*scanned));
    testing::NameExchanger exchanger(victim, keep);
    Result<uint64_t> got = delete_paths(h.volumes, std::vector<std::string>{victim}, *real_platform(), [] {});
    exchanger.stop();
    if (!got && got.error().find("was replaced while it was moved") != std::string::npos) ++put_back;
    // Back to the folder under "keep" and the file under "victim.txt".
    if (fs::exists(files)) {
      for (const fs::directory_entry& e : fs::directory_iterator(files)) {
        if (fs::is_directory(fs::symlink_status(e.path()))) {
          ++folders_kept;
          fs::rename(e.path(), b / "keep.back");
        } else {
          ++moved;
          fs::remove(e.path());
        }
      }
    }
    for (const char* name : {"victim.txt", "keep"}) {
      if (fs::is_directory(fs::symlink_status(b / name))) {
        fs::rename(b / name, b / "keep.back");
      } else {
        fs::remove(b / name);
      }
    }
    fs::rename(b / "keep.back", b / "keep");
    std::ofstream(victim) << "inside";
  }
  EXPECT_EQ(folders_kept, 0) << "a folder that was never checked stayed in the trash";
  EXPECT_EQ(slurp(b / "keep" / "kept"), "kept");
  EXPECT_GT(moved, 0);
  std::cout << moved << " moved, " << put_back << " put back of 100\n";
}

}  // namespace
}  // namespace vorlisk
