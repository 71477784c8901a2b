// The $MFT reader on real volumes: images formatted by mkntfs and populated by
// libntfs-3g at test time; what the reader must find comes from ntfsls and
// ntfsinfo, not from the reader.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/platform.h"
#include "support/drive_map.h"
#include "mft/mft_reader.h"
#include "support/ntfs_image.h"

namespace vorlisk {
namespace {

using testing::ListedEntry;

// Runs the tests against image files through the real platform's volume code instead of an
// in-memory volume. The base class supplies the temporary folder dir_ in which each test puts its
// image.
class MftImageTest : public testing::NtfsImageTest {
 protected:
  // The drive map must be set before open_volume, because that entry is what ties letter T to the
  // image. A failure to open comes back as the scan's own error, so callers check a single result
  // for both steps.
  Result<ScanMap> scan(const std::string& image, ScanProgress& progress) {
    testing::set_drive_map("T=" + image);
    Result<VolumeHandle> volume = open_volume(real_platform()->volumes(), 'T');
    if (!volume) return std::move(volume).take_error();
    return read_mft(*volume, progress);
  }
};

// Every listed record must be in the scan under its number, with a name and
// parent of one of its links, and nothing unlisted may appear.
void expect_matches_listing(const ScanMap& scan, const std::vector<ListedEntry>& listing,
                            const std::string& context) {
  // A file with hard links is listed once per link under the same inode, so the listing is grouped
  // first and each record is then compared with its whole set of links.
  std::map<uint64_t, std::vector<ListedEntry>> by_inode;
  for (const ListedEntry& e : listing) by_inode[e.inode].push_back(e);
  // An ASSERT in this helper returns from the helper only. The calling test is marked failed but
  // goes on with its own checks.
  ASSERT_GT(by_inode.size(), 10u) << context << ": listing is empty";
  for (const auto& [inode, links] : by_inode) {
    // The root is in the listing but must not be in the scan, so it is skipped here and its
    // absence is checked at the end.
    if (inode == ROOT_FRN) continue;
    auto it = scan.find(inode);
    ASSERT_NE(it, scan.end()) << context << ": record " << inode << " (" << links[0].name << ") missing";
    const ScanRecord& rec = it->second;
    EXPECT_EQ(rec.is_dir, links[0].is_dir) << context << ": " << links[0].name;
    EXPECT_EQ(rec.size, rec.is_dir ? 0 : links[0].size) << context << ": " << links[0].name;
    if (rec.is_dir) {
      EXPECT_EQ(rec.alloc_size, 0u) << context << ": " << links[0].name;
    }
    bool one_of_links = false;
    // Name and parent must come from the same link. A record with the name of one link and the
    // parent of another matches none and fails.
    for (const ListedEntry& l : links) one_of_links |= (l.name == rec.name && l.parent == rec.parent_frn);
    EXPECT_TRUE(one_of_links) << context << ": record " << inode << " came out as " << rec.name << " in "
                              << rec.parent_frn;
  }
  // The reverse direction: the loop above finds records that are missing, this one finds records
  // the scan should have left out.
  for (const auto& [frn, rec] : scan) {
    EXPECT_TRUE(by_inode.count(frn)) << context << ": unlisted record " << frn << " " << rec.name;
  }
  EXPECT_FALSE(scan.count(ROOT_FRN)) << context;
}

// FILETIME counts 100 ns ticks from 1601, and 116444736000000000 of them reach 1970. The remaining
// 10000000 ticks are one second, hence the expected 1000 ms.
constexpr uint64_t FT_ONE_SECOND_AFTER_1970 = 116444736010000000ULL;
// This lies 16444736000000000 ticks before 1970. Divided by 10000 ticks per millisecond, that
// gives the expected -1644473600000.
constexpr uint64_t FT_1917 = 100000000000000000ULL;

TEST_F(MftImageTest, PopulatedVolumeMatchesIndependentListing) {
  std::string image = dir_.file("vol.img");
  ASSERT_EQ(testing::make_ntfs_image(image, 16), "");
  // Names are stored as UTF-16, so each 201-character link name of /multi takes over 400 bytes.
  // Three of them cannot fit in one 1024-byte record, which forces the attribute list checked
  // below.
  const std::string long_name(200, 'L');
  // Fields are separated by tabs, and a file line has a size and an optional FILETIME. The
  // deletions stand last so that no later line can take over a freed record number.
  std::string script =
      "dir\t/Docs\n"
      "dir\t/Docs/Sub\n"
      "dir\t/Docs/Empty folder\n"
      "file\t/Docs/small.txt\t10\t" + std::to_string(FT_ONE_SECOND_AFTER_1970) + "\n"
      "file\t/Docs/big.bin\t300000\t" + std::to_string(FT_1917) + "\n"
      "file\t/Docs/empty.txt\t0\n"
      "file\t/Docs/Sub/" + long_name + "\t5000\n"
      "file\t/Ärger ünïcödé 日本語.txt\t3\n"
      "link\t/Docs/small.txt\t/Docs/Sub/small-link.txt\n"
      "file\t/gone.txt\t20\n"
      "dir\t/gone-dir\n"
      "file\t/multi\t70000\n"
      "link\t/multi\t/Docs/" + long_name + "1\n"
      "link\t/multi\t/Docs/Sub/" + long_name + "2\n"
      "link\t/multi\t/" + long_name + "3\n"
      "file\t/dos target long name.txt\t1\n"
      "dosname\t/dos target long name.txt\tDOSTAR~1.TXT\n"
      "delete\t/gone.txt\n"
      "delete\t/gone-dir\n";
  std::map<std::string, uint64_t> numbers;
  ASSERT_EQ(testing::populate_ntfs_image(image, script, &numbers), "");
  // The fixture must really hold what the cases are about.
  ASSERT_NE(testing::ntfsinfo_record(image, numbers["/multi"]).find("$ATTRIBUTE_LIST"), std::string::npos)
      << "the many-link file should need extension records";

  ScanProgress progress;
  Result<ScanMap> scan = this->scan(image, progress);
  ASSERT_TRUE(scan.ok()) << scan.error();
  std::vector<ListedEntry> listing = testing::list_ntfs_image(image);
  expect_matches_listing(*scan, listing, "default geometry");

  // A path missing from numbers would yield 0 through operator[]. That is the record of $MFT,
  // which the scan does hold, so the check would fail instead of passing by accident.
  EXPECT_FALSE(scan->count(numbers["/gone.txt"])) << "deleted file";
  EXPECT_FALSE(scan->count(numbers["/gone-dir"])) << "deleted folder";

  const ScanRecord& multi = scan->at(numbers["/multi"]);
  EXPECT_EQ(multi.size, 70000u) << "data of a file with extension records";
  const ScanRecord& dos = scan->at(numbers["/dos target long name.txt"]);
  EXPECT_EQ(dos.name, "dos target long name.txt") << "the Win32 name wins over the DOS name";

  EXPECT_EQ(scan->at(numbers["/Docs/small.txt"]).mtime_ms, 1000);
  EXPECT_EQ(scan->at(numbers["/Docs/big.bin"]).mtime_ms, -1644473600000LL) << "a time before 1970";
  EXPECT_EQ(scan->at(numbers["/Ärger ünïcödé 日本語.txt"]).name, "Ärger ünïcödé 日本語.txt");

  // The expected value is taken from the ntfsinfo text: 15 is the length of "Allocated size:", and
  // stoull skips the blanks after it and stops behind the digits.
  std::string info = testing::ntfsinfo_record(image, numbers["/Docs/big.bin"]);
  size_t at = info.find("Allocated size:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(scan->at(numbers["/Docs/big.bin"]).alloc_size, std::stoull(info.substr(at + 15)));
  // Resident data lives in the record and has no clusters, so the allocated size equals the data
  // size of 10 and is not rounded up to a cluster.
  EXPECT_EQ(scan->at(numbers["/Docs/small.txt"]).alloc_size, 10u) << "resident data";

  EXPECT_EQ(progress.pct.load(), 100);
  // The counter may exceed the result, because it also counts working entries, such as the root,
  // that are dropped before the map is returned.
  EXPECT_GE(progress.entries.load(), scan->size());
  EXPECT_EQ(progress.phase.load(), 0) << "the reader never touches the phase";
}

struct Geometry {
  const char* name;
  std::vector<std::string> mkntfs_options;
  int mib;
};

TEST_F(MftImageTest, GeometriesOfMkntfs) {
  const Geometry cases[] = {
      {"512-byte sectors, 4 KiB clusters", {}, 8},
      {"4096-byte sectors (one fix-up block per record)", {"-s", "4096"}, 16},
      {"512-byte clusters, records span two clusters", {"-c", "512"}, 8},
      {"64 KiB clusters", {"-c", "65536"}, 64},
  };
  // The sizes run from 0 to 39 * 997 = 38883 bytes, so each geometry meets empty files as well as
  // data too large to stay inside a record.
  std::string script;
  for (int d = 0; d < 3; ++d) {
    script += "dir\t/d" + std::to_string(d) + "\n";
    for (int f = 0; f < 40; ++f) {
      script += "file\t/d" + std::to_string(d) + "/file " + std::to_string(f) + ".dat\t" +
                std::to_string(f * 997) + "\n";
    }
  }
  for (const Geometry& g : cases) {
    std::string image = dir_.file("geo.img");
    ASSERT_EQ(testing::make_ntfs_image(image, g.mib, g.mkntfs_options), "") << g.name;
    ASSERT_EQ(testing::populate_ntfs_image(image, script), "") << g.name;
    ScanProgress progress;
    Result<ScanMap> scan = this->scan(image, progress);
    ASSERT_TRUE(scan.ok()) << g.name << ": " << scan.error();
    expect_matches_listing(*scan, testing::list_ntfs_image(image), g.name);
  }
}

TEST_F(MftImageTest, OtherFileSystemIsRefusedBeforeAnyMftRead) {
  std::string mkfs = testing::find_tool("mkfs.ext4");
  // A machine without mkfs.ext4 skips the test instead of failing it.
  if (mkfs.empty()) GTEST_SKIP() << "mkfs.ext4 not installed";
  std::string image = dir_.file("ext4.img");
  // The file is created at its full 8 MiB first, since mkfs.ext4 takes the size of the file system
  // from it. Ext4 keeps its superblock at byte 1024, so the start of the image has no NTFS
  // signature.
  testing::write_file_bytes(image, std::string(8 << 20, '\0'));
  ASSERT_EQ(testing::run_command({mkfs, "-q", "-F", image}).status, 0);
  ScanProgress progress;
  Result<ScanMap> scan = this->scan(image, progress);
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error(), "volume boot sector is not NTFS");
  EXPECT_EQ(progress.pct.load(), PROGRESS_PCT_UNKNOWN);
}

}  // namespace
}  // namespace vorlisk
