#include "service/helper_peers.h"

#include <algorithm>
#include <optional>

namespace vorlisk {

bool helper_peer_allowed(const UserEnvironment& accounts, uint32_t uid, const std::string& group) {
  if (uid == 0) return true;
  if (uid == accounts.overflow_uid() || uid == UINT32_MAX) return false;
  std::optional<AccountGroups> account = accounts.account_groups_of(uid);
  if (!account) return false;
  std::optional<uint32_t> gid = accounts.group_id_of(group);
  if (!gid) return false;
  // The groups of the account as the group database has them now (the primary
  // one among them), not those of the peer process, which only change at its
  // next login.
  return std::find(account->groups.begin(), account->groups.end(), *gid) != account->groups.end();
}

}  // namespace vorlisk
