// The $MFT reader on hand-made volumes and records: fix-ups, data runs, the
// boot-sector and record-0 refusals, read failures, and the record rules that a
// formatter never exercises (damaged and unused records, extension records,
// DOS names, split records, fragmented $MFT).
#include <gtest/gtest.h>

#include <cstring>

#include "mft/mft_reader.h"
#include "support/synthetic_ntfs.h"
#include "text/text.h"

namespace vorlisk {
namespace {

using testing::NS_DOS;
using testing::NS_POSIX;
using testing::NS_WIN32;
using testing::RecordBytes;
using testing::ref;
using testing::RunSpec;
using testing::SyntheticGeometry;
using testing::SyntheticVolume;

// 9466848000000000 ticks after 1970, which at 10000 ticks per millisecond is MS_2000.
constexpr uint64_t FT_2000 = 125911584000000000ULL;  // 2000-01-01 00:00 UTC
constexpr int64_t MS_2000 = 946684800000LL;

// Scans an image held in memory, with no change journal behind it. Callers that don't look at
// progress may leave the pointer null, and a local object then receives the updates.
Result<ScanMap> scan_image(std::string image, ScanProgress* progress = nullptr) {
  VolumeHandle volume{make_memory_volume(std::move(image)), make_absent_journal()};
  ScanProgress local;
  return read_mft(volume, progress ? *progress : local);
}

// With size 0 the record gets no data attribute whatever, rather than an empty one. The reader
// must report such a file with size 0.
std::vector<uint8_t> plain_file(uint64_t parent, const std::u16string& name, uint32_t size = 0) {
  RecordBytes r;
  r.std_info(FT_2000).file_name(ref(parent), name, NS_WIN32);
  if (size) r.resident_data(size);
  return r.bytes();
}

// ---- fix-ups -------------------------------------------------------------

TEST(MftFixups, CheckAndRestore) {
  // The stride is the distance between protected block ends, which is the sector size. A valid
  // count is one more than the number of blocks, as the array begins with the sequence number
  // itself: a 1024-byte record with a 512-byte stride needs 3.
  struct Case {
    const char* name;
    uint32_t size;
    uint16_t stride;
    std::optional<uint16_t> count;
    size_t length;  // bytes handed to apply_fixups
    int corrupt_block;  // 0: none, else the block whose end loses the sequence number
    bool expected;
  };
  // Counts 0 and 1 leave no entry for a block, and 500 two-byte entries would need 1000 bytes on
  // top of the array's offset. Seven bytes cannot hold the offset and count fields, which end at
  // byte 8.
  const Case cases[] = {
      {"two blocks of 512", 1024, 512, std::nullopt, 1024, 0, true},
      {"4096-byte record, 4096-byte sectors: one block", 4096, 4096, std::nullopt, 4096, 0, true},
      {"count 0", 1024, 512, 0, 1024, 0, false},
      {"count 1", 1024, 512, 1, 1024, 0, false},
      {"array runs past the record", 1024, 512, 500, 1024, 0, false},
      {"second block mismatch", 1024, 512, std::nullopt, 1024, 2, false},
      {"blocks past the length are left alone", 1024, 512, std::nullopt, 600, 2, true},
      {"shorter than 8 bytes", 1024, 512, std::nullopt, 7, 0, false},
  };
  for (const Case& c : cases) {
    RecordBytes builder(c.size);
    builder.file_name(ref(5), u"name-reaching-into-block-two", NS_WIN32);
    if (c.count) builder.update_sequence_count(*c.count);
    std::vector<uint8_t> clean = RecordBytes(c.size).file_name(ref(5), u"name-reaching-into-block-two", NS_WIN32)
                                     .bytes(c.stride);
    std::vector<uint8_t> rec = builder.bytes(c.stride);
    // Flips the last byte of the chosen block, so for block 2 and stride 512 that is byte 1023.
    // With a length of 600 this block is not complete, and the damage must go unnoticed.
    if (c.corrupt_block) rec[c.corrupt_block * c.stride - 1] ^= 0xFF;
    EXPECT_EQ(apply_fixups(rec.data(), c.length, c.stride), c.expected) << c.name;
    // Shorter lengths are left out because blocks beyond them are not restored.
    if (c.expected && c.length == c.size) {
      // Every block end holds its true bytes again (the array itself stays).
      for (size_t k = 1; k * c.stride <= c.size; ++k) {
        // The attributes end well before the first block end, so the true byte there is zero. A
        // nonzero value would mean the sequence number had been left in place.
        EXPECT_EQ(rec[k * c.stride - 2], 0) << c.name << " block " << k;
      }
    }
  }
  // Length 0 must be refused before the pointer is read.
  EXPECT_FALSE(apply_fixups(nullptr, 0, 512));
}

// ---- data runs -----------------------------------------------------------

TEST(MftDataRuns, Decoding) {
  // In a run's header byte the low half gives the number of length bytes and the high half the
  // number of offset bytes. The offset is signed and relative to the previous start. A DataRun
  // lists the start first and the count second, the reverse of the order on disk.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<DataRun> expected;
  };
  // In the sparse case 0x01 0x08 has no offset, so the next run starts at 0x10 + 5 = 0x15. In the
  // negative case 0xF0 is -16, so 0x40 becomes 0x30. In the case below zero, 0xE0 is -32 and takes
  // 0x10 to -16; that run is dropped, but the next offset still counts from there: -16 + 0x30 =
  // 0x20.
  const Case cases[] = {
      {"one run", {0x11, 0x30, 0x20, 0x00}, {{0x20, 0x30}}},
      {"sparse run skipped, next start unshifted",
       {0x11, 0x04, 0x10, 0x01, 0x08, 0x11, 0x02, 0x05, 0x00},
       {{0x10, 4}, {0x15, 2}}},
      {"negative offset", {0x11, 0x02, 0x40, 0x11, 0x03, 0xF0, 0x00}, {{0x40, 2}, {0x30, 3}}},
      {"start below zero not recorded, still moves the start",
       {0x11, 0x02, 0x10, 0x11, 0x03, 0xE0, 0x11, 0x01, 0x30, 0x00},
       {{0x10, 2}, {0x20, 1}}},
      {"count 0 not recorded", {0x11, 0x00, 0x10, 0x11, 0x01, 0x01, 0x00}, {{0x11, 1}}},
      {"eight offset bytes", {0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
       {{uint64_t{1} << 32, 1}}},
      {"header above 0x8F stops", {0x11, 0x01, 0x10, 0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00}, {{0x10, 1}}},
      {"no length bytes stops", {0x11, 0x01, 0x10, 0x10, 0x05, 0x00}, {{0x10, 1}}},
      {"run not fitting stops", {0x11, 0x01, 0x10, 0x44, 0x01, 0x02}, {{0x10, 1}}},
      {"start leaving the signed range stops",
       {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x11, 0x01, 0x7F, 0x00},
       {{0x7FFFFFFFFFFFFFFFULL, 1}}},
  };
  for (const Case& c : cases) {
    // Malformed input is not reported as an error: decoding stops there and the runs found before
    // it are kept.
    EXPECT_EQ(decode_data_runs(c.bytes, 0), c.expected) << c.name;
  }
}

// ---- refusals ------------------------------------------------------------

TEST(MftRefusals, BootSectorAndRecordZero) {
  // The setup hook changes the volume description before the image is built, so the builder still
  // produces consistent fix-ups. The patch hook damages finished bytes, for faults the builder
  // would not write itself.
  struct Case {
    const char* name;
    std::function<void(SyntheticVolume&)> setup;
    std::function<void(std::string&)> patch;
    std::string error;
  };
  auto none = [](std::string&) {};
  auto keep = [](SyntheticVolume&) {};
  // The patches hit fixed boot-sector fields: the name at byte 3, bytes per sector at 11 and 12,
  // clusters per record at 64. A positive byte 64 counts clusters, so 17 * 4096 = 69632. A
  // negative one is a power of two in bytes: 0xEF is -17, giving 131072, and 0xFB is -5, giving
  // 32. Record 0 lies at cluster 4, byte 16384, and its byte 511 closes the first fix-up block.
  const std::vector<Case> cases = {
      {"FAT32 boot sector", keep, [](std::string& img) { std::memcpy(&img[3], "MSWIN4.1", 8); },
       "volume boot sector is not NTFS"},
      {"bytes per sector 0", [](SyntheticVolume& v) { v.geometry.bytes_per_sector = 0; }, none,
       "invalid bytes-per-sector in boot sector"},
      {"bytes per sector 520", keep, [](std::string& img) { img[11] = 0x08; img[12] = 0x02; },
       "invalid bytes-per-sector in boot sector"},
      {"clusters per record 0", keep, [](std::string& img) { img[64] = 0; }, "implausible MFT record size 0"},
      {"clusters per record 17 of 4 KiB", keep, [](std::string& img) { img[64] = 17; },
       "implausible MFT record size 69632"},
      {"clusters per record -17", keep, [](std::string& img) { img[64] = static_cast<char>(0xEF); },
       "implausible MFT record size 131072"},
      {"record smaller than its header", keep, [](std::string& img) { img[64] = static_cast<char>(0xFB); },
       "implausible MFT record size 32"},
      {"record 0 fix-up mismatch", keep, [](std::string& img) { img[4 * 4096 + 511] ^= 0x55; },
       "corrupt $MFT record 0 (fixup mismatch)"},
      {"record 0 update sequence count 1",
       [](SyntheticVolume& v) {
         // A count with no entries is reported with the same text as a real mismatch.
         v.record0 = RecordBytes().update_sequence_count(1).file_name(ref(5), u"$MFT", NS_WIN32).bytes();
       },
       none, "corrupt $MFT record 0 (fixup mismatch)"},
      {"record 0 without signature", keep, [](std::string& img) { std::memcpy(&img[4 * 4096], "BAAD", 4); },
       "$MFT record 0 has no FILE signature"},
      {"record 0 without data",
       [](SyntheticVolume& v) { v.record0 = RecordBytes().file_name(ref(5), u"$MFT", NS_WIN32).bytes(); }, none,
       "could not locate $MFT data runs"},
      {"record 0 data size 0", [](SyntheticVolume& v) { v.data_size = 0; }, none,
       "could not locate $MFT data runs"},
      {"record 0 runs all sparse",
       [](SyntheticVolume& v) { v.run_list = testing::encode_runs({{8, 0, true}}); }, none,
       "could not locate $MFT data runs"},
      {"no named file",
       [](SyntheticVolume& v) {
         // Here the runs are valid and the read succeeds, yet neither record has a name. An empty
         // result must count as an error and not as an empty volume.
         v.record0 = RecordBytes().nonresident_data(8192, 2048, testing::encode_runs({{2, 4}})).bytes();
         v.records = {RecordBytes().std_info(FT_2000).bytes()};
       },
       none, "MFT scan produced no entries"},
      {"$MFT data past the end of the volume",
       [](SyntheticVolume& v) {
         // encode_runs takes the count first and then the distance from the previous start. The
         // second run therefore begins at cluster 4 + 1000 = 1004, byte 4112384, and its 16
         // clusters are the 65536 bytes in the message. The data size exceeds both runs together,
         // 80 clusters or 320 KiB, so the second one is requested in full.
         v.run_list = testing::encode_runs({{64, 4}, {16, 1000}});
         v.data_size = 400 * 1024;
       },
       none, "short read at 4112384: 0 of 65536 bytes"},
  };
  for (const Case& c : cases) {
    SyntheticVolume v;
    // One good file is present by default, so that a case fails for its own fault and not for lack
    // of entries.
    v.records = {plain_file(5, u"a.txt")};
    c.setup(v);
    std::string image = v.build();
    c.patch(image);
    ScanProgress progress;
    Result<ScanMap> scan = scan_image(image, &progress);
    ASSERT_FALSE(scan.ok()) << c.name;
    EXPECT_EQ(scan.error(), c.error) << c.name;
  }
}

// Passes reads on to an in-memory volume, except those that start exactly at one offset. A read
// that merely covers this offset still succeeds, so the cases must name the starts of the reader's
// own requests.
class FailingVolume final : public VolumeReader {
 public:
  FailingVolume(std::string image, uint64_t fail_at, ReadOutcome outcome)
      : inner_(make_memory_volume(std::move(image))), fail_at_(fail_at), outcome_(outcome) {}
  ReadOutcome read_at(uint64_t offset, void* buf, size_t n) override {
    // The buffer is left untouched, even when the outcome claims that some bytes were read.
    if (offset == fail_at_) return outcome_;
    return inner_->read_at(offset, buf, n);
  }

 private:
  std::unique_ptr<VolumeReader> inner_;
  uint64_t fail_at_;
  ReadOutcome outcome_;
};

TEST(MftRefusals, ReadFailuresEndTheScanWithTheirText) {
  SyntheticVolume v;
  // Each run holds 8 records of 1024 bytes. With $MFT itself there are 13, so records 8 to 12 lie
  // in the second run and the scan has to go there.
  v.layout = {{4, 2}, {40, 2}};
  for (int i = 0; i < 12; ++i) v.records.push_back(plain_file(5, u"f" + std::u16string(1, u'a' + i)));
  struct Case {
    const char* name;
    uint64_t at;
    ReadOutcome outcome;
    std::string error;
  };
  // The three outcomes lead to three texts: an error code with the last flag set is a failed seek,
  // one without it a failed read, and no code but too few bytes a short read. In the last case the
  // first run has already been read, and its records must not come back as a partial result.
  const Case cases[] = {
      {"boot sector", 0, {0, SYS_ERROR_READ_FAULT, false}, "read at 0 failed (Win32 error 30)"},
      {"record 0 seek", 16384, {0, SYS_ERROR_NEGATIVE_SEEK, true}, "seek to 16384 failed (Win32 error 131)"},
      {"second run, mid-pass", 40 * 4096, {100, 0, false}, "short read at 163840: 100 of 8192 bytes"},
  };
  for (const Case& c : cases) {
    // The journal is null here, so these scans must reach the failing read without using it.
    VolumeHandle volume{std::make_unique<FailingVolume>(v.build(), c.at, c.outcome), nullptr};
    ScanProgress progress;
    Result<ScanMap> scan = read_mft(volume, progress);
    ASSERT_FALSE(scan.ok()) << c.name;
    EXPECT_EQ(scan.error(), c.error) << c.name;
  }
}

TEST(MftRefusals, AbsurdClusterGeometryFailsAsASeek) {
  SyntheticVolume v;
  v.records = {plain_file(5, u"a.txt")};
  std::string image = v.build();
  // 0x81 is -127, taken as a power of two. The true byte offset does not fit in 64 bits, and the
  // expected message shows the largest 64-bit value. A wrapped product would be 0 and would read
  // the boot sector in place of record 0.
  image[13] = static_cast<char>(0x81);  // 2^127 sectors per cluster
  Result<ScanMap> scan = scan_image(image);
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error(), "seek to 18446744073709551615 failed (Win32 error 131)");
}

// ---- the record rules ----------------------------------------------------

TEST(MftRecordRules, WhatIsEmittedAndUnderWhichName) {
  SyntheticVolume v;
  auto& r = v.records;  // position = index + 1
  r.resize(24);
  // Each position starts as a record in use but without a name, which the scan must drop.
  // Positions not assigned below stay that way.
  for (auto& rec : r) rec = RecordBytes().std_info(FT_2000).bytes();  // in use, nameless
  auto damaged = plain_file(5, u"damaged.txt");
  // Byte 511 belongs to the sequence number at the end of the first block, so the fix-up check
  // fails. Unlike damage in record 0, this costs only the one record, and position 2 proves that
  // the pass goes on.
  damaged[511] ^= 1;
  r[1 - 1] = damaged;
  r[2 - 1] = plain_file(5, u"after-damaged.txt", 7);
  // Flag bit 0 means in use and bit 1 means folder, so 0 is a free record and 3 a folder in use.
  r[3 - 1] = RecordBytes().flags(0).std_info(FT_2000).file_name(ref(5), u"unused.txt", NS_WIN32).bytes();
  // The data size is kept as found, even for a folder: the expected size is 9, not 0.
  r[4 - 1] = RecordBytes().flags(3).std_info(FT_2000).file_name(ref(5), u"Folder", NS_WIN32).resident_data(9).bytes();
  // Position 5 is the number of the root folder, which is left out of the result.
  r[5 - 1] = RecordBytes().flags(3).std_info(FT_2000).file_name(ref(5), u".", NS_WIN32).bytes();
  // Extension record (position 6) ahead of its base (7).
  r[6 - 1] = RecordBytes().base(ref(7)).file_name(ref(4), u"extended.bin", NS_WIN32)
                 .nonresident_data(8192, 5000, testing::encode_runs({{2, 100}})).bytes();
  // Only the time comes from this record. Name, parent and sizes were already collected from
  // position 6 under number 7, so meeting the base later must not reset them.
  r[7 - 1] = RecordBytes().std_info(FT_2000).bytes();
  // A base record no longer in use whose extension record still is.
  r[8 - 1] = RecordBytes().flags(0).std_info(FT_2000).bytes();
  // The name is filed under number 8, but since that record is not in use, neither 8 nor 9 may
  // appear.
  r[9 - 1] = RecordBytes().base(ref(8)).file_name(ref(5), u"stale.txt", NS_WIN32).bytes();
  // With no better name in the record, the DOS name is used.
  r[10 - 1] = RecordBytes().std_info(FT_2000).file_name(ref(5), u"DOSONLY.TXT", NS_DOS).bytes();
  // The DOS name comes first and must be replaced together with its parent: the result is folder
  // 4, not 5.
  r[11 - 1] = RecordBytes().std_info(FT_2000).file_name(ref(5), u"LONGNA~1.TXT", NS_DOS)
                  .file_name(ref(4), u"long name.txt", NS_WIN32).bytes();
  // Two names of equal rank: the first one stays, along with its parent 4.
  r[12 - 1] = RecordBytes().std_info(FT_2000).file_name(ref(4), u"first link", NS_POSIX)
                  .file_name(ref(5), u"second link", NS_POSIX).bytes();
  // Having data is not enough; without a name the record is dropped.
  r[13 - 1] = RecordBytes().std_info(FT_2000).resident_data(5).bytes();  // no name
  // A stored time of 0 must come out as 0 and not as the year 1601, which would be -11644473600000
  // ms.
  r[14 - 1] = RecordBytes().std_info(0).file_name(ref(5), u"no time", NS_WIN32).bytes();
  // Named stream ignored; of a split data attribute only the extent at VCN 0 counts.
  r[15 - 1] = RecordBytes().std_info(FT_2000).file_name(ref(5), u"streams", NS_WIN32)
                  .resident_data(100, u"Zone.Identifier")
                  .nonresident_data(4096, 3000, testing::encode_runs({{1, 200}}))
                  .nonresident_data(4096, 3000, testing::encode_runs({{1, 300}}), 1).bytes();
  // A lone surrogate has no valid UTF-8 form. It becomes U+FFFD, the bytes EF BF BD in the
  // expected name, and the rest of the name survives.
  r[16 - 1] = RecordBytes().std_info(FT_2000).file_name(ref(5), std::u16string(u"bad\xD800surrogate"), NS_WIN32)
                  .bytes();
  // An attribute shorter than a header ends the walk: the name after it is not read.
  r[17 - 1] = RecordBytes().std_info(FT_2000).raw({0x40, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
                  .file_name(ref(5), u"hidden.txt", NS_WIN32).bytes();
  // A name running past its attribute is not taken.
  {
    std::vector<uint8_t> rec = RecordBytes().std_info(FT_2000).file_name(ref(5), u"cut", NS_WIN32).bytes();
    // The header takes 56 bytes and the standard information 72, made up of a 24-byte attribute
    // header and a 48-byte value.
    size_t name_attr = 56 + 72;  // after the standard information
    // The name's length in characters is at byte 64 of the value, which follows the 24-byte
    // attribute header. 200 characters need 400 bytes, far more than the attribute has. The
    // patched byte is 56 + 72 + 24 + 64 = 216, clear of the block ends, so the fix-ups still
    // match.
    rec[name_attr + 24 + 64] = 200;
    r[18 - 1] = rec;
  }
  // A resident attribute of 16 bytes at the very end of the used bytes.
  r[19 - 1] = RecordBytes().std_info(FT_2000).file_name(ref(5), u"tail", NS_WIN32)
                  .raw({0x80, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).bytes_in_use(56 + 72 + 96 + 16).bytes();
  r[20 - 1] = RecordBytes().std_info(100000000000000000ULL).file_name(ref(5), u"1917", NS_WIN32).bytes();

  ScanProgress progress;
  Result<ScanMap> scan = scan_image(v.build(), &progress);
  ASSERT_TRUE(scan.ok()) << scan.error();
  const ScanMap& m = *scan;

  struct Expect {
    uint64_t frn;
    const char* name;
    uint64_t parent;
    bool is_dir;
    uint64_t size;
    uint64_t alloc;
  };
  // The first row follows from the volume: 24 records and record 0 make 25 * 1024 bytes, in a run
  // of 64 clusters. Resident data has equal sizes, while row 7 shows 5000 bytes in two clusters.
  const Expect present[] = {
      {0, "$MFT", 5, false, 25 * 1024, 64 * 4096},
      {2, "after-damaged.txt", 5, false, 7, 7},
      {4, "Folder", 5, true, 9, 9},
      {7, "extended.bin", 4, false, 5000, 8192},
      {10, "DOSONLY.TXT", 5, false, 0, 0},
      {11, "long name.txt", 4, false, 0, 0},
      {12, "first link", 4, false, 0, 0},
      {14, "no time", 5, false, 0, 0},
      {15, "streams", 5, false, 3000, 4096},
      {16, "bad\xEF\xBF\xBDsurrogate", 5, false, 0, 0},
      {19, "tail", 5, false, 0, 0},
      {20, "1917", 5, false, 0, 0},
  };
  for (const Expect& e : present) {
    auto it = m.find(e.frn);
    ASSERT_NE(it, m.end()) << e.name;
    EXPECT_EQ(it->second.name, e.name) << e.frn;
    EXPECT_EQ(it->second.parent_frn, e.parent) << e.name;
    EXPECT_EQ(it->second.is_dir, e.is_dir) << e.name;
    EXPECT_EQ(it->second.size, e.size) << e.name;
    EXPECT_EQ(it->second.alloc_size, e.alloc) << e.name;
  }
  // Position 6 is absent because its content belongs to 7. Positions 17 and 18 are absent because
  // their names cannot be read, which leaves them nameless.
  for (uint64_t absent : {1, 3, 5, 6, 8, 9, 13, 17, 18}) {
    EXPECT_FALSE(m.count(absent)) << "record " << absent;
  }
  // The exact count also covers the positions named in neither list, such as the nameless ones at
  // the end.
  EXPECT_EQ(m.size(), std::size(present));
  EXPECT_EQ(m.at(2).mtime_ms, MS_2000);
  EXPECT_EQ(m.at(7).mtime_ms, MS_2000) << "time from the base record";
  EXPECT_EQ(m.at(14).mtime_ms, 0);
  EXPECT_EQ(m.at(20).mtime_ms, -1644473600000LL);
}

// ---- the pass over $MFT's runs -------------------------------------------

std::vector<std::vector<uint8_t>> numbered_files(int n, uint32_t record_size = 1024) {
  std::vector<std::vector<uint8_t>> out;
  // Counting starts at 1 because position 0 is $MFT. The last two characters hold the position in
  // base 60, so number 125 becomes "fileE2": '@' + 5 is E and '0' + 2 is 2.
  for (int i = 1; i <= n; ++i) {
    out.push_back(RecordBytes(record_size)
                      .std_info(FT_2000)
                      .file_name(ref(5), u"file" + std::u16string(1, static_cast<char16_t>(u'@' + i % 60)) +
                                              std::u16string(1, static_cast<char16_t>(u'0' + i / 60)),
                                 NS_WIN32)
                      .bytes());
  }
  return out;
}

TEST(MftPass, RunLayouts) {
  // An entry in layout is a start and a count of clusters and says where the records are placed.
  // The separate run_list is what record 0 claims, which lets the two differ.
  struct Case {
    const char* name;
    SyntheticGeometry geometry;
    std::vector<DataRun> layout;
    std::vector<uint8_t> run_list;  // empty: the layout's own
    int files;
    std::optional<uint64_t> data_size;
    size_t expected_entries;  // $MFT included, position 5 (the root's number) never
    int expected_pct;
  };
  SyntheticGeometry small_clusters{512, 1, 0xF6};  // 512-byte clusters, 1024-byte records
  // In the split case the first run has three 512-byte clusters, so record 1 has its halves in
  // different runs and must be joined. Stopping at 10 KiB leaves positions 0 to 9, or 9 entries
  // without the root. A run list covering 8 of 16 KiB is no error but ends at 50 percent. With
  // 1536-byte records a 4 MiB chunk ends inside record 2730.
  const Case cases[] = {
      {"one run", {}, {{4, 4}}, {}, 15, std::nullopt, 15, 100},
      {"backwards run", {}, {{40, 2}, {6, 2}}, {}, 15, std::nullopt, 15, 100},
      {"sparse run between", {}, {{10, 2}, {30, 2}}, testing::encode_runs({{2, 10}, {5, 0, true}, {2, 20}}), 15,
       std::nullopt, 15, 100},
      {"records split across runs of 512-byte clusters", small_clusters, {{50, 3}, {90, 5}, {20, 9}}, {}, 7,
       std::nullopt, 7, 100},
      {"reading stops at the data size", {}, {{4, 8}}, {}, 20, 10 * 1024, 9, 100},
      {"run list continues outside record 0", {}, {{4, 2}}, {}, 7, 16 * 1024, 7, 50},
      {"1536-byte records straddling 4 MiB chunks", {512, 1, 3}, {{8, 9000}}, {}, 2990, std::nullopt, 2990, 100},
  };
  for (const Case& c : cases) {
    SyntheticVolume v;
    v.geometry = c.geometry;
    v.layout = c.layout;
    v.run_list = c.run_list;
    v.data_size = c.data_size;
    // The geometry must be set by now, because record_size() is derived from it.
    v.records = numbered_files(c.files, v.record_size());
    ScanProgress progress;
    Result<ScanMap> scan = scan_image(v.build(), &progress);
    ASSERT_TRUE(scan.ok()) << c.name << ": " << scan.error();
    EXPECT_EQ(scan->size(), c.expected_entries) << c.name;
    for (const auto& [frn, rec] : *scan) {
      // $MFT has its own name, which does not encode a position.
      if (frn == 0) continue;
      // Names encode the position, so a shifted position shows as a wrong key.
      // ('@' + 28 is "\", one character of a drive name's text form.)
      const std::string expect = "file" + std::string(1, static_cast<char>('@' + frn % 60)) +
                                 std::string(1, static_cast<char>('0' + frn / 60));
      EXPECT_EQ(drive_name_with_backslashes(rec.name), expect) << c.name << " record " << frn;
    }
    EXPECT_EQ(progress.pct.load(), c.expected_pct) << c.name;
    // Position 5 is counted while scanning and removed only afterwards, so the first case counts
    // 16 but returns 15.
    EXPECT_EQ(progress.entries.load(), c.expected_entries + 1) << c.name << ": every key of the working map";
  }
}

TEST(MftPass, GeometryEdges) {
  struct Case {
    const char* name;
    SyntheticGeometry geometry;
  };
  // 0xF4 is -12, or 4096 sectors per cluster, which makes 2 MiB at 512 bytes each; as a record
  // size it means 4096 bytes. In the last case a cluster is 1024 bytes, so a record of two has
  // 2048.
  const Case cases[] = {
      {"sectors per cluster -12: 4096 sectors", {512, 0xF4, 0xF6}},
      {"4096-byte sectors and records", {4096, 1, 0xF4}},
      {"records of two clusters", {512, 2, 2}},
  };
  for (const Case& c : cases) {
    SyntheticVolume v;
    v.geometry = c.geometry;
    v.layout = {{2, 8}};
    for (int i = 0; i < 3; ++i) {
      // The sector size is passed on as the fix-up stride. With 4096-byte sectors a record has one
      // protected block, and the default stride would not suit it.
      v.records.push_back(RecordBytes(v.record_size()).file_name(ref(5), u"x" + std::u16string(1, u'0' + i), NS_WIN32)
                              .bytes(c.geometry.bytes_per_sector));
    }
    // Record 0 is written by hand here and must agree with the layout: 8 clusters from cluster 2,
    // given count first, and a data size for four records, itself and the three files.
    v.record0 = RecordBytes(v.record_size())
                    .file_name(ref(5), u"$MFT", NS_WIN32)
                    .nonresident_data(8 * v.cluster_bytes(), 4 * v.record_size(), testing::encode_runs({{8, 2}}))
                    .bytes(c.geometry.bytes_per_sector);
    Result<ScanMap> scan = scan_image(v.build());
    ASSERT_TRUE(scan.ok()) << c.name << ": " << scan.error();
    EXPECT_EQ(scan->size(), 4u) << c.name;
    EXPECT_EQ(scan->at(3).name, "x2") << c.name;
  }
}


// Every field of an attribute is read inside the attribute's own length: a
// non-resident data attribute cut short of its header adds nothing, although
// the bytes after it (the next attribute) would make a size.
TEST(MftRecordRules, ShortAttributesReadNothingOfTheNextOne) {
  // Next to the short one: an object id attribute whose bytes 16 and 24 fall
  // where the short attribute's allocated and data sizes would lie.
  std::vector<uint8_t> next(32, 0);
  // The sizes in a non-resident header are at bytes 40 and 48. After a 24-byte attribute these
  // fall on bytes 16 and 24 of this one, so a reader running over the end would report 0x1111
  // allocated and 0x2222 of data.
  next[0] = 0x40;
  next[4] = 32;
  next[16] = 0x11;
  next[17] = 0x11;
  next[24] = 0x22;
  next[25] = 0x22;
  const std::vector<uint8_t> short_nonresident = {0x80, 0, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 0};
  // The allocated size at byte 40 is complete here and holds 0x33, but the data size at 48 is
  // already outside. The attribute must count as a whole or not at all, so 0x33 may not show up
  // either.
  std::vector<uint8_t> cut_nonresident(48, 0);  // past the allocated size, short of the data size
  cut_nonresident[0] = 0x80;
  cut_nonresident[4] = 48;
  cut_nonresident[8] = 1;
  cut_nonresident[40] = 0x33;
  SyntheticVolume v;
  v.records = {
      RecordBytes().std_info(FT_2000).file_name(ref(5), u"short.bin", NS_WIN32).raw(short_nonresident).raw(next)
          .bytes(),
      RecordBytes().std_info(FT_2000).file_name(ref(5), u"cut.bin", NS_WIN32).raw(cut_nonresident).raw(next)
          .bytes(),
      // Standard information whose value offset points past the attribute: no time.
      RecordBytes().raw({0x10, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0, 200, 0, 0, 0})
          .file_name(ref(5), u"timeless", NS_WIN32).raw(next).bytes(),
  };
  Result<ScanMap> scan = scan_image(v.build());
  ASSERT_TRUE(scan.ok()) << scan.error();
  // The files are still listed: an unusable attribute is passed over, and the name in the same
  // record is kept.
  for (uint64_t frn : {1, 2, 3}) {
    ASSERT_TRUE(scan->count(frn)) << frn;
    EXPECT_EQ(scan->at(frn).size, 0u) << scan->at(frn).name;
    EXPECT_EQ(scan->at(frn).alloc_size, 0u) << scan->at(frn).name;
  }
  EXPECT_EQ(scan->at(1).name, "short.bin");
  EXPECT_EQ(scan->at(1).mtime_ms, MS_2000);
  EXPECT_EQ(scan->at(3).mtime_ms, 0);
}

}  // namespace
}  // namespace vorlisk
