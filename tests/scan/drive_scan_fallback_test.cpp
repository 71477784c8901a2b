// The drive scan's fixed fallback order ($MFT, journal enumeration, helper, walk)
// and the folder scan, run over a platform whose every piece is faked: a volume
// of exact bytes (an NTFS image in memory or bytes that are none) with a journal
// that enumerates USN_RECORD_V2 bytes or fails, a helper socket that speaks the
// frames, a folder listing and a mount table.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "mft/mft_reader.h"
#include "monitor/support/fake_journal.h"
#include "platform/helper_connection.h"
#include "scan/drive_scan.h"
#include "support/memory_stream.h"
#include "support/synthetic_ntfs.h"
#include "support/test_platform.h"
#include "support/uniform_lister.h"

namespace vorlisk {
namespace {

using testing::MemoryStream;

// Only declared here because the fakes refer to Script and Script in turn creates them. Their
// methods that touch its members are therefore defined below it, once the type is complete.
struct Script;

// The journal of a scripted volume: the query answers `answer_bytes` (0: not
// active), the enumeration serves one record named "from-usn" and then the end,
// or fails with Win32 error 1.
class FakeJournal : public JournalSource {
 public:
  FakeJournal(Script& script, size_t answer_bytes) : script_(script), answer_bytes_(answer_bytes) {}
  ControlOutcome query(std::span<uint8_t> out) override {
    // A volume without an active journal fails the query itself, which is a different case from a
    // query that succeeds with too few bytes.
    if (answer_bytes_ == 0) return ControlOutcome{0, SYS_ERROR_JOURNAL_NOT_ACTIVE};
    uint64_t id = 0xAB, next = 4242;
    // The id goes to bytes 0 to 7 and the next position to bytes 16 to 23, whatever
    // `answer_bytes_` says, so `out` must hold at least 24 bytes. Only the returned count is
    // scripted: with 23 the position is written but its last byte is not reported.
    std::memcpy(out.data(), &id, 8);
    std::memcpy(out.data() + 16, &next, 8);
    return ControlOutcome{answer_bytes_, 0};
  }
  ControlOutcome enum_data(std::span<const uint8_t>, std::span<uint8_t> out) override;
  ControlOutcome read_journal(std::span<const uint8_t>, std::span<uint8_t>) override { return {0, SYS_ERROR_HANDLE_EOF}; }

 private:
  Script& script_;
  size_t answer_bytes_;
  bool served_ = false;
};

// A volume of exact bytes that notes the read of its boot sector and whether it
// is still open.
struct ScriptVolume final : VolumeReader {
  ScriptVolume(Script& s, std::string bytes);
  ~ScriptVolume() override;
  ReadOutcome read_at(uint64_t offset, void* buf, size_t n) override;
  // A plain reference, as in the other fakes: the Script must outlive the volume, since the
  // destructor still writes through it.
  Script& script;
  std::unique_ptr<VolumeReader> bytes;
};

// The platform of a script: the volume opens (or is refused) as scripted, the
// helper's socket answers as scripted, the folders are listed by the script's
// lister, a mapped drive lies on a network mount, and background mode is
// recorded.
struct ScriptVolumes final : testing::TestVolumes {
  explicit ScriptVolumes(Script& s) : TestVolumes(testing::default_test_settings()), script(&s) {}
  VolumeOpenOutcome open_volume(char32_t letter) const override;
  std::optional<std::string> drive_device_path(char32_t letter) const override;
  std::vector<MountEntry> read_mount_table() const override;
  Script* script;
};
struct ScriptHelper final : LinuxHelperConnection {
  explicit ScriptHelper(Script& s) : script(&s) {}
  Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint&) const override;
  Script* script;
};
struct ScriptBackground final : LinuxProcessControl {
  explicit ScriptBackground(Script& s) : script(&s) {}
  void enter_background_mode() const override;
  void leave_background_mode() const override;
  Script* script;
};

// The network mount that a mapped drive's path names when the script maps it.
const std::string NETWORK_MOUNT = "/mnt/net";

// A ByteStream lent to the scan: the script keeps the stream to read what the
// scan sent.
struct Borrowed final : ByteStream {
  // Takes no ownership, so the scan may destroy its ByteStream while `output` of the lent stream
  // stays readable. The lent stream has to live at least as long as this wrapper.
  explicit Borrowed(MemoryStream& s) : stream(s) {}
  StreamIo read_some(void* buf, size_t n) override { return stream.read_some(buf, n); }
  StreamIo write_some(const void* buf, size_t n) override { return stream.write_some(buf, n); }
  MemoryStream& stream;
};

// A scripted environment: which steps succeed, and what was called.
struct Script {
  // Starts as false, so a Script with nothing set has its volume refused and goes on to the
  // helper.
  bool open_ok = false;
  uint32_t refusal = SYS_ERROR_ACCESS_DENIED;  // when the open fails
  size_t journal_bytes = 80;  // 0: the journal query fails
  bool mft_ok = false;
  bool usn_ok = false;
  // An empty list differs from nothing: the connection is made and the handshake answered, and
  // then the stream ends.
  std::optional<std::vector<HelperReply>> helper;  // nothing: the helper is not reachable
  bool walk_ok = true;
  std::optional<std::string> mapped_to;  // the network mount's source behind every drive

  std::shared_ptr<testing::LineList> sink = std::make_shared<testing::LineList>();
  std::vector<std::string> lines() const { return sink->lines(); }
  // The calls as the platform saw them: "open", "mft" (the boot sector read),
  // "usn" (the enumeration), "helper" (the socket), "walk {path}" (the listing,
  // asked for a Windows root in its long-path form).
  struct Calls {
    // Guards `seen`, because the platform can be called from a reader thread as well as from the
    // scanning thread.
    std::mutex lock;
    std::vector<std::string> seen;
  };
  // Held by pointer because a mutex can be neither moved nor copied, while a Script has to move
  // into a table of cases. A copied Script would share this log with its source.
  std::shared_ptr<Calls> calls_seen = std::make_shared<Calls>();
  void note(std::string call) {
    std::lock_guard guard(calls_seen->lock);
    calls_seen->seen.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard guard(calls_seen->lock);
    return calls_seen->seen;
  }
  std::vector<char32_t> opened;
  // Filled by the lister's callback with the value of `volume_alive` at that moment. It stays
  // false when no folder is listed.
  std::shared_ptr<bool> volume_open_during_walk = std::make_shared<bool>(false);
  std::shared_ptr<bool> volume_alive = std::make_shared<bool>(false);
  std::shared_ptr<MemoryStream> helper_stream;  // the last connection's
  std::shared_ptr<testing::UniformLister> lister = std::make_shared<testing::UniformLister>();
  // Background mode: the threads that entered it, and how often it was left.
  struct Background {
    std::mutex lock;
    std::vector<std::thread::id> entered;
    int left = 0;
  };
  std::shared_ptr<Background> background = std::make_shared<Background>();

  // Notes the call and the letter before deciding, so a refused open is recorded too. On success
  // the returned handle owns the volume and its journal; destroying the handle is what sets
  // `volume_alive` back to false.
  VolumeOpenOutcome open(char32_t letter) {
    note("open");
    opened.push_back(letter);
    if (!open_ok) return VolumeOpenOutcome{std::nullopt, refusal};
    // The volume opens but its boot sector is all zeros, so the $MFT read starts, notes "mft" and
    // fails with "volume boot sector is not NTFS".
    std::string bytes(BOOT_SECTOR_BYTES, '\0');  // no NTFS boot sector
    if (mft_ok) {
      // A minimal valid image whose one file is called "from-mft"; the journal serves "from-usn"
      // and the walk "from-walk", so the three sources never share a name.
      testing::SyntheticVolume image;
      image.records = {testing::RecordBytes().std_info(0).file_name(testing::ref(5), u"from-mft", testing::NS_WIN32)
                           .resident_data(10).bytes()};
      bytes = image.build();
    }
    return VolumeOpenOutcome{VolumeHandle{std::make_unique<ScriptVolume>(*this, std::move(bytes)),
                                          std::make_unique<FakeJournal>(*this, journal_bytes)}};
  }

  Result<std::unique_ptr<ByteStream>> connect() {
    note("helper");
    // Fails before any stream exists, so `helper_stream` stays null; a test may read what was sent
    // only after a scripted connection.
    if (!helper) return make_error("No such file or directory (os error 2)");
    helper_stream = std::make_shared<MemoryStream>();
    // Queued ahead of the scripted replies, so a test lists only what follows the handshake.
    helper_stream->add_reply(HandshakeReply{HELPER_PROTOCOL_VERSION});
    for (const HelperReply& r : *helper) helper_stream->add_reply(r);
    return std::unique_ptr<ByteStream>(std::make_unique<Borrowed>(*helper_stream));
  }

  // Builds the environment around this very object: the fakes and the lister's callback keep its
  // address. Call it only once the Script is in its final place, and keep the Script alive and
  // unmoved until the scan is over. The outcome of the walk is also fixed here, so `walk_ok` must
  // be set before the call.
  ScanEnvironment env() {
    auto platform = std::make_shared<testing::TestPlatform>(
        PlatformSeams{.volumes = std::make_shared<ScriptVolumes>(*this),
                      .processes = std::make_shared<ScriptBackground>(*this),
                      .helper = std::make_shared<ScriptHelper>(*this)});
    platform->sink = sink;
    lister->refusal = walk_ok ? 0 : SYS_ERROR_PATH_NOT_FOUND;
    lister->files = {"from-walk"};
    // Runs at a folder query and takes a snapshot of whether the volume is still open. Checking
    // after the scan would be too late, since the volume is closed by then in either case.
    lister->on_query = [this, alive = volume_alive, during = volume_open_during_walk](const std::string& path) {
      note("walk " + path);
      *during = *alive;
    };
    // A raw pointer: the Script keeps the lister alive, not the platform.
    platform->lister = lister.get();
    return scan_environment(platform);
  }
};

ControlOutcome FakeJournal::enum_data(std::span<const uint8_t>, std::span<uint8_t> out) {
  // Noted only until the record has been served, so the further call that learns of the end adds
  // no second "usn". A successful enumeration of two calls thus appears once in the log.
  if (!served_) script_.note("usn");
  if (!script_.usn_ok) return {0, 1};
  if (served_) return {0, SYS_ERROR_HANDLE_EOF};
  served_ = true;
  const std::string batch = testing::journal_output(300, {testing::usn_record({200, 5, 0, 0, u"from-usn"})});
  std::memcpy(out.data(), batch.data(), batch.size());
  return {batch.size(), 0};
}

ScriptVolume::ScriptVolume(Script& s, std::string image) : script(s), bytes(make_memory_volume(std::move(image))) {
  *script.volume_alive = true;
}
ScriptVolume::~ScriptVolume() { *script.volume_alive = false; }
ReadOutcome ScriptVolume::read_at(uint64_t offset, void* buf, size_t n) {
  // The boot sector lies at offset 0, so a read there marks the start of the $MFT attempt; reads
  // further into the image are not noted.
  if (offset == 0) script.note("mft");
  return bytes->read_at(offset, buf, n);
}

VolumeOpenOutcome ScriptVolumes::open_volume(char32_t letter) const { return script->open(letter); }
Result<std::unique_ptr<ByteStream>> ScriptHelper::connect_helper_socket(const HelperEndpoint&) const {
  return script->connect();
}
std::optional<std::string> ScriptVolumes::drive_device_path(char32_t letter) const {
  // Each letter leads to the same mount, whose source is then found in the scripted mount table.
  // Both overrides must switch on `mapped_to` together, or the path would name a mount that the
  // table lacks.
  if (script->mapped_to) return NETWORK_MOUNT;
  return TestVolumes::drive_device_path(letter);
}
std::vector<MountEntry> ScriptVolumes::read_mount_table() const {
  if (script->mapped_to) return {MountEntry{*script->mapped_to, NETWORK_MOUNT, "cifs", true}};
  return TestVolumes::read_mount_table();
}
void ScriptBackground::enter_background_mode() const {
  std::lock_guard guard(script->background->lock);
  script->background->entered.push_back(std::this_thread::get_id());
}
void ScriptBackground::leave_background_mode() const {
  std::lock_guard guard(script->background->lock);
  ++script->background->left;
}

// The payloads of the frames in `bytes` (a length of four bytes, then the payload).
std::vector<std::string> frames(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 4) {
    uint32_t n = 0;
    // The length has its lowest byte first. The cast to uint8_t matters where char is signed: byte
    // 0x80 would otherwise widen to 0xFFFFFF80 and spoil the upper bits.
    for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
    // Subtracting on the left is sound because the loop guarantees four bytes. Written as 4 + n
    // the sum could wrap in 32 bits: a length of 0xFFFFFFFF would become 3 and pass.
    if (bytes.size() - 4 < n) break;
    out.emplace_back(bytes.substr(4, n));
    bytes.remove_prefix(4 + n);
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

TEST(DriveScan, MftReadKeepsTheJournalPosition) {
  Script s;
  s.open_ok = true;
  s.mft_ok = true;
  ScanProgress progress;
  Result<VolumeIndex> index = scan_drive_index('C', progress, s.env());
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->method, "MFT");
  EXPECT_EQ(index->root, "C:");
  // The values are those the fake query wrote, so the position comes from the journal even though
  // the records come from the $MFT. The cursor repeats the position's second number.
  EXPECT_EQ(index->journal, (JournalPosition{0xAB, 4242}));
  EXPECT_EQ(index->usn_cursor, 4242u);
  EXPECT_EQ(joined(s.calls()), "open, mft");
  // A first step that succeeds prints nothing; lines appear only when the scan falls back.
  EXPECT_TRUE(s.lines().empty());
  EXPECT_EQ(progress.pct.load(), 255);
  EXPECT_EQ(progress.phase.load(), 1);
  EXPECT_FALSE(*s.volume_alive) << "the volume is closed";
}

TEST(DriveScan, BackgroundModeOnlyOnAReaderThreadOfItsOwn) {
  Script s;
  s.open_ok = true;
  s.mft_ok = true;
  ScanProgress progress;
  ASSERT_TRUE(scan_drive_index('C', progress, s.env()).ok());
  ASSERT_EQ(s.background->entered.size(), 1u);
  // If the caller's own thread had entered background mode, it would carry the lowered priority on
  // after the scan.
  EXPECT_NE(s.background->entered[0], std::this_thread::get_id()) << "the scanning thread keeps its priority";
  EXPECT_EQ(s.background->left, 0) << "the reader thread ends instead of leaving background mode";
}

TEST(DriveScan, JournalPositionNeedsTwentyFourBytes) {
  // The next position ends at byte 23, so 24 bytes is the smallest usable answer. With 0 the query
  // fails and with 23 it is cut short; both cost only the journal position, and the scan itself
  // still succeeds.
  for (size_t bytes : {size_t{0}, size_t{23}, size_t{24}}) {
    Script s;
    s.open_ok = true;
    s.mft_ok = true;
    s.journal_bytes = bytes;
    ScanProgress progress;
    Result<VolumeIndex> index = scan_drive_index('C', progress, s.env());
    ASSERT_TRUE(index.ok()) << index.error();
    EXPECT_EQ(index->journal.has_value(), bytes == 24) << bytes;
    EXPECT_EQ(index->usn_cursor, bytes == 24 ? 4242u : 0u) << bytes;
  }
}

TEST(DriveScan, FallbackOrder) {
  const std::string denied = "Access denied opening volume C: — administrator rights are required.";
  struct Case {
    const char* name;
    // Held by value. The environment is made in the loop below, after the table is complete,
    // because a growing vector moves its Scripts and would leave the fakes with old addresses.
    Script script;
    std::string calls;
    std::string method;
    std::vector<std::string> lines;
  };
  auto script = [](bool open, bool mft, bool usn, std::optional<std::vector<HelperReply>> helper) {
    Script s;
    s.open_ok = open;
    s.mft_ok = mft;
    s.usn_ok = usn;
    s.helper = std::move(helper);
    return s;
  };
  std::vector<Case> cases;
  // The bare braces for the helper mean nothing, not an empty list, so a helper call would fail
  // here. The expected calls show that none is made once the volume has opened.
  cases.push_back({"mft fails, usn works", script(true, false, true, {}), "open, mft, usn", "USN",
                   {"[C:] MFT scan failed (volume boot sector is not NTFS); falling back to USN enumeration\n"}});
  // Even when both volume reads fail the helper is not asked; it stands in only for a volume that
  // could not be opened.
  cases.push_back({"both fail: walk", script(true, false, false, {}), "open, mft, usn, walk \\\\?\\C:\\", "WALK",
                   {"[C:] MFT scan failed (volume boot sector is not NTFS); falling back to USN enumeration\n",
                    "[C:] USN scan failed too; falling back to directory walk\n"}});
  cases.push_back({"no volume, no helper: walk", script(false, false, false, std::nullopt),
                   "open, helper, walk \\\\?\\C:\\",
                   "WALK",
                   {"[C:] " + denied +
                    "; helper service not reachable: No such file or directory (os error 2) — falling back to "
                    "directory walk (no admin needed)\n"}});
  cases.push_back({"helper reports USN", script(false, false, false, std::vector<HelperReply>{ScanDoneReply{JournalPosition{1, 2}, "USN"}}),
                   "open, helper", "USN", {}});
  // A walk made by the helper is labelled "SVC", which keeps it apart from the "WALK" of this
  // process. The other method names are passed on as the helper gives them.
  cases.push_back({"helper reports WALK", script(false, false, false, std::vector<HelperReply>{ScanDoneReply{std::nullopt, "WALK"}}),
                   "open, helper", "SVC", {}});
  // The progress reply arrives before the error, so this also checks that the phase the helper
  // reported, 3, does not remain: the phase ends as 1 like in the other cases.
  cases.push_back({"helper error", script(false, false, false, std::vector<HelperReply>{ProgressReply{3, 5}, ErrorReply{"invalid drive"}}),
                   "open, helper, walk \\\\?\\C:\\", "WALK",
                   {"[C:] " + denied + "; invalid drive — falling back to directory walk (no admin needed)\n"}});
  // The frame is well formed but of a kind that does not belong in a scan, and it ends the
  // helper's attempt like an error reply does.
  cases.push_back({"helper changes mid-scan", script(false, false, false, std::vector<HelperReply>{ChangesReply{{}, 9}}),
                   "open, helper, walk \\\\?\\C:\\", "WALK",
                   {"[C:] " + denied + "; unexpected reply mid-scan — falling back to directory walk (no admin needed)\n"}});
  // An engaged but empty list: the handshake succeeds and the next read meets the end of the
  // stream, hence the text about an unfilled buffer.
  cases.push_back({"helper hangs up", script(false, false, false, std::vector<HelperReply>{}),
                   "open, helper, walk \\\\?\\C:\\",
                   "WALK",
                   {"[C:] " + denied + "; failed to fill whole buffer — falling back to directory walk (no admin needed)\n"}});
  for (Case& c : cases) {
    ScanProgress progress;
    Result<VolumeIndex> index = scan_drive_index('C', progress, c.script.env());
    ASSERT_TRUE(index.ok()) << c.name << ": " << index.error();
    EXPECT_EQ(joined(c.script.calls()), c.calls) << c.name;
    EXPECT_EQ(index->method, c.method) << c.name;
    EXPECT_EQ(c.script.lines(), c.lines) << c.name;
    // The volume has to be closed before the walk lists its first folder. In the cases without a
    // walk the flag simply keeps its initial false.
    EXPECT_FALSE(*c.script.volume_open_during_walk) << c.name;
    EXPECT_EQ(progress.phase.load(), 1) << c.name;
    // A walk carries no journal position, even in the case where the volume opened and its journal
    // could have answered with 80 bytes.
    if (c.method == "WALK") {
      EXPECT_FALSE(index->journal.has_value()) << c.name;
      EXPECT_EQ(index->usn_cursor, 0u) << c.name;
    }
  }
}

TEST(DriveScan, HelperScanFillsProgressAndJournal) {
  Script s;
  EntriesReply chunk;
  // Record 301 names 300 as its parent, so the chunk holds the folder "a" with the file "b" in it,
  // and two entries are counted.
  chunk.entries = {{300, ScanRecord{5, "a", true, 0, 0, 0}}, {301, ScanRecord{300, "b", false, 5, 8, 9}}};
  s.helper = std::vector<HelperReply>{ProgressReply{1, 50}, chunk, ScanDoneReply{JournalPosition{7, 8}, "MFT"}};
  ScanProgress progress;
  Result<VolumeIndex> index = scan_drive_index('C', progress, s.env());
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->method, "MFT");
  EXPECT_EQ(index->journal, (JournalPosition{7, 8}));
  EXPECT_EQ(index->usn_cursor, 8u);
  EXPECT_EQ(index->records.size(), 2u);
  EXPECT_EQ(progress.entries.load(), 2u);
  // The helper's last report was 50, so 255 shows that the percentage is reset at the end instead
  // of keeping that value.
  EXPECT_EQ(progress.pct.load(), 255);
}

TEST(DriveScan, EmptyHelperScanIsAnEmptyIndex) {
  Script s;
  // The end arrives without any entries. That is a complete answer and must not be taken for a
  // failure, so no walk follows, unlike when the helper hangs up.
  s.helper = std::vector<HelperReply>{ScanDoneReply{std::nullopt, "USN"}};
  ScanProgress progress;
  Result<VolumeIndex> index = scan_drive_index('C', progress, s.env());
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->records.size(), 0u);
  EXPECT_EQ(joined(s.calls()), "open, helper");
}

TEST(DriveScan, FailedWalkOfAMappedDrive) {
  Script s;
  s.walk_ok = false;
  s.mapped_to = "//srv/share";
  ScanProgress progress;
  Result<VolumeIndex> index = scan_drive_index('Z', progress, s.env());
  ASSERT_FALSE(index.ok());
  // The mount source "//srv/share" comes back with backslashes. The text starts with a tag and the
  // bare network path, each closed by a bar, ahead of the sentence for the reader.
  EXPECT_EQ(index.error(),
            "MAPPED|\\\\srv\\share|Z: is a network drive mapped to \\\\srv\\share. When Vorlisk runs as "
            "administrator, Windows hides per-user drive mappings from it — scan the network path instead.");
  // The same failure without a mapping gives the plain error, so the long message depends on the
  // mount found and not on the letter Z.
  Script plain;
  plain.walk_ok = false;
  EXPECT_EQ(scan_drive_index('Z', progress, plain.env()).error(), "cannot access Z: (Win32 error 3)");
}

// A drive character that is not an ASCII letter reaches every step as it is: the
// real volume open and network-drive lookup over the platform, the helper's Scan
// request, and the walk of its root, whose text is the answer.
TEST(DriveScan, CharacterOutsideAsciiGoesDownTheWholeOrder) {
  Script s;
  s.walk_ok = false;
  // Another refusal than the default, so the line gives the generic text with error 2 and not the
  // one about administrator rights.
  s.refusal = SYS_ERROR_FILE_NOT_FOUND;
  s.helper = std::vector<HelperReply>{ErrorReply{"invalid drive letter"}};
  ScanEnvironment env = s.env();

  ScanProgress progress;
  Result<VolumeIndex> index = scan_drive_index(U'\u00DC', progress, env);
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error(), "cannot access \u00DC: (Win32 error 3)");
  EXPECT_EQ(s.opened, std::vector<char32_t>{U'\u00DC'});
  EXPECT_EQ(joined(s.calls()), "open, helper, walk \\\\?\\\u00DC:\\");
  EXPECT_EQ(s.lines(), std::vector<std::string>{"[\u00DC:] Could not open volume \u00DC: (Win32 error 2).; invalid drive "
                                              "letter — falling back to directory walk (no admin needed)\n"});
  const std::vector<std::string> sent_frames = frames(s.helper_stream->output);
  ASSERT_EQ(sent_frames.size(), 2u) << "the handshake, then the scan request";
  Result<HelperRequest> sent = decode_request(sent_frames[1]);
  ASSERT_TRUE(sent.ok()) << sent.error();
  // Compares the code point after a round trip through the encoded request, so a letter cut to one
  // byte of its UTF-8 form would show.
  EXPECT_EQ(std::get<ScanRequest>(*sent).drive, U'\u00DC');
}

TEST(FolderScan, RootsAndErrors) {
  struct Case {
    std::string path;
    bool walk_ok;
    std::optional<std::string> mapped;
    std::string outcome;  // the walked root, or the error
  };
  // The rows cover the trimming of the path, the long-path form of a Windows root and the choice
  // of error. For "z:\Projects\x" the letter is raised to Z and the rest of the path is appended
  // to the share. The last row sets a mapping as well, but a path that is already a network path
  // has no drive letter to look up, so its error stays plain.
  const std::vector<Case> cases = {
      {"C:\\", true, std::nullopt, "walk \\\\?\\C:\\"},
      {"  /srv/data/", true, std::nullopt, "walk /srv/data"},
      {"/srv/data/ ", true, std::nullopt, "walk /srv/data/ "},  // a POSIX name may end in a blank
      {"   ", true, std::nullopt, "empty path"},
      {"z:\\Projects\\x", false, "//srv/share",
       mapped_drive_message('Z', "\\\\srv\\share\\Projects\\x")},
      {"Z:\\Projects", false, std::nullopt, "cannot access Z:\\Projects (Win32 error 3)"},
      {"\\\\srv\\share", false, "//other/x", "cannot access \\\\srv\\share (Win32 error 3)"},
  };
  for (const Case& c : cases) {
    Script s;
    s.walk_ok = c.walk_ok;
    s.mapped_to = c.mapped;
    ScanProgress progress;
    Result<VolumeIndex> index = scan_folder_index(c.path, progress, s.env());
    if (index.ok()) {
      // The whole call log must equal the one walk, which also shows that a folder scan tries
      // neither the volume nor the helper, even for "C:\".
      EXPECT_EQ(joined(s.calls()), c.outcome) << c.path;
      EXPECT_EQ(index->method, "WALK");
      EXPECT_FALSE(index->journal.has_value());
      EXPECT_EQ(progress.phase.load(), 1);
      EXPECT_EQ(progress.pct.load(), 255) << "a walk leaves pct alone";
    } else {
      // A row that expected a walk but failed is caught here too, since its "walk ..." text
      // matches no error message.
      EXPECT_EQ(index.error(), c.outcome) << c.path;
    }
  }
}

}  // namespace
}  // namespace vorlisk
