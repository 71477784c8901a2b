// hash_paths under contention: eight workers share one index counter and one row
// list; every path must come back exactly once with its own hash.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "content/file_hash.h"
#include "support/app_fixture.h"
#include "content/commands/content_commands.h"

namespace vorlisk {
namespace {

TEST(HashPathsConcurrency, EveryPathExactlyOnce) {
  testing::TempDataDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) {
    paths.push_back(dir.path() + "/f" + std::to_string(i));
    std::ofstream(paths.back()) << std::string(static_cast<size_t>(i) * 97, static_cast<char>('a' + i % 26));
  }
  AppHandle app = AppHandle::create();
  auto rows = nlohmann::json::parse(hash_paths(app, paths, MAX_HASH_WORKERS));
  ASSERT_EQ(rows.size(), paths.size());
  std::map<std::string, std::string> by_path;
  for (const auto& row : rows) by_path[row[0].get<std::string>()] = row[1].get<std::string>();
  ASSERT_EQ(by_path.size(), paths.size());
  for (const auto& p : paths) EXPECT_EQ(by_path[p], *hash_file(real_platform()->files(), p)) << p;
}

}  // namespace
}  // namespace vorlisk
