// The user's environment on this machine: each member is the Linux mechanism of its header.
#include "platform/user_environment.h"

#include <grp.h>

#include <fstream>
#include <vector>

#include "platform/app_paths.h"
#include "platform/elevation.h"

namespace vorlisk {

// Answers queries about accounts, environment variables and the application's folders, with no
// state kept between calls. Most members hand over to a free function; the group lookup and the
// overflow uid are worked out here.
bool LinuxUserEnvironment::is_elevated() const { return process_is_elevated(); }
std::optional<std::string> LinuxUserEnvironment::user_name_of(uint32_t uid) const {
  // The qualifier is needed: the bare name would find this member and recurse without end.
  return vorlisk::user_name_of(uid);
}
std::optional<AccountGroups> LinuxUserEnvironment::account_groups_of(uint32_t uid) const {
  return vorlisk::account_groups_of(uid);
}
std::optional<uint32_t> LinuxUserEnvironment::group_id_of(const std::string& name) const {
  std::vector<char> buffer(65536);
  struct group gr {};
  struct group* found = nullptr;
  // An unknown group returns 0 with `found` null, so both are tested; an entry too large for the
  // buffer also ends as none.
  if (getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}
uint32_t LinuxUserEnvironment::overflow_uid() const {
  // Stays the answer when the procfs file cannot be opened, since the extraction then leaves the
  // variable untouched.
  uint32_t overflow = 65534;
  std::ifstream("/proc/sys/kernel/overflowuid") >> overflow;
  return overflow;
}
std::optional<std::string> LinuxUserEnvironment::environment_variable(const std::string& name) const {
  return vorlisk::environment_variable(name);
}
std::optional<std::string> LinuxUserEnvironment::app_config_dir() const { return vorlisk::app_config_dir(); }
std::optional<std::string> LinuxUserEnvironment::app_cache_dir() const { return vorlisk::app_cache_dir(); }
std::optional<std::string> LinuxUserEnvironment::app_state_dir() const { return vorlisk::app_state_dir(); }

}  // namespace vorlisk
