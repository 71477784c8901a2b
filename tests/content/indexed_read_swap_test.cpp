// Reads of an indexed file while a writer of the scanned folder swaps a folder
// on its way with a symbolic link to a folder outside (renameat2
// RENAME_EXCHANGE in a tight loop): the hash and the content search read the
// location's own file or fail, never the file outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "content/file_hash.h"
#include "content/raw_scan.h"
#include "platform/platform.h"
#include "support/name_exchanger.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// loc/a/b/victim.txt, outside/b/victim.txt with other bytes, loc/l -> outside.
class SwappedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    fs::create_directories(base / "loc" / "a" / "b");
    fs::create_directories(base / "outside" / "b");
    std::ofstream(base / "loc" / "a" / "b" / "victim.txt") << "inside: the location's own words";
    std::ofstream(base / "outside" / "b" / "victim.txt") << "outside: a secret of someone else";
    fs::create_directory_symlink(base / "outside", base / "loc" / "l");
    victim = (base / "loc" / "a" / "b" / "victim.txt").string();
  }
  // Runs `read` `tries` times while loc/a and loc/l are exchanged, and on
  // (up to twenty times as often) until `raced` holds: on a loaded machine
  // every try may meet the folder mid-swap. Answers the number of tries.
  int with_swaps(int tries, const std::function<void()>& read, const std::function<bool()>& raced) {
    testing::NameExchanger swapper((base / "loc" / "a").string(), (base / "loc" / "l").string());
    int i = 0;
    for (; i < tries || (!raced() && i < tries * 20); ++i) read();
    return i;
  }

  testing::TempDir tmp;
  fs::path base;
  std::string victim;
};

TEST_F(SwappedReads, TheHashIsOfTheLocationsFileOrNone) {
  const FileAccess& files = real_platform()->files();
  const std::string inside = *hash_file(files, victim);
  const std::string outside = *hash_file(files, (base / "outside" / "b" / "victim.txt").string());
  int own = 0, foreign = 0, refused = 0;
  std::string refusal;
  const int tries = with_swaps(300, [&] {
    Result<std::string> got = hash_file(files, victim);
    if (!got) {
      ++refused;
      refusal = got.error();
    } else if (*got == outside) {
      ++foreign;
    } else if (*got == inside) {
      ++own;
    }
  }, [&] { return own > 0; });
  EXPECT_EQ(foreign, 0) << "hashed the outside file";
  EXPECT_GT(own, 0) << "no try found the folder in place: the race was not run";
  if (refused > 0) {
    EXPECT_TRUE(refusal == SWAPPED_FOR_A_LINK || refusal.find("not found") != std::string::npos) << refusal;
  }
  std::cout << own << " own, " << foreign << " outside, " << refused << " refused of " << tries << "\n";
}

TEST_F(SwappedReads, TheContentSearchReadsOnlyTheLocationsFile) {
  const FileAccess& files = real_platform()->files();
  const RawNeedle secret("secret", true), own_words("own words", true);
  ASSERT_TRUE(raw_file_matches(files, victim, own_words));
  int foreign = 0, own = 0;
  const int tries = with_swaps(300, [&] {
    if (raw_file_matches(files, victim, secret)) ++foreign;
    if (raw_file_matches(files, victim, own_words)) ++own;
  }, [&] { return own > 0; });
  EXPECT_EQ(foreign, 0) << "read the outside file";
  EXPECT_GT(own, 0) << "no try found the folder in place: the race was not run";
  std::cout << own << " own, " << foreign << " outside of " << tries << "\n";
}

// Without a race: a link on the way, or the file itself a link, is refused
// with its own text.
TEST_F(SwappedReads, ALinkOnTheWayIsRefused) {
  const FileAccess& files = real_platform()->files();
  fs::create_symlink(base / "outside" / "b" / "victim.txt", base / "loc" / "a" / "b" / "link.txt");
  for (const fs::path& p : {base / "loc" / "l" / "b" / "victim.txt", base / "loc" / "a" / "b" / "link.txt"}) {
    Result<std::string> got = hash_file(files, p.string());
    ASSERT_FALSE(got.ok()) << p;
    EXPECT_EQ(got.error(), SWAPPED_FOR_A_LINK);
  }
}

}  // namespace
}  // namespace vorlisk
