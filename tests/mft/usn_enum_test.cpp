// Change-journal enumeration over a fake journal that serves exact
// FSCTL_ENUM_USN_DATA output buffers, and over a real image's absent journal.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "mft/usn_enum.h"

namespace vorlisk {
namespace {

// Drives the enumeration with hand-built bytes instead of a real journal. Records are laid out by
// usn_record, joined behind a next-start number by enum_buffer and handed out by FakeJournal, one
// scripted reply per call. The volume handles have a null reader, so the enumeration has to work
// from the journal alone. These options overwrite header fields without changing the bytes behind
// them, which is how a record comes to lie about itself.
struct UsnOptions {
  uint16_t major = 2;
  std::optional<uint32_t> record_length = std::nullopt;  // default: header + name, rounded to 8
  std::optional<uint16_t> name_offset = std::nullopt;
  std::optional<uint16_t> name_length = std::nullopt;
};

// Writes the low bytes of the value in little-endian order: 300 with width 2 becomes 2C 01. The
// string must already reach past the last byte written, since nothing here grows it.
void put(std::string& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

std::string usn_record(uint64_t frn_ref, uint64_t parent_ref, uint32_t attributes, const std::u16string& name,
                       UsnOptions o = {}) {
  // The header takes 60 bytes and each UTF-16 unit two, rounded up to a multiple of 8. For "a.txt"
  // that is 60 + 10 = 70, so 72.
  size_t natural = (60 + 2 * name.size() + 7) & ~size_t{7};
  std::string r(natural, '\0');  // a declared length may differ from the bytes there
  put(r, 0, o.record_length.value_or(static_cast<uint32_t>(natural)), 4);
  put(r, 4, o.major, 2);
  put(r, 8, frn_ref, 8);
  put(r, 16, parent_ref, 8);
  put(r, 24, 0x1234, 8);
  put(r, 52, attributes, 4);
  // The name's length is counted in bytes, not in UTF-16 units.
  put(r, 56, o.name_length.value_or(static_cast<uint16_t>(2 * name.size())), 2);
  put(r, 58, o.name_offset.value_or(60), 2);
  for (size_t i = 0; i < name.size(); ++i) put(r, 60 + 2 * i, name[i], 2);
  return r;
}

// The first 8 bytes tell the caller where its next call should start, and the records follow
// without gaps. Their rounded sizes keep each one on an 8-byte boundary.
std::string enum_buffer(uint64_t next_start, const std::vector<std::string>& records) {
  std::string b(8, '\0');
  put(b, 0, next_start, 8);
  for (const std::string& r : records) b += r;
  return b;
}

// A nonzero error wins over the bytes, which are then not copied.
struct Reply {
  std::string bytes;
  uint32_t error = 0;
  std::optional<size_t> claimed = std::nullopt;  // bytes the source says it returned
};

class FakeJournal final : public JournalSource {
 public:
  explicit FakeJournal(std::deque<Reply> replies) : replies_(std::move(replies)) {}
  ControlOutcome query(std::span<uint8_t>) override { return {0, SYS_ERROR_JOURNAL_NOT_ACTIVE}; }
  ControlOutcome enum_data(std::span<const uint8_t> input, std::span<uint8_t> out) override {
    // The request is copied because a span does not own its bytes, and it is kept before any
    // return, so the call that meets the end of data is recorded too.
    inputs.emplace_back(input.begin(), input.end());
    // A script that has run out acts as the normal end of data, so a test lists only the replies
    // before it.
    if (replies_.empty()) return {0, SYS_ERROR_HANDLE_EOF};
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    if (r.error) return {0, r.error};
    // The copy is limited to the caller's buffer, while the count returned below may be larger.
    // That lets a reply claim more than was written.
    std::memcpy(out.data(), r.bytes.data(), std::min(r.bytes.size(), out.size()));
    return {r.claimed.value_or(r.bytes.size()), 0};
  }
  ControlOutcome read_journal(std::span<const uint8_t>, std::span<uint8_t>) override {
    return {0, SYS_ERROR_JOURNAL_NOT_ACTIVE};
  }
  std::vector<std::vector<uint8_t>> inputs;

 private:
  std::deque<Reply> replies_;
};

uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

constexpr uint64_t SEQ = uint64_t{7} << 48;  // a sequence number in the high bits of every reference

TEST(UsnEnum, EnumeratesUntilEndOfDataChainingTheStart) {
  auto journal = std::make_unique<FakeJournal>(std::deque<Reply>{
      {enum_buffer(300, {usn_record(SEQ | 40, SEQ | 5, 0x10, u"Folder"),
                         usn_record(SEQ | 41, SEQ | 40, 0x20, u"a.txt"),
                         usn_record(SEQ | 5, SEQ | 5, 0x16, u".")})},
      {enum_buffer(900, {usn_record(SEQ | 41, SEQ | 5, 0x20, u"renamed.txt"),
                         usn_record(SEQ | 42, SEQ | 40, 0x20, std::u16string(u"x\xDC00y"))})},
  });
  // The pointer is taken before ownership moves into the volume, and it is valid only while that
  // volume lives.
  FakeJournal* fake = journal.get();
  VolumeHandle volume{nullptr, std::move(journal)};
  ScanProgress progress;
  progress.pct = 42;
  Result<ScanMap> scan = enum_usn_records(volume, 'E', progress);
  ASSERT_TRUE(scan.ok()) << scan.error();
  // The references lose their sequence numbers, so SEQ | 40 is stored as 40. The unpaired
  // surrogate in the last name becomes U+FFFD, the bytes EF BF BD.
  ScanMap expected{
      {40, ScanRecord{5, "Folder", true, 0, 0, 0}},
      {41, ScanRecord{5, "renamed.txt", false, 0, 0, 0}},  // the later record of a number wins
      {5, ScanRecord{5, ".", true, 0, 0, 0}},              // no number is excluded here
      {42, ScanRecord{40, "x\xEF\xBF\xBDy", false, 0, 0, 0}},
  };
  EXPECT_EQ(*scan, expected);
  // Two replies take three calls, the last of which gets the end of data. Each start after the
  // first is the number at the head of the previous reply.
  ASSERT_EQ(fake->inputs.size(), 3u);
  const uint64_t starts[] = {0, 300, 900};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(fake->inputs[i].size(), 24u);
    EXPECT_EQ(le64(fake->inputs[i], 0), starts[i]) << "call " << i;
    EXPECT_EQ(le64(fake->inputs[i], 8), 0u) << "LowUsn";
    EXPECT_EQ(le64(fake->inputs[i], 16), 0x7FFFFFFFFFFFFFFFULL) << "HighUsn";
  }
  // Five records were served, but 41 came twice, so the count is of distinct file numbers.
  EXPECT_EQ(progress.entries.load(), 4u);
  EXPECT_EQ(progress.pct.load(), 42) << "the enumeration leaves pct alone";
  EXPECT_EQ(progress.phase.load(), 0);
}

TEST(UsnEnum, DamagedRecordsAndBuffers) {
  struct Case {
    const char* name;
    std::deque<Reply> replies;
    std::vector<Frn> expected;
  };
  const std::string good1 = usn_record(11, 5, 0, u"one");
  const std::string good2 = usn_record(12, 5, 0, u"two");
  // A bad name costs one record, while a bad record length costs the rest of its buffer, because
  // the next record can no longer be found. "bad" occupies 72 bytes, so a name at 80 or 200 bytes
  // long runs past it, yet the following record is still reached. With a length of 40, good2 in
  // the same buffer is lost and the next call brings 13. A reply under 8 bytes has no next start,
  // so the second reply is not asked for.
  const Case cases[] = {
      {"name past the record is passed over, the next is read",
       {{enum_buffer(1, {usn_record(10, 5, 0, u"bad", {.name_offset = 80}), good1})}}, {11}},
      {"name length past the record",
       {{enum_buffer(1, {usn_record(10, 5, 0, u"bad", {.name_length = 200}), good1})}}, {11}},
      {"other major version is passed over", {{enum_buffer(1, {usn_record(10, 5, 0, u"v3", {.major = 3}), good1})}},
       {11}},
      {"record shorter than 60 stops the buffer, the next call goes on",
       {{enum_buffer(1, {good1, usn_record(10, 5, 0, u"", {.record_length = 40}), good2})},
        {enum_buffer(2, {usn_record(13, 5, 0, u"three")})}},
       {11, 13}},
      {"record running past the returned bytes stops the buffer",
       {{enum_buffer(1, {good1, usn_record(10, 5, 0, u"long", {.record_length = 4000})})},
        {enum_buffer(2, {good2})}},
       {11, 12}},
      {"fewer than 8 bytes returned ends the enumeration", {{std::string(7, '\0')}, {enum_buffer(2, {good2})}},
       {}},
      {"a source claiming more bytes than the buffer holds", {{enum_buffer(1, {good1}), 0, 5u << 20}}, {11}},
      {"end of data at once", {}, {}},
  };
  for (const Case& c : cases) {
    VolumeHandle volume{nullptr, std::make_unique<FakeJournal>(c.replies)};
    ScanProgress progress;
    Result<ScanMap> scan = enum_usn_records(volume, 'E', progress);
    ASSERT_TRUE(scan.ok()) << c.name << ": " << scan.error();
    std::vector<Frn> got;
    for (const auto& [frn, rec] : *scan) got.push_back(frn);
    // Sorting makes the comparison independent of the order in which the map is walked.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(UsnEnum, FailuresOfTheControl) {
  struct Case {
    const char* name;
    uint32_t error;
    std::string text;
  };
  // Access denied has a text of its own; the other two codes share one text that carries the
  // number.
  const Case cases[] = {
      {"access denied", SYS_ERROR_ACCESS_DENIED, "Access denied enumerating E: — run as administrator."},
      {"journal not active", SYS_ERROR_JOURNAL_NOT_ACTIVE, "FSCTL_ENUM_USN_DATA failed on E: (Win32 error 1179)."},
      {"invalid function", SYS_ERROR_INVALID_FUNCTION, "FSCTL_ENUM_USN_DATA failed on E: (Win32 error 1)."},
  };
  for (const Case& c : cases) {
    // The failure comes after one good buffer: what was gathered is dropped.
    VolumeHandle volume{nullptr, std::make_unique<FakeJournal>(std::deque<Reply>{
                                     {enum_buffer(1, {usn_record(11, 5, 0, u"one")})}, {"", c.error}})};
    ScanProgress progress;
    Result<ScanMap> scan = enum_usn_records(volume, 'E', progress);
    ASSERT_FALSE(scan.ok()) << c.name;
    EXPECT_EQ(scan.error(), c.text) << c.name;
    EXPECT_EQ(progress.entries.load(), 1u) << c.name << ": the last count stays";
  }
}

TEST(UsnEnum, ParsesTheMonitorFieldsOfARecord) {
  std::string r = usn_record(SEQ | 77, SEQ | 5, 0x20, u"file.txt");
  put(r, 24, 0x1122334455ULL, 8);     // Usn
  put(r, 32, 133000000000000000ULL, 8);  // TimeStamp
  put(r, 40, 0x80000102, 4);          // Reason
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(r.data()), r.size());
  std::optional<UsnRecord> rec = parse_usn_record_v2(bytes);
  ASSERT_TRUE(rec);
  // Both references come back without the 7 held in their top 16 bits.
  EXPECT_EQ(rec->frn, 77u);
  EXPECT_EQ(rec->parent_frn, 5u);
  EXPECT_EQ(rec->usn, 0x1122334455LL);
  EXPECT_EQ(rec->timestamp, 133000000000000000ULL);
  EXPECT_EQ(rec->reason, 0x80000102u);
  EXPECT_EQ(rec->file_attributes, 0x20u);
  EXPECT_EQ(rec->name, "file.txt");
  // One byte less than the fixed 60-byte header must be refused before any field is read.
  EXPECT_FALSE(parse_usn_record_v2(bytes.first(59))) << "shorter than a record header";
}

}  // namespace
}  // namespace vorlisk
