// Who the helper serves: root, and the members of its group.
#pragma once

#include <cstdint>
#include <string>

#include "platform/helper_socket.h"
#include "platform/user_environment.h"

namespace vorlisk {

// Whether the helper serves a client running as `uid`: root, and the users whose
// account (read from the user database now, so a change needs no new login) has
// `group` as its primary group or lists it among its supplementary groups. Never
// the overflow uid (nobody), under which users of other user namespaces appear,
// nor a uid without an account, nor anyone but root when the group does not
// exist.
bool helper_peer_allowed(const UserEnvironment& accounts, uint32_t uid, const std::string& group = HELPER_GROUP);

}  // namespace vorlisk
