// The listing-rights rule against the kernel: a second account made with
// useradd (in the test's own /etc), folders with mode bits and access ACLs set
// by chown, chmod and setfacl, and a child process running as that account
// whose opendir and stat of an entry say what a plain walk of each folder gets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "service/listing_rights.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vorlisk {
namespace {

// Checks an account's listing rights in two ways, after testing the ACL decoder that takes in the
// raw bytes. Hand-built ACLs go through acl_bytes into decode_access_acl, and made-up folders
// served by FakePermissions show how often each path is read. The last test builds real folders
// from the table in cases(), lets a child process that has taken on the account try each one, and
// compares those answers with may_list. That test depends on its order: accounts first, then
// folders from the bottom up, then the child, then the comparison by index.
std::string acl_bytes(const std::vector<AclEntry>& entries, uint32_t version = 2) {
  std::string out;
  auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  // Four bytes of version come first, then eight for each entry, low byte first: MINIMAL takes 4 +
  // 8 * 3 = 28 bytes.
  put(version, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

const std::vector<AclEntry> MINIMAL = {
    {ACL_ENTRY_USER_OBJ, 7, 0xFFFFFFFF}, {ACL_ENTRY_GROUP_OBJ, 5, 0xFFFFFFFF}, {ACL_ENTRY_OTHER, 0, 0xFFFFFFFF}};

TEST(AccessAcl, DecodesOnlyWholeWellFormedAcls) {
  std::vector<AclEntry> named = MINIMAL;
  // The additions keep the usual ACL order: owner, named user, owning group, mask, other. The mask
  // therefore goes in before the last entry and not at the end.
  named.insert(named.begin() + 1, AclEntry{ACL_ENTRY_USER, 5, 1234});
  named.insert(named.end() - 1, AclEntry{ACL_ENTRY_MASK, 4, 0xFFFFFFFF});
  EXPECT_EQ(decode_access_acl(acl_bytes(MINIMAL)), MINIMAL);
  EXPECT_EQ(decode_access_acl(acl_bytes(named)), named);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<AclEntry> unknown = MINIMAL;
  unknown.push_back({0x40, 7, 0});
  std::vector<AclEntry> two_masks = named;
  two_masks.push_back({ACL_ENTRY_MASK, 7, 0});
  std::vector<AclEntry> no_other(MINIMAL.begin(), MINIMAL.end() - 1);
  // Each row breaks one thing in an otherwise usable ACL, so a row that decodes points at the
  // missing check. The cut entry keeps 4 + 8 * 3 - 1 = 27 of the 28 bytes, one short of a whole
  // third entry.
  const std::vector<Case> refused = {
      {"empty", ""},
      {"a short header", std::string("\x02\x00\x00", 3)},
      {"a header alone", acl_bytes({})},
      {"version 1", acl_bytes(MINIMAL, 1)},
      {"a cut entry", acl_bytes(MINIMAL).substr(0, 4 + 8 * 3 - 1)},
      {"a byte beyond the entries", acl_bytes(MINIMAL) + "x"},
      {"an unknown tag", acl_bytes(unknown)},
      {"two masks", acl_bytes(two_masks)},
      {"no other entry", acl_bytes(no_other)},
  };
  for (const Case& c : refused) EXPECT_FALSE(decode_access_acl(c.bytes)) << c.what;
}

// Serves made-up folders and counts what it is asked.
class FakePermissions final : public FolderPermissionReader {
 public:
  std::optional<FolderPermissions> read(const std::string& path) const override {
    // Counted before the lookup, so a path with no folder behind it is counted as well. The map is
    // mutable because the interface makes read const.
    ++reads[path];
    auto it = folders.find(path);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, FolderPermissions> folders;
  mutable std::map<std::string, int> reads;
};

FolderPermissions folder(uint32_t mode, uint32_t owner = 0, uint32_t group = 0) {
  return FolderPermissions{true, mode, owner, group, std::nullopt};
}

TEST(ListingRights, ExaminesEachFolderOnceForARequest) {
  FakePermissions fake;
  fake.folders = {{"/", folder(0755)}, {"/a", folder(0755)}, {"/a/b", folder(0755)}, {"/a/b/c", folder(0750)},
                  {"/a/b/d", folder(0755)}};
  FolderPermissions link = folder(0777);
  link.is_folder = false;
  fake.folders["/a/link"] = link;
  // Account 1000 neither owns these folders nor is in their group 0, so the last octal digit
  // decides: 0755 lets it list, 0750 does not.
  ListingRights rights(AccountGroups{1000, 1000, {1000}}, fake);
  EXPECT_TRUE(rights.may_list("/a/b"));
  EXPECT_FALSE(rights.may_list("/a/b/c"));
  // The fake knows no path ending in a slash, so this passes only if the slash is dropped before
  // the lookup. The next call then shares the same single read.
  EXPECT_TRUE(rights.may_list("/a/b/d/"));
  EXPECT_TRUE(rights.may_list("/a/b/d"));
  EXPECT_FALSE(rights.may_list("/a/link")) << "a symbolic link is not listed through";
  EXPECT_FALSE(rights.may_list("/a/link/x"));
  EXPECT_FALSE(rights.may_list("/a/missing"));
  // Paths that are empty, relative or hold dot parts or doubled slashes are refused outright, even
  // where they would lead to a folder that may be listed.
  for (const char* odd : {"", "a/b", "/a/../a/b", "/a/./b", "/a//b"}) EXPECT_FALSE(rights.may_list(odd)) << odd;
  // The calls above share the parents "/", "/a" and "/a/b", so a count of 2 means an answer was
  // not kept between calls. The refused and missing paths are held to one read too.
  for (const auto& [path, count] : fake.reads) EXPECT_EQ(count, 1) << path;
  EXPECT_EQ(fake.reads.count("/a/link/x"), 0u);

  // Made after the counts are checked, because whatever this second object reads goes into the
  // same map. Uid 0 may list the 0750 folder that account 1000 was refused.
  ListingRights root(AccountGroups{0, 0, {0}}, fake);
  EXPECT_TRUE(root.may_list("/a/b/c"));
}

// Who owns a folder of the table, and its group.
enum class Who { lister, stranger };
enum class Group { primary, supplementary, foreign };

struct Level {
  Who owner;
  Group group;
  mode_t mode;
  std::string acl;  // setfacl -m text, "" for none; LISTER and SUPP name the account and its group
};

struct Case {
  const char* name;
  std::vector<Level> levels;  // from the top folder of the case down to the one asked about
};

// The rows hold no expected answer; the kernel supplies it. Opening a folder needs read and
// examining an entry needs search, and the two are asked separately, so "g::x,g:SUPP:r" passes
// with each right from a different group. With 0705 and "g:SUPP:r" the matching group lacks
// search, and other's bits are not tried after that. Under 0705 with "m::---" the mode's group
// digit is 0, so the kernel skips the ACL and other's 5 applies.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"owner", {{Who::lister, Group::foreign, 0700, ""}}},
      {"owner without search", {{Who::lister, Group::foreign, 0600, ""}}},
      {"owner without read", {{Who::lister, Group::foreign, 0300, ""}}},
      {"owner bits alone for the owner", {{Who::lister, Group::primary, 0077, ""}}},
      {"primary group", {{Who::stranger, Group::primary, 0750, ""}}},
      {"supplementary group", {{Who::stranger, Group::supplementary, 0750, ""}}},
      {"a group the account is not in", {{Who::stranger, Group::foreign, 0750, ""}}},
      {"other", {{Who::stranger, Group::foreign, 0705, ""}}},
      {"group bits before other", {{Who::stranger, Group::primary, 0705, ""}}},
      {"named user", {{Who::stranger, Group::foreign, 0700, "u:LISTER:rx"}}},
      {"named user limited by the mask", {{Who::stranger, Group::foreign, 0700, "u:LISTER:rx,m::r"}}},
      {"named user refused though other may", {{Who::stranger, Group::foreign, 0705, "u:LISTER:---"}}},
      {"an empty mask leaves the mode bits", {{Who::stranger, Group::foreign, 0705, "u:LISTER:rx,m::---"}}},
      {"named group", {{Who::stranger, Group::foreign, 0700, "g:SUPP:rx"}}},
      {"named group limited by the mask", {{Who::stranger, Group::foreign, 0700, "g:SUPP:rx,m::x"}}},
      {"read from one group, search from another", {{Who::stranger, Group::primary, 0700, "g::x,g:SUPP:r"}}},
      {"owning group by ACL", {{Who::stranger, Group::supplementary, 0700, "g::rx"}}},
      {"a matching group without the right stops other",
       {{Who::stranger, Group::foreign, 0705, "g:SUPP:r"}}},
      {"a folder on the way without search",
       {{Who::stranger, Group::foreign, 0766, ""}, {Who::stranger, Group::foreign, 0777, ""}}},
      {"a folder on the way searched by ACL",
       {{Who::stranger, Group::foreign, 0700, "u:LISTER:x"}, {Who::stranger, Group::foreign, 0755, ""}}},
      {"a folder on the way refused by a group entry",
       {{Who::stranger, Group::foreign, 0701, "g:SUPP:r"}, {Who::stranger, Group::foreign, 0755, ""}}},
      {"an unreadable folder on the way",
       {{Who::stranger, Group::foreign, 0711, ""}, {Who::stranger, Group::foreign, 0755, ""}}},
  };
  return table;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search starts over from the front each time, so `to` must not contain `from` and `from`
  // must not be empty, or the loop would not end.
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

// Whether the account (already taken on) walks `path` as a walk does: opens
// it, finds its entry and examines that entry relative to the open folder.
bool walks(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) found = found || std::string(e->d_name) == "f";
  struct stat st {};
  // Names can be read with read permission alone, but this call needs search on the folder. With
  // mode 0600 the owner finds "f" in the listing and still fails here.
  const bool examined = found && ::fstatat(::dirfd(dir), "f", &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::closedir(dir);
  return examined;
}

TEST(ListingRights, AnswersAsTheKernelDoesForAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "making accounts and acting as another one needs root";
  const std::string lister = "vlk-lister", stranger = "vlk-lstranger", supp = "vlk-lsupp", foreign = "vlk-lforeign";
  std::string why;
  std::optional<testing::LocalUser> account = testing::ensure_local_user(lister, why);
  ASSERT_TRUE(account) << why;
  std::optional<testing::LocalUser> other = testing::ensure_local_user(stranger, why);
  ASSERT_TRUE(other) << why;
  ASSERT_EQ(testing::ensure_local_group(supp), "");
  ASSERT_EQ(testing::ensure_local_group(foreign), "");
  ASSERT_EQ(testing::set_group_member(lister, supp, true), "");
  std::optional<AccountGroups> groups = account_groups_of(account->uid);
  ASSERT_TRUE(groups);
  // The gid is copied out at once, since getgrnam may reuse its result on the next call.
  const gid_t supp_gid = ::getgrnam(supp.c_str())->gr_gid;
  const gid_t foreign_gid = ::getgrnam(foreign.c_str())->gr_gid;
  ASSERT_NE(std::find(groups->groups.begin(), groups->groups.end(), supp_gid), groups->groups.end())
      << "the supplementary group comes from the group database";

  testing::TempDir dir;
  // The account has to pass through this folder to reach any case. Without search here, every row
  // would be refused whatever its own bits say.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::vector<std::string> leaves;
  for (const Case& c : cases()) {
    std::string path = dir.path() + "/" + std::to_string(leaves.size());
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    for (size_t i = 0; i < c.levels.size(); ++i) {
      if (i > 0) {
        path += "/sub";
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      }
      ASSERT_EQ(testing::run_tool("touch", {path + "/f"}), "");
    }
    // Made from the bottom up, so the folders on the way stay open to root's making.
    std::string at = path;
    // Counts down to 0 inclusive; the test comes before the decrement, so the unsigned index is
    // not used after it wraps. `at` loses one path part on each turn, in step with i.
    for (size_t i = c.levels.size(); i-- > 0;) {
      const Level& level = c.levels[i];
      const uid_t owner = level.owner == Who::lister ? account->uid : other->uid;
      const gid_t group = level.group == Group::primary         ? account->gid
                          : level.group == Group::supplementary ? supp_gid
                                                                : foreign_gid;
      ASSERT_EQ(::chown(at.c_str(), owner, group), 0);
      // The mode has to come before the ACL. On a folder with an extended ACL, chmod writes the
      // group digit into the mask, so 0700 set after "u:LISTER:rx" would empty the mask and undo
      // the entry.
      ASSERT_EQ(::chmod(at.c_str(), level.mode), 0);
      if (!level.acl.empty()) {
        ASSERT_EQ(testing::run_tool("setfacl", {"-m", replaced(replaced(level.acl, "LISTER", lister), "SUPP", supp),
                                                at}),
                  "")
            << c.name;
      }
      at = at.substr(0, at.find_last_of('/'));
    }
    leaves.push_back(path);
  }

  // The kernel's answers, from a child that has become the account.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const int code = testing::run_in_child([&]() -> int {
    ::close(out[0]);
    std::vector<gid_t> list(groups->groups.begin(), groups->groups.end());
    // The uid changes last, because giving up root also gives up the right to set groups. The
    // supplementary list is replaced too, or root's own groups would stay with the child.
    if (::setgroups(list.size(), list.data()) != 0 || ::setgid(groups->gid) != 0 || ::setuid(groups->uid) != 0)
      return 10;
    std::string answers;
    for (const std::string& leaf : leaves) answers.push_back(walks(leaf) ? '1' : '0');
    return ::write(out[1], answers.data(), answers.size()) == static_cast<ssize_t>(answers.size()) ? 0 : 11;
  });
  ::close(out[1]);
  std::string kernel;
  char buf[256];
  // Reads until end of file, which comes only once no write end is open; that is why the parent
  // closes its own copy first. The child has finished by now, and its one byte per case fits in
  // the pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) kernel.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(kernel.size(), leaves.size());

  // This process is still root, so the answers must come from the account's ids and the folders'
  // permissions, not from trying to open anything.
  ListingRights rights(*groups);
  ListingRights root(AccountGroups{0, 0, {0}});
  size_t granted = 0;
  for (size_t i = 0; i < leaves.size(); ++i) {
    const bool expected = kernel[i] == '1';
    granted += expected;
    EXPECT_EQ(rights.may_list(leaves[i]), expected) << cases()[i].name;
    EXPECT_TRUE(root.may_list(leaves[i])) << cases()[i].name;
  }
  // Agreement would prove little if the kernel gave nearly every row the same answer, so at least
  // four must be granted and at least four refused.
  EXPECT_GT(granted, 3u) << "the table holds folders the account may list";
  EXPECT_LT(granted, leaves.size() - 3) << "and folders it may not";
  ASSERT_EQ(testing::set_group_member(lister, supp, false), "");
}

}  // namespace
}  // namespace vorlisk
