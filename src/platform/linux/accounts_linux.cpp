// The user and group databases through the reentrant getpwuid_r/getgrnam_r (so
// that many threads may ask at once) and getgrouplist, and getenv.
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vorlisk {

uint32_t current_user_id() { return static_cast<uint32_t>(::getuid()); }

std::optional<std::string> user_name_of(uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

std::optional<AccountGroups> account_groups_of(uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  AccountGroups account{found->pw_uid, found->pw_gid, {}};
  // The list may grow between the two calls; ask again with the size it named.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
      account.groups.assign(groups.begin(), groups.begin() + count);
      return account;
    }
    if (count <= static_cast<int>(groups.size()) || count > 65536) return std::nullopt;
    groups.resize(static_cast<size_t>(count));
  }
  return std::nullopt;
}

bool group_exists(const std::string& name) {
  std::vector<char> buf(65536);
  struct group gr {};
  struct group* found = nullptr;
  return getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace vorlisk
