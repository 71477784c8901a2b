// The parse of a search for the items newer than a generation: which folders
// it names (their own inode or index items newer, or a newer file they hold),
// the newer files it cannot place, older items in the same leaves passed
// over, and crafted streams refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btrfs/btrfs_items.h"

namespace vorlisk {
namespace {

constexpr uint32_t FOLDER = 0040755, FILE_MODE = 0100644;
constexpr uint64_t SINCE = 20;

void put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Items {
  std::string bytes;
  void item(uint64_t objectid, uint32_t type, uint64_t offset, const std::string& data) {
    put(bytes, SINCE, 8);  // the leaf's generation: the parser reads each item's own
    put(bytes, objectid, 8);
    put(bytes, offset, 8);
    put(bytes, type, 4);
    put(bytes, data.size(), 4);
    bytes += data;
  }
  void inode(uint64_t number, uint32_t mode, uint64_t transid) {
    std::string d(160, '\0');
    std::string field;
    put(field, transid, 8);
    d.replace(8, 8, field);
    field.clear();
    put(field, mode, 4);
    d.replace(52, 4, field);
    item(number, BTRFS_INODE_ITEM, 0, d);
  }
  void ref(uint64_t number, uint64_t folder, const std::string& name) {
    std::string d;
    put(d, 2, 8);  // index
    put(d, name.size(), 2);
    d += name;
    item(number, BTRFS_INODE_REF, folder, d);
  }
  void entry(uint64_t folder, uint64_t target, uint64_t transid, const std::string& name) {
    std::string d;
    put(d, target, 8);
    d.push_back(static_cast<char>(BTRFS_INODE_ITEM));
    put(d, 0, 8);
    put(d, transid, 8);
    put(d, 0, 2);
    put(d, name.size(), 2);
    d.push_back(1);
    d += name;
    item(folder, BTRFS_DIR_INDEX, 3, d);
  }
};

TEST(BtrfsChanges, NamesTheFoldersOfNewerItemsOnly) {
  Items t;
  t.inode(256, FOLDER, SINCE - 1);  // an older folder in a changed leaf
  t.entry(256, 257, SINCE - 5, "old");
  t.inode(257, FOLDER, SINCE);       // a folder written since
  t.inode(258, FILE_MODE, SINCE + 1);  // a file written since, held by 300 and 301
  t.ref(258, 300, "one");
  t.ref(258, 301, "two");
  t.inode(259, FILE_MODE, SINCE - 1);  // an older file: its folder is not named
  t.ref(259, 302, "older");
  t.entry(303, 260, SINCE, "new");     // a name added in folder 303
  t.inode(261, FILE_MODE, SINCE);      // a newer file whose reference lies elsewhere
  Result<BtrfsChanges> got = parse_btrfs_changes(t.bytes, SINCE);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->folders, (std::vector<uint64_t>{257, 300, 301, 303}));
  EXPECT_EQ(got->files_unplaced, (std::vector<uint64_t>{261}));
}

TEST(BtrfsChanges, ReferencesNameTheirFolders) {
  Items t;
  t.ref(270, 290, "a");
  t.ref(271, 280, "b");
  t.ref(272, 290, "c");
  t.inode(273, FILE_MODE, 1);  // not a reference: passed over
  Result<std::vector<uint64_t>> got = parse_btrfs_ref_folders(t.bytes);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (std::vector<uint64_t>{280, 290}));
}

// Each crafted stream is refused with the parser's text, never read past its end.
TEST(BtrfsChanges, CraftedStreamsAreRefused) {
  Items whole;
  whole.inode(257, FOLDER, SINCE);
  whole.entry(257, 258, SINCE, "x");
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"a cut header", whole.bytes.substr(0, 20)});
  cases.push_back({"a cut inode item", whole.bytes.substr(0, 32 + 100)});
  std::string longer = whole.bytes;
  longer[28] = static_cast<char>(0xff);  // the first item's length past the answer
  longer[29] = static_cast<char>(0xff);
  cases.push_back({"a length past the end", longer});
  Items short_inode;
  short_inode.item(257, BTRFS_INODE_ITEM, 0, std::string(40, '\0'));
  cases.push_back({"an inode item too short", short_inode.bytes});
  Items short_index;
  short_index.item(257, BTRFS_DIR_INDEX, 2, std::string(10, '\0'));
  cases.push_back({"an index item too short", short_index.bytes});
  for (const Case& c : cases) {
    Result<BtrfsChanges> got = parse_btrfs_changes(c.bytes, SINCE);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_NE(got.error().find("the tree's items are damaged"), std::string::npos) << c.what << ": " << got.error();
    Result<std::vector<uint64_t>> refs = parse_btrfs_ref_folders(c.bytes);
    if (!refs.ok()) {
      EXPECT_NE(refs.error().find("damaged"), std::string::npos) << c.what;
    }
  }
  EXPECT_TRUE(parse_btrfs_changes("", SINCE).ok());
}

}  // namespace
}  // namespace vorlisk
