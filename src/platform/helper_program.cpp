#include "platform/helper_program.h"

#include "platform/file_access.h"
#include "platform/process_control.h"

namespace vorlisk {

std::string helper_program_path(const Platform& platform, std::string_view name, const std::string& built_at) {
  if (auto self = platform.processes().executable_path(); self.ok()) {
    const size_t folder_end = self->rfind('/');
    if (folder_end != std::string::npos) {
      std::string beside = self->substr(0, folder_end + 1);
      beside.append(name);
      // Opened for reading only to learn that a regular file is there.
      IoError error;
      if (platform.files().open_file(beside, error)) return beside;
    }
  }
  return built_at;
}

}  // namespace vorlisk
