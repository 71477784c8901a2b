/*
 * Creates a uniquely named directory under the system's temporary directory for a test and deletes
 * it with its contents when the object is destroyed.
 */
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "shell/support/recording_fakes.h"

namespace vorlisk::testing {

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorlisk-shell-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `tmpl` must be a writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // With an error code, a filesystem error during removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vorlisk::testing
