/*
 * Makes a uniquely named folder and deletes its whole tree at destruction; if mkdtemp fails, the
 * path stays empty and nothing is removed.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>


namespace vorlisk::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlisk-test-XXXXXX").string();
  // mkdtemp writes the chosen name into its argument, so it needs a writable, terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace vorlisk::testing
