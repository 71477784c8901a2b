// Arbitrary bytes as a folder's access ACL, and as the folder and the account it
// is weighed for. A decoded ACL must be the bytes' own (laid out again it gives
// the same bytes, with one owner, owning group and other entry each), and a
// check must answer as the kernel would in what holds for any input: the owner
// gets its owner bits whatever the ACL, an ACL that does not decode grants
// nothing past the owner, and asking for read and search at once is granted
// only when each alone is (not the other way round: of the groups' entries one
// must grant every bit asked for, as the kernel has it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/little_endian.h"
#include "service/listing_rights.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void put(std::string& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The leading bytes that pick the folder and the account.
constexpr size_t SETUP_BYTES = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlisk;
  if (size < SETUP_BYTES) {
    check(!decode_access_acl(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
  }
  const std::string_view acl(reinterpret_cast<const char*>(data + SETUP_BYTES), size - SETUP_BYTES);
  const std::optional<std::vector<AclEntry>> entries = decode_access_acl(acl);
  if (entries) {
    std::string laid_out;
    put(laid_out, 2, 4);
    int owner = 0, owning_group = 0, other = 0;
    for (const AclEntry& e : *entries) {
      put(laid_out, e.tag, 2);
      put(laid_out, e.perm, 2);
      put(laid_out, e.id, 4);
      owner += e.tag == ACL_ENTRY_USER_OBJ;
      owning_group += e.tag == ACL_ENTRY_GROUP_OBJ;
      other += e.tag == ACL_ENTRY_OTHER;
    }
    check(laid_out == acl);
    check(owner == 1 && owning_group == 1 && other == 1);
  }

  // The folder and the account: small ids, so that they meet the ACL's named
  // entries and each other often.
  FolderPermissions folder;
  folder.is_folder = true;
  folder.mode = load_le_u16(data) & 07777;
  folder.owner = data[2] & 7;
  folder.group = data[3] & 7;
  folder.access_acl = std::string(acl);
  AccountGroups account;
  account.uid = data[4] & 7;
  account.gid = data[5] & 7;
  for (size_t i = 6; i < 6 + (data[6] & 3); ++i) account.groups.push_back(data[7 + i - 6] & 7);

  const bool read = access_granted(folder, account, ACCESS_READ);
  const bool search = access_granted(folder, account, ACCESS_SEARCH);
  const bool both = access_granted(folder, account, ACCESS_READ | ACCESS_SEARCH);
  check(!both || (read && search));
  if (account.uid == folder.owner) {
    check(read == ((folder.mode & 0400) != 0));
    check(search == ((folder.mode & 0100) != 0));
  } else if (!entries && (folder.mode & 070) != 0) {
    check(!read && !search);
  }
  return 0;
}
