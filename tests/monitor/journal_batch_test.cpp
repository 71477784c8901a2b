// The journal read and the change resolution over exact output buffers: one
// table of buffers with the changes and the cursor each must give, plus the
// request bytes and the read's failure.
#include <gtest/gtest.h>

#include "mft/journal_batch.h"
#include "monitor/support/fake_journal.h"

namespace vorlisk {
namespace {

using testing::FakeFiles;
using testing::JournalReply;
using testing::journal_output;
using testing::ScriptedJournal;
using testing::usn_record;
using testing::UsnRecordSpec;

// The directory bit of a record's attributes; rec() defaults to 0x20, which lacks it, so its
// records are files unless a case passes DIR.
constexpr uint32_t DIR = 0x10;
// 1970-01-01 as a FILETIME, which counts 100 ns ticks from 1601.
constexpr uint64_t EPOCH_FT = 116'444'736'000'000'000ULL;

struct Case {
  const char* what;
  std::string bytes;  // the read's output as returned
  std::vector<JournalChange> expected;
  // Every read starts at cursor 100, so 100 here means the cursor did not move.
  uint64_t cursor_after;
  // FakeFiles logs an id before looking it up, so failed and repeated opens are listed too.
  std::vector<uint64_t> opened = {};  // records opened by id, in order
  // The byte count the fake reports instead of the number it really copied; nullopt reports the
  // real one.
  std::optional<size_t> claimed = std::nullopt;
};

// A well-formed version 2 record under parent 5; the cases spoil single fields of it afterwards.
UsnRecordSpec rec(uint64_t frn, uint32_t reason, std::u16string name = u"a.txt", uint32_t attributes = 0x20) {
  return UsnRecordSpec{frn, 5, reason, attributes, std::move(name)};
}

// Where a bad record must only be skipped, a good delete follows it; where it must end the walk, a
// good delete comes before it. The surviving ids thus tell the two outcomes apart.
std::vector<Case> cases() {
  // Sequence number 3 in the top 16 bits over record number 2591; only 2591 may show up in the
  // change and in the open.
  const uint64_t seq3 = (uint64_t{3} << 48) | 2591;
  // Apart from its version this is a valid delete, so reading it as version 2 would wrongly yield
  // JournalDelete{40}.
  UsnRecordSpec v3 = rec(40, USN_REASON_FILE_DELETE);
  v3.major = 3;
  UsnRecordSpec zero_len = rec(41, USN_REASON_FILE_DELETE);
  // Only the length field lies; the record's bytes stay complete. A walk advancing by this length
  // would stay on the same record forever.
  zero_len.record_length = 0;
  UsnRecordSpec long_len = rec(42, USN_REASON_FILE_DELETE);
  long_len.record_length = 4096;
  UsnRecordSpec odd_name = rec(43, USN_REASON_FILE_CREATE, u"abcdef");
  // The name holds 6 units, 12 bytes; 11 / 2 gives 5 whole units, hence "abcde".
  odd_name.name_length = 11;
  UsnRecordSpec name_out = rec(44, USN_REASON_FILE_DELETE);
  name_out.name_offset = 80;  // 80 + 10 > the 72-byte record
  UsnRecordSpec masked_parent = rec(seq3, USN_REASON_FILE_CREATE | USN_REASON_DATA_EXTEND);
  masked_parent.parent_ref = (uint64_t{7} << 48) | 77;
  // One byte less than the 60 bytes that precede the name, so the fixed fields cannot all be read.
  std::string short_tail = usn_record(rec(45, USN_REASON_FILE_DELETE)).substr(0, 59);

  // File creates and data changes expect an open by id for size and time, while deletes and
  // folders expect none. Record 60 is not in the fake: its data change disappears, its create
  // survives with size 0, and both attempts are logged because each record is looked up
  // separately.
  return {
      {"7 bytes: nothing, cursor kept", journal_output(999).substr(0, 7), {}, 100},
      {"exactly 8 bytes: nothing, cursor moved", journal_output(999), {}, 999},
      {"sequence bits dropped from both references; create wins over data",
       journal_output(200, {usn_record(masked_parent)}),
       {JournalUpsert{2591, 77, "a.txt", false, 4096, 1}},
       200,
       {2591}},
      {"version 3 skipped, next record read",
       journal_output(201, {usn_record(v3), usn_record(rec(46, USN_REASON_FILE_DELETE))}),
       {JournalDelete{46}},
       201},
      {"record length 0 ends the walk",
       journal_output(202, {usn_record(rec(47, USN_REASON_FILE_DELETE)), usn_record(zero_len),
                            usn_record(rec(48, USN_REASON_FILE_DELETE))}),
       {JournalDelete{47}},
       202},
      {"record running past the returned bytes ends the walk",
       journal_output(203, {usn_record(rec(49, USN_REASON_FILE_DELETE)), usn_record(long_len)}),
       {JournalDelete{49}},
       203},
      {"fewer than 60 bytes left: walk ends",
       journal_output(204, {usn_record(rec(50, USN_REASON_FILE_DELETE)), short_tail}),
       {JournalDelete{50}},
       204},
      {"name beyond the record: skipped",
       journal_output(205, {usn_record(name_out), usn_record(rec(51, USN_REASON_FILE_DELETE))}),
       {JournalDelete{51}},
       205},
      {"odd name length reads 5 units",
       journal_output(206, {usn_record(odd_name)}),
       {JournalUpsert{43, 5, "abcde", false, 0, 0}},
       206,
       {43}},
      {"lone high surrogate at the end becomes U+FFFD",
       journal_output(207, {usn_record(rec(52, USN_REASON_RENAME_NEW_NAME, u"x\xD800", DIR))}),
       {JournalUpsert{52, 5, "x\xEF\xBF\xBD", true, 0, 0}},
       207},
      {"create and delete while open: delete",
       journal_output(208, {usn_record(rec(53, USN_REASON_FILE_CREATE | USN_REASON_FILE_DELETE))}),
       {JournalDelete{53}},
       208},
      {"renamed folder: no open, size and time 0",
       journal_output(209, {usn_record(rec(54, USN_REASON_RENAME_NEW_NAME, u"Dir", DIR))}),
       {JournalUpsert{54, 5, "Dir", true, 0, 0}},
       209},
      {"data change of a folder and attribute change of a file: nothing",
       journal_output(210, {usn_record(rec(55, USN_REASON_DATA_EXTEND, u"d", DIR)),
                            usn_record(rec(2591, USN_REASON_BASIC_INFO_CHANGE))}),
       {},
       210},
      {"file gone: modified dropped, upsert with size 0",
       journal_output(211, {usn_record(rec(60, USN_REASON_DATA_OVERWRITE)),
                            usn_record(rec(60, USN_REASON_FILE_CREATE, u"gone"))}),
       {JournalUpsert{60, 5, "gone", false, 0, 0}},
       211,
       {60, 60}},
      {"times and sizes: FILETIME 0, negative size",
       journal_output(212, {usn_record(rec(61, USN_REASON_DATA_TRUNCATION)),
                            usn_record(rec(62, USN_REASON_DATA_EXTEND))}),
       {JournalModified{61, 0, 0}, JournalModified{62, 10, 0}},
       212,
       {61, 62}},
      {"a claimed count beyond the buffer is clamped",
       journal_output(213, {usn_record(rec(63, USN_REASON_FILE_DELETE))}),
       {JournalDelete{63}},
       213,
       {},
       size_t{1} << 40},
  };
}

TEST(JournalBatch, TableOfOutputBuffers) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // Fresh fakes for each case, so the log of opened ids starts empty.
    auto journal = std::make_shared<ScriptedJournal>();
    auto files = std::make_shared<FakeFiles>();
    // 15,000 ticks are 1.5 ms after the epoch, which the first upsert reports as 1.
    files->set(2591, {4096, EPOCH_FT + 15'000});
    files->set(43, {-1, 0});  // also: a size reported below 1 is 0
    files->set(61, {-5, 0});
    files->set(62, {10, 0});
    journal->push(JournalReply{c.bytes, 0, {}, c.claimed});
    VolumeHandle volume = testing::fake_volume(journal, files);
    uint64_t cursor = 100;
    // Zero-filled, which matters for the oversized claim: after the 80 bytes really copied, the
    // walk meets a record length of 0 and stops.
    std::vector<uint8_t> buffer(JOURNAL_READ_BUFFER_BYTES);
    auto raw = read_journal_batch(volume, 7, cursor, buffer);
    // A failed read ends the whole table, since the lines below dereference the result.
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_EQ(cursor, c.cursor_after);
    EXPECT_EQ(resolve_journal_changes(std::move(*raw), volume), c.expected);
    // Compared last, because resolve_journal_changes receives the volume through which files are
    // opened.
    EXPECT_EQ(files->opened, c.opened);
  }
}

// Compares the raw request the fake copied on entry, so field order, widths and little-endian
// layout are all pinned: 8 + 4 + 4 + 8 + 8 + 8 = 40 bytes.
TEST(JournalBatch, RequestIsTheFortyByteReadRecord) {
  auto journal = std::make_shared<ScriptedJournal>();
  journal->push(JournalReply{journal_output(1)});
  VolumeHandle volume = testing::fake_volume(journal);
  // Every byte differs, here and in the journal id, so a swapped or truncated field shows up in
  // the comparison.
  uint64_t cursor = 0x1122334455667788ULL;
  std::vector<uint8_t> buffer(JOURNAL_READ_BUFFER_BYTES);
  ASSERT_TRUE(read_journal_batch(volume, 0xA1A2A3A4A5A6A7A8ULL, cursor, buffer).ok());
  std::vector<uint8_t> expected = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // StartUsn
                                   0xFF, 0xFF, 0xFF, 0xFF,                          // ReasonMask
                                   1,    0,    0,    0,                             // ReturnOnlyOnClose
                                   1,    0,    0,    0,    0,    0,    0,    0,     // Timeout
                                   1,    0,    0,    0,    0,    0,    0,    0,     // BytesToWaitFor
                                   0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1};
  // One call must issue exactly one request; the assertion also guards the index below.
  ASSERT_EQ(journal->requests().size(), 1u);
  EXPECT_EQ(journal->requests()[0], expected);
}

TEST(JournalBatch, FailedReadKeepsTheCursor) {
  auto journal = std::make_shared<ScriptedJournal>();
  // With an error set, the fake returns a count of 0 and leaves the output buffer untouched.
  journal->push(JournalReply{"", 1181});
  VolumeHandle volume = testing::fake_volume(journal);
  uint64_t cursor = 55;
  std::vector<uint8_t> buffer(JOURNAL_READ_BUFFER_BYTES);
  auto got = read_journal_batch(volume, 7, cursor, buffer);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "journal read failed (Win32 error 1181)");
  // An unmoved cursor still marks the position the failed read asked for, so no changes are passed
  // over.
  EXPECT_EQ(cursor, 55u);

  // A default handle has no journal source; the read must report error 1 instead of calling
  // through the null pointer.
  VolumeHandle no_journal;
  EXPECT_EQ(read_journal_batch(no_journal, 7, cursor, buffer).error(), "journal read failed (Win32 error 1)");
}

TEST(JournalBatch, FiletimeConversion) {
  // Zero is a special case meaning no time; plain arithmetic would give a date in 1601, a large
  // negative number.
  EXPECT_EQ(filetime_to_unix_ms(0), 0);
  EXPECT_EQ(filetime_to_unix_ms(EPOCH_FT + 15'000), 1);
  // -15,000 / 10,000 is -1.5, which becomes -1; rounding down would give -2.
  EXPECT_EQ(filetime_to_unix_ms(EPOCH_FT - 15'000), -1);  // truncated toward zero
  // The input is taken as signed, so UINT64_MAX becomes -1 before the epoch is subtracted, giving
  // -11,644,473,600,000.
  EXPECT_EQ(filetime_to_unix_ms(UINT64_MAX), (-1 - static_cast<int64_t>(EPOCH_FT)) / 10'000);
}

}  // namespace
}  // namespace vorlisk
