// What the process reads about its users and itself: the user and group
// databases, and the variables of its environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlisk {

// The real uid of this process.
uint32_t current_user_id();

// The account name of `uid` in the user database, or none.
std::optional<std::string> user_name_of(uint32_t uid);

// An account as the kernel checks its rights: its uid, its primary group and
// every group it belongs to (the primary one among them), as a login would set
// them from the user and group databases.
struct AccountGroups {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
};

// The account of `uid` read from the databases now (getgrouplist), or none for
// a uid without an account.
std::optional<AccountGroups> account_groups_of(uint32_t uid);

// Whether the group database has a group named `name`.
bool group_exists(const std::string& name);

// The value of the process environment's variable `name`, or none when unset.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace vorlisk
