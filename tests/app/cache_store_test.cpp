// Index cache files: the file name, the exact bytes of a small file, the round
// trip, every refusal of the loader, the extension rule and failed saves.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>

#include <sys/stat.h>

#include <functional>

#include "platform/file_access.h"
#include "support/app_fixture.h"
#include "support/child_process.h"
#include "app/cache_store.h"
#include "app/registry.h"
#include "app/runtime.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;
using testing::capture_stderr;
using testing::make_index;
using testing::TempDataDir;

// Writes the low `width` bytes of `v`, lowest byte first: le(1000, 8) is e8 03 and six zero bytes.
// `width` must be at most 8, since a shift by 64 is undefined. Built apart from the encoder, so
// that a mistake there cannot hide in the expected bytes.
std::string le(uint64_t v, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
// An eight-byte length, then the bytes without a terminator: text("C:") takes 10 bytes.
std::string text(std::string_view t) { return le(t.size(), 8) + std::string(t); }

// The file of root C:, method MFT, journal (7, cursor 1000), one record a.txt,
// written out field by field from the format table.
std::string expected_small_file() {
  // Version 5 (4 bytes), root (10) and method (11) end at offset 25, where the journal tag stands.
  std::string b = le(5, 4) + text("C:") + text("MFT");
  // Tag 1 means that a position follows: 1 + 8 + 8 bytes, which puts the record count at offset
  // 42.
  b += '\x01' + le(7, 8) + le(1000, 8);
  b += le(1, 8);
  // Two eight-byte numbers, the name, one flags byte and three more eight-byte numbers: 54 bytes,
  // from offset 50 to 104. small_index() names no values for the last three, so they must match
  // what make_index fills in.
  b += le(0x1234, 8) + le(5, 8) + text("a.txt") + '\x00' + le(10, 8) + le(16, 8) + le(1000, 8);
  b += "ROOT" + le(0, 8);  // the location's own folder's bytes: none told here
  return b;
}

// The index whose saved form is expected_small_file(); the two must be changed together. The
// position (500) and the cursor (1000) differ so that a save which stored the wrong one would fail
// the byte comparison.
VolumeIndex small_index() {
  VolumeIndex index = make_index("C:", {{0x1234, ROOT_FRN, "a.txt"}}, METHOD_MFT);
  index.journal = JournalPosition{7, 500};  // the position read before the scan...
  index.usn_cursor = 1000;                  // ...and the live cursor, which is stored
  return index;
}

// A file that cannot be opened reads as an empty string, so a missing cache shows up as a failed
// comparison and not as an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent folder itself, because tests plant files before any save has made the cache
// folder.
void write_file(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(CacheFileTest, NameIsSipHashOfLowerCasedRoot) {
  // Pinned because the name ties a root to its file: with another name, the next save would no
  // longer replace the file written earlier for that root.
  EXPECT_EQ(index_cache_file_name("C:"), "ac1d94b3716caefb.idx");
  EXPECT_EQ(index_cache_file_name("c:"), "ac1d94b3716caefb.idx");
  // Folders of this machine that differ in case are two locations with two files.
  EXPECT_NE(index_cache_file_name("/srv/Data"), index_cache_file_name("/srv/data"));
  TempDataDir data;
  EXPECT_EQ(*index_cache_path(data.data_dir(), "C:"), data.cache_dir() + "/ac1d94b3716caefb.idx");
}

TEST(CacheFileTest, SmallFileIsWrittenByteForByte) {
  TempDataDir data;
  ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), small_index()).ok());
  std::string bytes = read_file(*index_cache_path(data.data_dir(), "C:"));
  // 4 version + 10 root + 11 method + 17 journal + 8 count + 54 record + 12 for the closing ROOT
  // part = 116.
  EXPECT_EQ(bytes.size(), 116u);
  EXPECT_EQ(bytes.substr(42, 8), le(1, 8)) << "record count at offset 42";
  EXPECT_EQ(bytes, expected_small_file());
  // The temporary name is the cache name with another extension, and a finished save leaves
  // nothing under it.
  EXPECT_FALSE(fs::exists(data.cache_dir() + "/ac1d94b3716caefb.tmp"));
}

TEST(CacheFileTest, RoundTripKeepsRecordsJournalAndDropsTombstones) {
  TempDataDir data;
  VolumeIndex index = make_index("D:\\Data", {{100, ROOT_FRN, "docs", true},
                                              {101, 100, "keep.txt"},
                                              {102, 100, "gone.txt"}},
                                 METHOD_USN);
  // The record is marked and not erased, so the save itself has to leave it out.
  for (IndexRecord& r : index.records) {
    if (r.frn == 102) r.deleted = 1;
  }
  index.journal = JournalPosition{7, 1};
  index.usn_cursor = 1000;
  ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), index).ok());
  // The offset of the count for this root: version and root length (12), the root's 7 bytes, the
  // method's length (8) and text (3), the journal (17), so 47. The count must be 2, the records
  // really written, since a count above that makes the loader refuse the file.
  EXPECT_EQ(read_file(*index_cache_path(data.data_dir(), "D:\\Data")).substr(12 + 7 + 8 + 3 + 17, 8), le(2, 8));

  std::vector<VolumeIndex> loaded = load_index_caches(real_platform()->files(), *real_clock(), data.data_dir());
  ASSERT_EQ(loaded.size(), 1u);
  const VolumeIndex& back = loaded[0];
  EXPECT_EQ(back.root, "D:\\Data");
  EXPECT_EQ(back.method, "USN");
  EXPECT_TRUE(back.restored);
  ASSERT_TRUE(back.journal.has_value());
  // The stored cursor comes back in both places: 1000 replaces the position 1 that the index had
  // when it was saved.
  EXPECT_EQ(*back.journal, (JournalPosition{7, 1000}));
  EXPECT_EQ(back.usn_cursor, 1000u);
  EXPECT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.files, 1u);
  EXPECT_EQ(back.dirs, 1u);
  // Follows the parent numbers from 101 to 100 to the root, so it also proves that the links
  // between records survived.
  EXPECT_EQ(record_path(back, 101), "D:\\Data\\docs\\keep.txt");
  EXPECT_EQ(back.find(102), nullptr);
}

// A restored index knows when its content was read from the disk, however long
// ago it was saved, so its card can tell its age.
TEST(CacheFileTest, ARestoredIndexKeepsTheTimeItWasRead) {
  TempDataDir data;
  VolumeIndex index = make_index("/srv/photos", {{100, ROOT_FRN, "a.jpg"}}, METHOD_WALK);
  index.read_at_ms = 1'767'225'600'123;  // 2026-01-01 00:00:00.123 UTC
  ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), index).ok());
  ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), index).ok()) << "a later save keeps it too";
  std::vector<VolumeIndex> loaded = load_index_caches(real_platform()->files(), *real_clock(), data.data_dir());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].read_at_ms, index.read_at_ms);
  // The elapsed time is copied from the loaded index because the test cannot know it beforehand.
  // The other values are fixed, and scanned_ms has to be the stored read time, not the time of the
  // save or the load.
  EXPECT_EQ(scan_stats_json(scan_stats_of(3, loaded[0], false)),
            "{\"vol\":3,\"root\":\"/srv/photos\",\"files\":1,\"dirs\":0,\"total_bytes\":16,\"elapsed_ms\":" +
                std::to_string(static_cast<uint64_t>(loaded[0].elapsed_ms)) +
                ",\"method\":\"WALK\",\"live\":false,\"live_mode\":\"off\",\"live_reason\":\"\","
                "\"live_period_s\":0,\"restored\":true,\"scanned_ms\":1767225600123}");
}

// A folder the scan could not list comes back with its mark; its flags byte
// holds both bits.
TEST(CacheFileTest, TheUnreadableMarkComesBack) {
  TempDataDir data;
  ScanMap scan;
  scan.emplace(100, ScanRecord{ROOT_FRN, "locked", true, 0, 0, 1, /*inode=*/0, /*extra_link=*/false, /*unreadable=*/true});
  scan.emplace(101, ScanRecord{ROOT_FRN, "open", true, 0, 0, 1});
  VolumeIndex index = build_volume_index("/srv/data", std::move(scan), Stopwatch(*real_clock()), METHOD_WALK);
  ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), index).ok());
  const std::string bytes = read_file(*index_cache_path(data.data_dir(), "/srv/data"));
  // The length in front of the name anchors the search to the record, so the next byte is its
  // flags: 5 is 1 for a folder plus 4 for unreadable. The readable folder below has just the 1.
  EXPECT_NE(bytes.find(text("locked") + '\x05'), std::string::npos);
  EXPECT_NE(bytes.find(text("open") + '\x01'), std::string::npos);
  std::vector<VolumeIndex> loaded = load_index_caches(real_platform()->files(), *real_clock(), data.data_dir());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded[0].find(100)->unreadable);
  EXPECT_FALSE(loaded[0].find(101)->unreadable);
}

TEST(CacheFileTest, StoredMethodBecomesLabelAndMissingJournalStaysMissing) {
  // MFT and USN come back as they are; the other labels here, even the unknown "xyz", fall back to
  // WALK and do not cause a refusal.
  const std::pair<const char*, const char*> cases[] = {
      {"MFT", "MFT"}, {"USN", "USN"}, {"SVC", "WALK"}, {"WALK", "WALK"}, {"xyz", "WALK"}};
  for (auto [stored, label] : cases) {
    TempDataDir data;
    VolumeIndex index = make_index("E:", {{100, ROOT_FRN, "x"}}, stored);
    ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), index).ok());
    std::vector<VolumeIndex> loaded = load_index_caches(real_platform()->files(), *real_clock(), data.data_dir());
    ASSERT_EQ(loaded.size(), 1u) << stored;
    EXPECT_EQ(loaded[0].method, label) << stored;
    // No position was set before the save, so the file says that there is none, and the cursor
    // comes back as 0.
    EXPECT_FALSE(loaded[0].journal.has_value()) << stored;
    EXPECT_EQ(loaded[0].usn_cursor, 0u) << stored;
  }
}

TEST(CacheFileTest, MalformedFilesAreRefusedWithTheLineAndRemoved) {
  const std::string good = expected_small_file();
  // Overwrites bytes in place and keeps the length, so each damaged file differs from the good one
  // in one field and the later offsets still hold.
  auto with = [&](size_t at, std::string_view bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  // Where the name's bytes begin: 42, the count (8), two numbers (16) and the name's length (8)
  // give 74. "a.txt" has 5 bytes, so the flags byte is at 79.
  const size_t name_at = 42 + 8 + 16 + 8;
  const std::pair<const char*, std::string> cases[] = {
      {"3 bytes", good.substr(0, 3)},
      {"version 3", with(0, le(3, 4))},
      {"no records", good.substr(0, 42) + le(0, 8)},
      {"flags byte with an unknown bit", with(name_at + 5, "\x08")},
      {"journal tag 2", with(25, "\x02")},
      {"truncated record", good.substr(0, good.size() - 12 - 1)},  // its last byte gone, nothing after it
      {"root length past the end", with(4, le(0xFFFF'FFFF'FFFFull, 8))},
      {"huge record count", with(42, le(0x0FFF'FFFF'FFFF'FFFFull, 8))},
      {"count one more than stored", with(42, le(2, 8))},
      {"invalid UTF-8 name", with(name_at, "\xff")},
      {"empty file", ""},
  };
  // For the truncated record the 12 closing bytes are cut as well (116 - 13 = 103), since they
  // could otherwise stand in for the missing byte. With the count raised to 2, those 12 bytes are
  // all that is left for a second record, which is too little.
  for (const auto& [what, bytes] : cases) {
    TempDataDir data;
    std::string path = *index_cache_path(data.data_dir(), "C:");
    write_file(path, bytes);
    std::vector<VolumeIndex> loaded;
    std::string err = capture_stderr([&] { loaded = load_index_caches(real_platform()->files(), *real_clock(), data.data_dir()); });
    EXPECT_TRUE(loaded.empty()) << what;
    // Whatever the damage, the user sees the same line; the decoder's own reason does not appear
    // in it.
    EXPECT_EQ(err, "index cache from an older Vorlisk version — will rescan: " + path + "\n") << what;
    // Removed, so the next load does not meet the same file and print the line again.
    EXPECT_FALSE(fs::exists(path)) << what;
  }
}

// A cache file that is no regular file is refused like a damaged one, at once,
// and left where it is (only regular files are ever removed); the loads run in a child process with a bound, since before this rule a FIFO
// blocked the loader for ever and /dev/zero grew it without end.
TEST(CacheFileTest, FilesThatAreNoRegularFilesAreRefusedAtOnce) {
  // What the line says each is (never a cache of an older version).
  const std::map<std::string, std::string> said = {{"a FIFO", "a FIFO"}, {"a link to /dev/zero", "a device"}};
  for (const testing::NotARegularFile& c : testing::not_regular_files()) {
    // at() throws for a name without an entry, so a kind added to the shared list cannot pass here
    // without its expected wording.
    const std::string kind = said.at(c.name);
    TempDataDir data;
    fs::create_directories(data.cache_dir());
    const std::string path = *index_cache_path(data.data_dir(), "C:");
    c.make(path);
    // The child's answer names the check that failed: 1 something was loaded, 2 the line differs,
    // 3 the entry was removed; 0 means that all held.
    int outcome = testing::run_in_child([&] {
      std::vector<VolumeIndex> loaded;
      std::string err = capture_stderr([&] { loaded = load_index_caches(real_platform()->files(), *real_clock(), data.data_dir()); });
      if (!loaded.empty()) return 1;
      if (err != "index cache " + path + " is " + kind + ", not a file: it is not read and stays (remove it); "
                 "the drive will be scanned\n")
        return 2;
      // symlink_status looks at the link itself; a plain exists() would follow it and answer for
      // /dev/zero.
      return fs::exists(fs::symlink_status(path)) ? 0 : 3;
    });
    EXPECT_EQ(outcome, 0) << c.name << (outcome == testing::CHILD_TIMED_OUT ? ": the load hung" : "");
  }
}

TEST(CacheFileTest, LoadingRemovesStaleTemporaryFilesOnly) {
  TempDataDir data;
  ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), small_index()).ok());
  const std::string stale = data.cache_dir() + "/0123456789abcdef.tmp";
  const std::string fresh = data.cache_dir() + "/fedcba9876543210.tmp";
  write_file(stale, "cut short by a crash");
  write_file(fresh, "a save writing now");
  // Both files have the temporary extension and differ in age: one is set back two minutes, the
  // other was written just now. The loader must go by that age.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  std::vector<VolumeIndex> loaded = load_index_caches(real_platform()->files(), *real_clock(), data.data_dir());
  EXPECT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh)) << "a save of another process may be writing it";
}

TEST(CacheFileTest, DecoderRefusesWithoutLoading) {
  // The decoder alone answers a reason; the loader turns every reason into its line.
  Result<DecodedCache> r = decode_index_cache(expected_small_file().substr(0, 42) + le(0, 8));
  ASSERT_FALSE(r.ok());
  // Four bytes hold the version and nothing else, yet the reason names the version and not a short
  // file, so the version is judged before the rest is read.
  Result<DecodedCache> v = decode_index_cache(le(3, 4));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "format version 3, expected 5");
}

TEST(CacheFileTest, ExtraBytesAfterTheLastRecordAreIgnored) {
  TempDataDir data;
  // The junk starts at offset 116, behind the closing ROOT part, where the decoder has already
  // read all it needs.
  write_file(*index_cache_path(data.data_dir(), "C:"), expected_small_file() + "trailing junk");
  std::vector<VolumeIndex> loaded = load_index_caches(real_platform()->files(), *real_clock(), data.data_dir());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].root, "C:");
  EXPECT_EQ(loaded[0].usn_cursor, 1000u);
}

TEST(CacheFileTest, OnlyIdxExtensionCountsAndRootComesFromInside) {
  // The extension is what follows the last dot, compared with its case. ".idx" is a name without
  // an extension, and "x.idx.tmp" ends in .tmp, so a half-written save is not taken for a cache.
  const std::pair<const char*, bool> names[] = {
      {"x.IDX", false}, {".idx", false}, {"x.idx.tmp", false}, {"idx", false},
      {"a.b.idx", true}, {"copied-under-another-name.idx", true}};
  for (auto [name, counts] : names) {
    TempDataDir data;
    std::string path = data.cache_dir() + "/" + name;
    write_file(path, expected_small_file());
    // Must agree with the loader below, or the program would announce caches that then do not
    // load.
    EXPECT_EQ(has_caches(real_platform()->files(), data.data_dir()), counts) << name;
    std::vector<VolumeIndex> loaded = load_index_caches(real_platform()->files(), *real_clock(), data.data_dir());
    ASSERT_EQ(loaded.size(), counts ? 1u : 0u) << name;
    if (counts) {
      EXPECT_EQ(loaded[0].root, "C:") << name;
    }
    // A name that does not count is left alone although its content is valid: the loader removes
    // damaged caches, not files that it does not regard as caches.
    EXPECT_TRUE(fs::exists(path)) << name;
  }
  EXPECT_FALSE(has_cache_extension(".."));
  TempDataDir empty;
  EXPECT_FALSE(has_caches(real_platform()->files(), empty.data_dir()));
  EXPECT_EQ(cmd_has_caches(real_platform()->files(), empty.data_dir()), "false");
}

TEST(CacheFileTest, WithoutDataFolderNothingIsSavedOrLoaded) {
  const std::optional<std::string> none;
  // Without a data folder just the save reports an error; the calls below answer empty or false,
  // or do nothing.
  Status saved = save_index_cache(real_platform()->files(), none, small_index());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "no app-data directory");
  EXPECT_FALSE(index_cache_path(none, "C:").has_value());
  EXPECT_TRUE(load_index_caches(real_platform()->files(), *real_clock(), none).empty());
  EXPECT_FALSE(has_caches(real_platform()->files(), none));
  delete_index_cache(real_platform()->files(), none, "C:");  // nothing to do, nothing reported
}

TEST(CacheFileTest, FailedSaveLeavesThePreviousCacheIntact) {
  TempDataDir data;
  ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), small_index()).ok());
  const std::string path = *index_cache_path(data.data_dir(), "C:");
  const std::string before = read_file(path);

  // The temporary file cannot be written: a folder stands in its place.
  const std::string temp = data.cache_dir() + "/ac1d94b3716caefb.tmp";
  // The folder is given content so that it cannot be cleared away by a plain remove, which takes
  // empty folders.
  fs::create_directories(temp + "/blocker");
  // Holds another record than the first save, so a cache overwritten by mistake would differ from
  // `before`.
  VolumeIndex changed = make_index("C:", {{1, ROOT_FRN, "other.txt"}}, METHOD_MFT);
  Status s = save_index_cache(real_platform()->files(), data.data_dir(), changed);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "refusing to replace " + temp + ": it is a folder, not a regular file");
  EXPECT_EQ(read_file(path), before);
  fs::remove_all(temp);

  // The rename fails: the cache name is taken by a non-empty folder.
  const std::string other = *index_cache_path(data.data_dir(), "D:");
  // Here the temporary name is free and the final one is taken, so the save has to fail at a later
  // step than above.
  fs::create_directories(other + "/blocker");
  Status r = save_index_cache(real_platform()->files(), data.data_dir(), make_index("D:"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_directory(other));
}

TEST(CacheFileTest, ACacheNameThatIsNoRegularFileIsNeitherReplacedNorRemoved) {
  TempDataDir data;
  ASSERT_TRUE(save_index_cache(real_platform()->files(), data.data_dir(), small_index()).ok());
  const std::string path = *index_cache_path(data.data_dir(), "C:");
  // The first save was needed to create the cache folder; its file now makes room for the link.
  fs::remove(path);
  fs::create_symlink("/dev/null", path);
  Status s = save_index_cache(real_platform()->files(), data.data_dir(), small_index());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "refusing to replace " + path + ": it is a symbolic link, not a regular file");
  delete_index_cache(real_platform()->files(), data.data_dir(), "C:");
  EXPECT_TRUE(fs::is_symlink(path)) << "the link stays";
  // Follows the link to its target: neither the save nor the delete may act on the file behind it.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(CacheFileTest, FolderThatCannotBeCreatedFailsTheSave) {
  TempDataDir data;
  // A plain file takes the name of the cache folder, so creating that folder must fail.
  write_file(data.data_dir() + "/indexes", "a file where the folder belongs");
  Status s = save_index_cache(real_platform()->files(), data.data_dir(), small_index());
  ASSERT_FALSE(s.ok());
  // Checks that a system error number is reported, but not which one, nor the text around it.
  EXPECT_NE(s.error().find("(os error "), std::string::npos) << s.error();
}

TEST(CacheFileTest, SaveThreadSavesRegisteredLocationOrNothing) {
  TempDataDir data;
  AppHandle app = testing::make_app(nullptr, nullptr, false, nullptr, data.data_dir());
  VolumeId vol = register_volume(app.state(), small_index()).vol;
  std::string err = capture_stderr([&] {
    // An ASSERT that fails here leaves just the lambda; the test goes on to the comparisons below.
    ASSERT_TRUE(spawn_cache_save(app, vol).ok());
    ASSERT_TRUE(spawn_cache_save(app, 42).ok());  // gone: no file, no line
    // Waits inside the capture, since a save thread that ended later would write its line after
    // the capture had stopped.
    app.wait_background_threads();
  });
  EXPECT_EQ(err, "[C:] index cached to disk\n");
  EXPECT_EQ(read_file(*index_cache_path(data.data_dir(), "C:")), expected_small_file());

  AppHandle without_folder = testing::make_app();
  vol = register_volume(without_folder.state(), small_index()).vol;
  // Called directly on this thread, so there is nothing to wait for. It returns no status to check
  // here; the failure shows as a line.
  err = capture_stderr([&] { save_volume_cache(without_folder, vol); });
  EXPECT_EQ(err, "[C:] cache save failed: no app-data directory\n");
}

TEST(CacheFileTest, JournalPositionEncoding) {
  std::string present = encode_exact([](auto& s) { encode_journal_position(s, JournalPosition{7, 1000}); });
  EXPECT_EQ(present, "\x01" + le(7, 8) + le(1000, 8));
  std::string absent = encode_exact([](auto& s) { encode_journal_position(s, std::nullopt); });
  // Built with a count, because a string made from the literal "\0" would be empty.
  EXPECT_EQ(absent, std::string(1, '\0'));
  // A full position has 17 bytes, so 16 leave the cursor one byte short; tag 2 is neither present
  // (1) nor absent (0).
  const std::pair<std::string, bool> cases[] = {
      {present, true}, {absent, true}, {std::string("\x02"), false}, {present.substr(0, 16), false}};
  for (const auto& [bytes, ok] : cases) {
    Decoder d(bytes);
    (void)decode_journal_position(d);
    // The decoder keeps the failure in its own state, so the returned value can be dropped and
    // ok() asked afterwards.
    EXPECT_EQ(d.ok(), ok) << bytes.size();
  }
}

}  // namespace
}  // namespace vorlisk
