/*
 * Checks the text of trash info files, then real moves into a trash below a temporary
 * XDG_DATA_HOME. The fixture points that variable at its own folder before each test and restores
 * it afterwards; as the environment belongs to the whole process, these tests must not run on
 * parallel threads. An item is followed from src to files/, and its record to info/ under the same
 * name plus ".trashinfo". Refusals are checked by their error text and by an info folder that is
 * absent or empty.
 */
#include "platform/trash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no error, so comparing with expected text
// also fails when the file is missing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TrashInfo, PercentEncodingAndText) {
  // Encoding works on the UTF-8 bytes: ü is C3 BC and becomes %C3%BC, while '/', '~', '.', '_' and
  // '-' stay as they are.
  EXPECT_EQ(trash_percent_encode("/home/u/a b#%ü~._-/X9.txt"), "/home/u/a%20b%23%25%C3%BC~._-/X9.txt");
  // An info file is made of lines, so a raw newline in a name would end its Path entry early.
  EXPECT_EQ(trash_percent_encode("we\nird\\?"), "we%0Aird%5C%3F");
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // DeletionDate is local time without a zone, so the expected text holds only under a fixed TZ;
  // tzset() makes the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(trashinfo_text("/a%20b", 1'700'000'000),
            "[Trash Info]\nPath=/a%20b\nDeletionDate=2023-11-14T22:13:20\n");
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  // Without this second call the C library could keep UTC for later tests.
  tzset();
}

class HomeTrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. Tests within one process share the folder, so it
    // is cleared before use.
    dir = fs::temp_directory_path() / ("vorlisk-trash-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "src" / "folder" / "inner");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // nullopt records that the variable was unset, so that TearDown removes it and does not set it
    // to an empty string.
    saved = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  }
  void TearDown() override {
    if (saved) setenv("XDG_DATA_HOME", saved->c_str(), 1); else unsetenv("XDG_DATA_HOME");
    fs::remove_all(dir);
  }
  fs::path dir;
  std::optional<std::string> saved;
};

TEST_F(HomeTrash, MovesWithUniqueNamesAndInfo) {
  const fs::path trash = dir / "xdg" / "Trash";
  std::ofstream(dir / "src" / "a b.txt") << "one";
  Result<TrashedItem> first = move_to_trash((dir / "src" / "a b.txt").string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->trash_dir, trash.string());
  EXPECT_EQ(first->name, "a b.txt");
  EXPECT_FALSE(fs::exists(dir / "src" / "a b.txt"));
  EXPECT_EQ(slurp(trash / "files" / "a b.txt"), "one");
  const std::string info = slurp(trash / "info" / "a b.txt.trashinfo");
  // The deletion time is not known in advance, so the text is compared only up to the date. The
  // length check that follows then leaves room for exactly 19 characters of date and a newline.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + trash_percent_encode((dir / "src" / "a b.txt").string()) +
                           "\nDeletionDate=", 0), 0u) << info;
  EXPECT_EQ(info.size(), std::string("[Trash Info]\nPath=\nDeletionDate=YYYY-MM-DDThh:mm:ss\n").size() +
                             trash_percent_encode((dir / "src" / "a b.txt").string()).size());

  std::ofstream(dir / "src" / "a b.txt") << "two";
  Result<TrashedItem> second = move_to_trash((dir / "src" / "a b.txt").string());
  ASSERT_TRUE(second.ok()) << second.error();
  // The number goes after the extension and starts at 2; the info file carries the same number
  // before its own suffix.
  EXPECT_EQ(second->name, "a b.txt.2");
  EXPECT_EQ(slurp(trash / "files" / "a b.txt.2"), "two");
  EXPECT_TRUE(fs::exists(trash / "info" / "a b.txt.2.trashinfo"));

  // A folder moves whole; a trailing slash names the same folder.
  Result<TrashedItem> folder = move_to_trash((dir / "src" / "folder").string() + "/");
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_TRUE(fs::is_directory(trash / "files" / "folder" / "inner"));
}

TEST_F(HomeTrash, FailuresLeaveNothingBehind) {
  Result<TrashedItem> missing = move_to_trash((dir / "src" / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos) << missing.error();
  // To POSIX this is a relative name without any separator, yet it has to be refused for its form
  // and not reported as a missing file.
  Result<TrashedItem> drive = move_to_trash("C:\\Data\\x");
  ASSERT_FALSE(drive.ok());
  EXPECT_EQ(drive.error(), "C:\\Data\\x: not a path of this machine's file system — it cannot go to the trash here");
  const fs::path info = dir / "xdg" / "Trash" / "info";
  // is_empty() throws on a missing folder, so existence is tested first.
  EXPECT_TRUE(!fs::exists(info) || fs::is_empty(info));
}


// A request is refused, with nothing moved and no info file left, when the way
// from its location holds a link or "..", when the item lies elsewhere, or when
// it is not what its record holds.
TEST_F(HomeTrash, RequestsActOnlyOnWhatTheirLocationHolds) {
  // The temporary folder may itself be reached through a link, which would get every request
  // refused for the wrong reason. canonical() leaves only the links made below.
  const fs::path loc = fs::canonical(dir / "src");
  fs::create_directories(dir / "outside" / "f");
  std::ofstream(dir / "outside" / "victim.txt") << "outside";
  std::ofstream(loc / "folder" / "victim.txt") << "inside";
  fs::create_directory_symlink(dir / "outside", loc / "way");
  fs::create_directory_symlink(loc, dir / "loc-link");
  const std::string left = " — it was left in place";
  const std::string link_now = ": a folder on its way is a symbolic link now, not the folder that was checked" + left;
  struct Case {
    TrashRequest request;
    std::string error;
  };
  const std::string victim = (loc / "folder" / "victim.txt").string();
  // The last field tells what the record holds: true a folder, false a file, nullopt no stated
  // kind. The first three rows name files that exist, reached through a link, through ".." and
  // through a location that is itself a link, so a missing file cannot explain the refusal.
  const Case cases[] = {
      {{(loc / "way" / "victim.txt").string(), loc.string(), false}, (loc / "way" / "victim.txt").string() + link_now},
      {{(loc / ".." / "outside" / "victim.txt").string(), loc.string(), std::nullopt},
       (loc / ".." / "outside" / "victim.txt").string() + link_now},
      {{(dir / "loc-link" / "folder" / "victim.txt").string(), (dir / "loc-link").string(), false},
       (dir / "loc-link" / "folder" / "victim.txt").string() + link_now},
      {{(dir / "outside" / "victim.txt").string(), loc.string(), false},
       (dir / "outside" / "victim.txt").string() + ": does not lie in " + loc.string()},
      {{victim, loc.string(), true}, victim + ": is no longer the folder that was scanned" + left},
      {{(loc / "folder").string(), loc.string(), false},
       (loc / "folder").string() + ": is no longer the file that was scanned" + left},
  };
  for (const Case& c : cases) {
    Result<TrashedItem> got = move_to_trash(c.request);
    ASSERT_FALSE(got.ok()) << c.request.path;
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(slurp(dir / "outside" / "victim.txt"), "outside");
  EXPECT_EQ(slurp(loc / "folder" / "victim.txt"), "inside");
  const fs::path info = dir / "xdg" / "Trash" / "info";
  EXPECT_TRUE(!fs::exists(info) || fs::is_empty(info));

  // What the record holds, reached without links, goes; its info file names it.
  Result<TrashedItem> moved = move_to_trash(TrashRequest{victim, loc.string(), false});
  ASSERT_TRUE(moved.ok()) << moved.error();
  // Both victims share a name, so the contents tell which one was moved.
  EXPECT_EQ(slurp(dir / "xdg" / "Trash" / "files" / "victim.txt"), "inside");
  // The newlines on both sides pin the whole Path line, so a longer path with the same start would
  // not match.
  EXPECT_NE(slurp(info / "victim.txt.trashinfo").find("\nPath=" + trash_percent_encode(victim) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlisk
