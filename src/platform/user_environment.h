// What the process is and where it keeps its data: its elevation, the user
// and group databases, the variables of its environment and the program's
// folders. LinuxUserEnvironment is the real one; a test fakes this interface
// alone (a refused elevation, a data folder of its own).
//
// Every member may be called from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/accounts.h"

namespace vorlisk {

class UserEnvironment {
 public:
  virtual ~UserEnvironment() = default;

  // Whether the process runs elevated.
  virtual bool is_elevated() const = 0;
  // The user and group databases (platform/accounts.h): the account name of a
  // uid, the groups of an account, the id of a group by name, the uid under
  // which users of other user namespaces appear.
  virtual std::optional<std::string> user_name_of(uint32_t uid) const = 0;
  virtual std::optional<AccountGroups> account_groups_of(uint32_t uid) const = 0;
  virtual std::optional<uint32_t> group_id_of(const std::string& name) const = 0;
  virtual uint32_t overflow_uid() const = 0;
  // The process environment's variable `name`, or none when unset.
  virtual std::optional<std::string> environment_variable(const std::string& name) const = 0;
  // The program's folders (platform/app_paths.h), each none when it cannot be
  // known: settings and the first-run marker; the index caches; the log.
  virtual std::optional<std::string> app_config_dir() const = 0;
  virtual std::optional<std::string> app_cache_dir() const = 0;
  virtual std::optional<std::string> app_state_dir() const = 0;
};

class LinuxUserEnvironment : public UserEnvironment {
 public:
  bool is_elevated() const override;
  std::optional<std::string> user_name_of(uint32_t uid) const override;
  std::optional<AccountGroups> account_groups_of(uint32_t uid) const override;
  std::optional<uint32_t> group_id_of(const std::string& name) const override;
  uint32_t overflow_uid() const override;
  std::optional<std::string> environment_variable(const std::string& name) const override;
  std::optional<std::string> app_config_dir() const override;
  std::optional<std::string> app_cache_dir() const override;
  std::optional<std::string> app_state_dir() const override;
};

}  // namespace vorlisk
