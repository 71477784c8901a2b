// The routines that make test accounts and groups refuse outside an /etc of
// the test's own. This program runs with the machine's /etc (it is not one of
// those ctest gives a private one), so every attempt must be refused and leave
// the account files as they were. (The programs that make accounts pass
// through the guard's other side: run by ctest, they make theirs.)
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"

namespace vorlisk {
namespace {

std::string file_text(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AccountGuard, NoAccountOrGroupIsMadeWithTheMachinesEtc) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root no account can be made anyway";
  const std::string why = testing::why_accounts_stay_off();
  if (why.empty()) GTEST_SKIP() << "this run has an /etc of its own";
  const std::string passwd = file_text("/etc/passwd"), group = file_text("/etc/group");
  std::string refused;
  EXPECT_FALSE(testing::ensure_local_user("vlk-guard-probe", refused));
  EXPECT_EQ(refused, why);
  EXPECT_EQ(testing::ensure_local_group("vlk-guard-probe"), why);
  EXPECT_EQ(testing::set_group_member("root", "vlk-guard-probe", true), why);
  EXPECT_EQ(::getpwnam("vlk-guard-probe"), nullptr);
  EXPECT_EQ(::getgrnam("vlk-guard-probe"), nullptr);
  EXPECT_EQ(file_text("/etc/passwd"), passwd);
  EXPECT_EQ(file_text("/etc/group"), group);
}

}  // namespace
}  // namespace vorlisk
