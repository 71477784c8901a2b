// The program's XDG folders and the one-time move of an earlier version's files,
// on real temporary folders.
#include "platform/app_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/ntfs_image.h"  // read_file_bytes
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// Sets the variables of one case and puts the old values back afterwards.
class ScopedEnv {
 public:
  // Each old value is copied into a string before the variable is changed, because setenv may
  // invalidate the pointer getenv returned. A null value in the list unsets the variable, and
  // nullopt in saved_ records that it was unset before, which is not the same as set to an empty
  // text.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) setenv(name, value, 1); else unsetenv(name);
    }
  }
  // Restores in the order of the list, so each name may stand in it once: a second entry would
  // have saved the first one's value and would put that back last.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_)
      if (old) setenv(name.c_str(), old->c_str(), 1); else unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string slurp(const fs::path& p) { return testing::read_file_bytes(p.string()); }

TEST(AppPaths, EachFolderFollowsItsVariableOrItsDefault) {
  using Folder = std::optional<std::string>;
  struct Case {
    const char *config, *cache, *state, *data, *home;
    Folder want_config, want_cache, want_state, want_old;
  };
  // A set, absolute variable wins over the home folder; otherwise the default below HOME applies.
  // With HOME unset too there is no folder at all: in the last case only the cache has a variable,
  // so it alone gets a path and the other three are nullopt.
  const Case cases[] = {
      {"/c", "/k", "/s", "/d", "/h", "/c/vorlisk", "/k/vorlisk", "/s/vorlisk", "/d/Belvane/Vorlisk"},
      {nullptr, nullptr, nullptr, nullptr, "/h", "/h/.config/vorlisk", "/h/.cache/vorlisk", "/h/.local/state/vorlisk",
       "/h/.local/share/Belvane/Vorlisk"},
      // A relative value counts as unset.
      {"c", "k", "s", "d", "/h", "/h/.config/vorlisk", "/h/.cache/vorlisk", "/h/.local/state/vorlisk",
       "/h/.local/share/Belvane/Vorlisk"},
      {nullptr, "/k", nullptr, nullptr, nullptr, std::nullopt, "/k/vorlisk", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case sets or clears all five variables, so nothing of the environment the tests were
    // started in reaches the answers. The object lives for one turn of the loop and restores them
    // at its end.
    ScopedEnv env{{"XDG_CONFIG_HOME", c.config}, {"XDG_CACHE_HOME", c.cache}, {"XDG_STATE_HOME", c.state},
                  {"XDG_DATA_HOME", c.data}, {"HOME", c.home}};
    EXPECT_EQ(app_config_dir(), c.want_config) << (c.home ? c.home : "no home");
    EXPECT_EQ(app_cache_dir(), c.want_cache);
    EXPECT_EQ(app_state_dir(), c.want_state);
    EXPECT_EQ(old_app_data_dir(), c.want_old);
  }
}

TEST(AppPaths, TheOldFolderMovesOnceAndNothingIsOverwritten) {
  testing::TempDir tmp;
  const fs::path old = fs::path(tmp.path()) / "share" / "Belvane" / "Vorlisk";
  const fs::path config = fs::path(tmp.path()) / "config" / "vorlisk";
  const fs::path cache = fs::path(tmp.path()) / "cache" / "vorlisk";
  const fs::path state = fs::path(tmp.path()) / "state" / "vorlisk";
  fs::create_directories(old / "indexes");
  // Each of these streams is a temporary that closes at the end of its statement, so the content
  // is written out before the move looks at it.
  std::ofstream(old / "settings.json") << R"({"excludes":["/srv/skip"]})";
  std::ofstream(old / ".autostart-init-v2") << "1";
  std::ofstream(old / "updater.log") << "old log\n";
  std::ofstream(old / "indexes" / "a.idx") << "AAAA";
  std::ofstream(old / "indexes" / "b.idx") << "BBBB";
  fs::create_directories(old / "webview" / "localstorage");
  std::ofstream(old / "webview" / "localstorage" / "page.db") << "prefs";
  // The new place shares the folder "share" with the old one, so clearing away the emptied old
  // folders has to stop below it.
  const fs::path webview = fs::path(tmp.path()) / "share" / "vorlisk" / "webview";
  auto move = [&] {
    return move_old_app_data(old.string(), config.string(), cache.string(), state.string(), webview.string());
  };

  std::vector<std::string> lines = move();
  // Six files were written above and six lines come back; the webview tree, with its single
  // page.db, counts once.
  EXPECT_EQ(lines.size(), 6u);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("moved ", 0), 0u) << line;
  EXPECT_EQ(slurp(config / "settings.json"), R"({"excludes":["/srv/skip"]})");
  EXPECT_EQ(slurp(config / ".autostart-init-v2"), "1");
  EXPECT_EQ(slurp(state / "updater.log"), "old log\n");
  EXPECT_EQ(slurp(cache / "indexes" / "a.idx"), "AAAA");
  EXPECT_EQ(slurp(cache / "indexes" / "b.idx"), "BBBB");
  EXPECT_EQ(slurp(webview / "localstorage" / "page.db"), "prefs");
  EXPECT_FALSE(fs::exists(old)) << "the emptied old folders are removed";
  EXPECT_FALSE(fs::exists(old.parent_path()));
  EXPECT_TRUE(move().empty()) << "a second start finds nothing to move";

  // An old file whose new place is taken stays where it is, and so does what is no regular file.
  fs::create_directories(old);
  std::ofstream(old / "settings.json") << "older";
  // A folder under the log's name, while the state folder already holds an updater.log from the
  // first move. Both reasons to leave it would apply, and the line expected below names the kind
  // of entry, not the taken place.
  fs::create_directory(old / "updater.log");
  lines = move();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("left in place (" + (config / "settings.json").string() + " already exists)"),
            std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("left in place (not a regular file)"), std::string::npos) << lines[1];
  EXPECT_EQ(slurp(config / "settings.json"), R"({"excludes":["/srv/skip"]})");
  EXPECT_EQ(slurp(old / "settings.json"), "older");
  // Without an old folder, as old_app_data_dir answers when neither variable gives one, there is
  // nothing to report, although the two leftovers still lie on disk.
  EXPECT_TRUE(move_old_app_data(std::nullopt, config.string(), cache.string(), state.string(), webview.string()).empty());
}

}  // namespace
}  // namespace vorlisk
