// One thread per client. During a Scan the connection thread and the heartbeat
// share the stream through PipeWriter, which keeps whole frames apart; the
// heartbeat is joined before the result goes out, so no Progress follows the
// first Entries. A Watch owns its volume handle, cursor and 64 KiB buffer.
#include "service/server/helper_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <vector>

#include "index/scan_list.h"
#include "platform/accounts.h"
#include "btrfs/btrfs_scan.h"
#include "ext4/ext4_scan.h"
#include "platform/file_access.h"
#include "platform/memory_hint.h"
#include "platform/process_control.h"
#include "service/helper_peers.h"
#include "service/listing_rights.h"
#include "mft/mft_reader.h"
#include "mft/usn_enum.h"
#include "mft/journal_batch.h"
#include "platform/os_error.h"
#include "text/text.h"
#include "walk/feed_tracker.h"
#include "service/pipe_protocol.h"
#include "service/server/feed_hub.h"
#include "service/server/member_reads.h"

namespace vorlisk {
namespace {

HelperServeEnvironment complete(const HelperServeEnvironment& given) {
  HelperServeEnvironment env = given;
  if (!env.platform) env.platform = real_platform();
  if (!env.feeds) {
    static const std::shared_ptr<FeedHub> process_feeds = std::make_shared<FeedHub>();
    env.feeds = process_feeds;
  }
  if (!env.budgets) {
    static const std::shared_ptr<AccountBudgets> process_budgets = std::make_shared<AccountBudgets>();
    env.budgets = process_budgets;
  }
  if (!env.clock) env.clock = real_clock();
  return env;
}

// An ASCII letter in either case; the drive as the volume opener takes it.
std::optional<char> drive_letter(char32_t drive) {
  char32_t upper = drive & ~char32_t{0x20};
  if (upper < U'A' || upper > U'Z') return std::nullopt;
  return static_cast<char>(drive);
}

// The stream of one connection shared with the scan's heartbeat.
struct PipeWriter {
  std::mutex mutex;
  ByteStream& stream;
};

// How a scan's entries are counted against its account: by the listings of
// its budgeted platform (a walk), or, for a read in a process of its own that
// only tells how far it got, by that count at every beat.
enum class ChargeBy { listings, progress };

// The heartbeat of one Scan: every period while the scan runs, the progress.
// A write that fails means the client has gone: the scan's cancel is raised
// (a read in a process of its own ends it) and `charge`, when given, is told,
// so that a walk stops too. Charged by progress, a count beyond the account's
// budget raises the cancel as well.
class Heartbeat {
 public:
  Heartbeat(PipeWriter& writer, ScanProgress& progress, std::chrono::milliseconds period,
            RequestCharge* charge = nullptr, ChargeBy by = ChargeBy::listings)
      : writer_(writer), progress_(progress), period_(period), charge_(charge), by_(by) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // The scan still runs and answers, without Progress replies.
    }
  }
  ~Heartbeat() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
      if (cv_.wait_for(lock, period_, [this] { return !running_; })) return;
      ProgressReply p{progress_.entries.load(), progress_.pct.load()};
      if (charge_ && by_ == ChargeBy::progress && p.entries > charge_->held() &&
          !charge_->take(p.entries - charge_->held())) {
        progress_.cancel.store(true);
        return;
      }
      std::lock_guard<std::mutex> write(writer_.mutex);
      if (!write_reply_frame(writer_.stream, p)) {
        progress_.cancel.store(true);
        if (charge_) charge_->client_gone();
        return;
      }
    }
  }

  PipeWriter& writer_;
  ScanProgress& progress_;
  std::chrono::milliseconds period_;
  RequestCharge* charge_;
  const ChargeBy by_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = true;
  std::thread thread_;
};

// The refusal of a request that would take its account past its budget.
std::string over_budget_text(std::string_view root, const RequestCharge& charge) {
  return fmt::format("{} and the other requests of this account hold more than the {} entries that the helper keeps "
                     "for one account",
                     root, charge.entries_per_account());
}

// Sends the result under the writer lock: full chunks, the rest, ScanDone.
Status send_scan_result(PipeWriter& writer, ScanMap&& map, const std::optional<JournalPosition>& journal,
                        std::string_view method, uint64_t root_alloc_size = 0) {
  std::lock_guard<std::mutex> lock(writer.mutex);
  EntriesReply chunk;
  chunk.entries.reserve(std::min(map.size(), ENTRIES_PER_CHUNK));
  for (auto it = map.begin(); it != map.end(); it = map.erase(it)) {
    chunk.entries.emplace_back(it->first, std::move(it->second));
    if (chunk.entries.size() == ENTRIES_PER_CHUNK) {
      if (Status s = write_reply_frame(writer.stream, chunk); !s) return s;
      chunk.entries.clear();
      chunk.entries.reserve(std::min(map.size(), ENTRIES_PER_CHUNK));
    }
  }
  if (!chunk.entries.empty()) {
    if (Status s = write_reply_frame(writer.stream, chunk); !s) return s;
  }
  return write_reply_frame(writer.stream, ScanDoneReply{journal, std::string(method), root_alloc_size});
}

void serve_scan(ByteStream& stream, const ScanRequest& request, const HelperServeEnvironment& env) {
  std::optional<char> letter = drive_letter(request.drive);
  if (!letter) {
    (void)write_reply_frame(stream, ErrorReply{"invalid drive"});
    return;
  }
  Result<VolumeHandle> opened = open_volume(env.platform->volumes(), static_cast<unsigned char>(*letter));
  if (!opened) {
    (void)write_reply_frame(stream, ErrorReply{opened.error()});
    return;
  }
  Status outcome;
  {
    VolumeHandle volume = std::move(*opened);  // closed at the end of this block
    std::optional<JournalPosition> journal = query_journal_position(volume);
    ScanProgress progress;
    PipeWriter writer{{}, stream};
    std::optional<Result<ScanMap>> result;
    std::string_view method = METHOD_MFT;
    {
      Heartbeat heartbeat(writer, progress, env.heartbeat);
      {
        BackgroundScope background(env.platform->processes());
        result.emplace(read_mft(volume, progress));
        if (!*result) {
          env.platform->lines().line(fmt::format("[svc {}:] MFT scan failed ({}); trying USN enumeration\n", *letter,
                                     result->error()));
          result.emplace(enum_usn_records(volume, static_cast<unsigned char>(*letter), progress));
          method = METHOD_USN;
        }
      }
      heartbeat.stop();
    }
    if (*result) {
      outcome = send_scan_result(writer, std::move(**result), journal, method);
    } else {
      outcome = make_error(result->error());
    }
  }
  if (!outcome) (void)write_reply_frame(stream, ErrorReply{outcome.error()});
}

// The path of an entry below the scanned folder ("a/b"), from its parents.
std::string path_below(const ScanMap& entries, Frn frn) {
  std::vector<const std::string*> names;
  for (Frn at = frn; at != ROOT_FRN && names.size() <= entries.size();) {
    auto it = entries.find(at);
    if (it == entries.end()) break;
    names.push_back(&it->second.name);
    at = it->second.parent_frn;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path.push_back('/');
    path.append(**it);
  }
  return path;
}

// The replies carry no file numbers, so the helper decides what an index build
// would: of the names of one hard-linked file that are sent, every one but the
// name whose path sorts first (then the lower number) is a further name that
// counts no bytes.
void mark_further_names(ScanMap& entries) {
  std::unordered_map<uint64_t, std::vector<Frn>> by_inode;
  for (const auto& [frn, record] : entries) {
    if (!record.is_dir && record.inode != 0) by_inode[record.inode].push_back(frn);
  }
  for (auto& [inode, frns] : by_inode) {
    if (frns.size() < 2) continue;
    std::vector<std::pair<std::string, Frn>> names;
    for (Frn frn : frns) names.emplace_back(path_below(entries, frn), frn);
    const auto first = std::min_element(names.begin(), names.end());
    for (const auto& [path, frn] : names) {
      if (frn != first->second) entries.at(frn).extra_link = true;
    }
  }
}

// The folder read for one account: the location is opened as the account
// could reach it (the client resolved it as itself), the account must be able
// to list it, the read must be of that very folder, and only what the account
// could list, weighed after the read, is sent.
void serve_folder_scan(ByteStream& stream, const ScanFolderRequest& request, std::optional<uint32_t> peer_uid,
                       const HelperServeEnvironment& env) {
  auto refuse = [&](std::string text) { (void)write_reply_frame(stream, ErrorReply{std::move(text)}); };
  std::optional<AccountGroups> account = peer_uid ? account_groups_of(*peer_uid) : std::nullopt;
  if (!account) return refuse("the helper cannot tell which account asks");
  Result<NoLinksFolder> folder = open_member_folder(request.path, *account);
  if (!folder) return refuse(folder.error());
  // Declared before what the request holds, so that its entries are given back after all of it is freed.
  RequestCharge charge(env.budgets, account->uid);
  ScanProgress progress;
  PipeWriter writer{{}, stream};
  std::optional<Result<ScanList>> read;
  std::string_view method = METHOD_BTRFS;
  {
    Heartbeat heartbeat(writer, progress, env.heartbeat, &charge, ChargeBy::progress);
    BackgroundScope background(env.platform->processes());
    Ext4CheckedFolder checked{FileIdentity{folder->device(), folder->inode()},
                              [&](const std::string& below) -> Result<ScanList> {
                                if (charge.must_stop()) return make_error(over_budget_text(request.path, charge));
                                NoLinksOpen opened = open_folder_no_links(*folder, below);
                                const std::string path = (request.path == "/" ? "" : request.path) + "/" + below;
                                if (!opened.folder) return make_error(cannot_list_text(path));
                                return walk_held_folder(*opened.folder, path, progress, *env.platform);
                              }};
    read = read_btrfs_location(request.path, progress, *env.platform, checked.folder);
    if (!read) {
      method = METHOD_EXT4;
      read = read_ext4_location(request.path, progress, *env.platform, checked);
    }
    heartbeat.stop();
  }
  if (charge.gone()) return;
  // What the read found, whole, counts too.
  if (read && *read && (*read)->size() > charge.held()) (void)charge.take((*read)->size() - charge.held());
  if (charge.over_budget()) {
    read.reset();
    charge.give_back_all();
    return refuse(over_budget_text(request.path, charge));
  }
  if (!read) return refuse(request.path + " is not on btrfs or on an ext2/3/4 file system of a block device");
  if (!*read) return refuse(read->error());
  const uint64_t root_alloc_size = (*read)->root_alloc_size;  // the location's own, which the account may stat
  ScanMap entries = to_scan_map(std::move(**read));
  // The rights as they are now, after the read: a folder closed meanwhile stays closed.
  HeldFolderPermissions held(request.path, *folder);
  ListingRights rights(*account, held);
  if (!keep_listable(entries, request.path, rights)) return refuse(cannot_list_text(request.path));
  settle_links(entries, request.path, *folder, *account);
  mark_further_names(entries);
  if (Status sent = send_scan_result(writer, std::move(entries), std::nullopt, method, root_alloc_size); !sent) {
    refuse(sent.error());
  }
}

// The reads of the translation for one account, from the location's descriptor:
// an entry is read only in a folder that the account may list, a folder's own
// time only where the folder holding it may be listed, and a walk keeps what
// the account could list. The account's groups and rights are weighed again
// for every batch.
class MemberFeedFiles final : public FeedFiles {
 public:
  MemberFeedFiles(const ChangeFeedAccess& access, const Platform& platform, std::string root, NoLinksFolder folder,
                  AccountGroups account)
      : files_(access, platform, root), platform_(platform), root_(std::move(root)), folder_(std::move(folder)),
        account_(std::move(account)), permissions_(root_, folder_) {
    renew_rights(account_);
  }
  void renew_rights(AccountGroups account) {
    account_ = std::move(account);
    rights_.emplace(account_, permissions_);
  }
  const std::string& root() const { return root_; }
  const NoLinksFolder& folder() const { return folder_; }
  const AccountGroups& account() const { return account_; }
  ListingRights& rights() { return *rights_; }

  // Reached from the location's descriptor, name by name, as every read here.
  std::optional<std::string> handle_of(std::string_view path) override {
    std::optional<std::string> below = below_root(root_, path);
    if (!below) return std::nullopt;
    if (below->empty()) return handle_no_links(folder_, "");
    const size_t slash = below->rfind('/');
    NoLinksOpen holder = open_folder_no_links(folder_, slash == std::string::npos ? "" : below->substr(0, slash));
    if (!holder.folder) return std::nullopt;
    return handle_no_links(*holder.folder, slash == std::string::npos ? *below : below->substr(slash + 1));
  }
  std::optional<std::string> folder_path(std::string_view handle) override { return folder_path_on(folder_, handle); }
  std::optional<DirEntryView> stat_entry(std::string_view folder, std::string_view name) override {
    if (std::optional<std::string> below = below_root(root_, folder); name == "." && below && below->empty()) {
      // The location's own folder, whose holder lies outside it: read through its descriptor.
      if (!lists(folder)) return std::nullopt;
      return stat_entry_no_links(folder_, ".");
    }
    const std::string holder = name == "." ? parent_of(folder) : std::string(folder);
    if (!lists(holder)) return std::nullopt;
    std::optional<std::string> below = below_root(root_, holder);
    if (!below) return std::nullopt;
    NoLinksOpen opened = open_folder_no_links(folder_, *below);
    if (!opened.folder) return std::nullopt;
    const std::string own_name = name == "." ? std::string(folder.substr(folder.rfind('/') + 1)) : std::string(name);
    std::optional<DirEntryView> seen = stat_entry_no_links(*opened.folder, own_name);
    if (seen && seen->is_reparse && seen->is_dir) {
      seen->is_dir = member_sees_link_folder(*opened.folder, holder, own_name, account_);
    }
    return seen;
  }
  bool lists(std::string_view folder) override { return below_root(root_, folder) && rights_->may_list(folder); }
  // Only where the account may list the folder, through the folder's descriptor.
  std::optional<std::vector<std::string>> names_in(std::string_view path) override {
    std::optional<std::string> below = below_root(root_, path);
    if (!below || !rights_->may_list(path)) return std::nullopt;
    NoLinksOpen opened = open_folder_no_links(folder_, *below);
    if (!opened.folder) return std::nullopt;
    std::vector<std::string> names;
    const uint32_t error = platform_.files().folders().list(
        opened.folder->listing_path(), /*follow_link=*/true,
        [&](const DirEntryView& e) { names.push_back(from_system_bytes(e.name)); });
    if (error != 0) return std::nullopt;
    return names;
  }
  // Only a number: what the file's names hold is read by name, as above.
  std::optional<uint64_t> file_number(std::string_view handle) override { return files_.file_number(handle); }
  ScanList walk(std::string_view path) override {
    std::optional<std::string> below = below_root(root_, path);
    if (!below || !rights_->may_list(path)) return {};
    NoLinksOpen opened = open_folder_no_links(folder_, *below);
    if (!opened.folder) return {};
    ScanProgress progress;
    const std::optional<DirEntryView> own = stat_entry_no_links(*opened.folder, ".");
    const unsigned workers = own && own->is_dir && own->links == 2 ? 1 : 0;
    Result<ScanList> walked = walk_held_folder(*opened.folder, path, progress, platform_, workers);
    if (!walked) return {};
    ScanMap found = to_scan_map(std::move(*walked));
    if (!keep_listable(found, path, *rights_)) return {};
    settle_links(found, std::string(path), *opened.folder, account_);
    ScanList kept;
    for (const auto& [frn, record] : found) kept.add(frn, record);
    return kept;
  }

 private:
  static std::string parent_of(std::string_view folder) {
    const size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string_view::npos ? "/" : std::string(folder.substr(0, slash));
  }

  SystemFeedFiles files_;
  const Platform& platform_;
  std::string root_;
  NoLinksFolder folder_;
  AccountGroups account_;
  HeldFolderPermissions permissions_;
  std::optional<ListingRights> rights_;
};

// The location read for the account as it could list it, from its
// descriptor, sent, and the tracker of what was sent (its record numbers are
// the entries' own).
Status send_feed_scan(ByteStream& stream, MemberFeedFiles& files, std::unique_ptr<FeedTracker>& tracker,
                      RequestCharge& charge, const HelperServeEnvironment& env) {
  const std::string& root = files.root();
  // A read again replaces what the last one holds.
  tracker.reset();
  charge.give_back_all();
  const Stopwatch start(*env.clock);
  ScanProgress progress;
  PipeWriter writer{{}, stream};
  std::optional<Result<ScanList>> read;
  {
    const std::shared_ptr<const Platform> budgeted =
        budgeted_platform(env.platform, charge, *env.clock, start.start() + env.read_time);
    Heartbeat heartbeat(writer, progress, env.heartbeat, &charge);
    BackgroundScope background(env.platform->processes());
    read = walk_held_folder(files.folder(), root, progress, *budgeted);
    heartbeat.stop();
  }
  if (charge.gone()) return make_error("the client has gone");
  if (charge.over_budget()) {
    read.reset();
    charge.give_back_all();
    return make_error(over_budget_text(root, charge));
  }
  if (charge.late()) {
    read.reset();
    charge.give_back_all();
    return make_error(fmt::format("reading {} took longer than the {} s that the helper gives one request", root,
                                  std::chrono::duration_cast<std::chrono::seconds>(env.read_time).count()));
  }
  if (!*read) return make_error(read->error());
  const uint64_t root_alloc_size = (*read)->root_alloc_size;  // the location's own, which the account may stat
  ScanMap entries = to_scan_map(std::move(**read));
  files.renew_rights(files.account());
  if (!keep_listable(entries, root, files.rights())) return make_error(cannot_list_text(root));
  settle_links(entries, root, files.folder(), files.account());
  mark_further_names(entries);
  ScanMap mirrored = entries;
  {
    VolumeIndex mirror = build_volume_index(root, std::move(mirrored), start, METHOD_WALK);
    add_root_alloc_size(mirror, root_alloc_size);
    tracker = std::make_unique<FeedTracker>(mirror);
  }
  files.renew_rights(files.account());
  tracker->read_handles(files);
  return send_scan_result(writer, std::move(entries), std::nullopt, METHOD_WALK, root_alloc_size);
}

// Gives the allocator's free memory back to the system when a request that
// held many entries ends, so that what it held does not stay with the helper.
class ReleaseAfter {
 public:
  explicit ReleaseAfter(const RequestCharge& charge) : charge_(charge) {}
  ~ReleaseAfter() {
    if (charge_.peak() >= RELEASE_FROM) release_free_memory();
  }

 private:
  static constexpr uint64_t RELEASE_FROM = 100'000;
  const RequestCharge& charge_;
};

// A location followed for a member: its file system's feed (shared with every
// other location on it), the location as the member could list it, then the
// changes of every read that the member may see. The member's groups are read
// again for every batch: one who has left the helper's group loses the feed.
void serve_folder_feed(ByteStream& stream, const FeedFolderRequest& request, std::optional<uint32_t> peer_uid,
                       const HelperServeEnvironment& env) {
  auto refuse = [&](std::string text) { (void)write_reply_frame(stream, ErrorReply{std::move(text)}); };
  std::optional<AccountGroups> account = peer_uid ? account_groups_of(*peer_uid) : std::nullopt;
  if (!account) return refuse("the helper cannot tell which account asks");
  const std::string not_member = fmt::format(
      "live updates through the helper are for root and the members of the group {} only", HELPER_GROUP);
  if (!helper_peer_allowed(env.platform->environment(), account->uid)) return refuse(not_member);
  Result<NoLinksFolder> folder = open_member_folder(request.path, *account);
  if (!folder) return refuse(folder.error());
  // The feed first, so nothing that happens during the read is missed. The
  // reading and the translation keep this thread's priority, as the direct
  // monitor's do (monitor/folder_feed.cpp); the walks run in the background.
  Result<std::unique_ptr<FeedSubscription>> subscription = env.feeds->subscribe(request.path);
  if (!subscription) return refuse(subscription.error());
  // Declared before what the request holds, so that the release runs after all of it is freed.
  RequestCharge charge(env.budgets, account->uid);
  ReleaseAfter release(charge);
  MemberFeedFiles files(env.feeds->access(), *env.platform, request.path, std::move(*folder), *account);
  std::unique_ptr<FeedTracker> tracker;
  if (Status sent = send_feed_scan(stream, files, tracker, charge, env); !sent) return refuse(sent.error());
  auto last_sent = env.clock->steady_now();
  FeedCheckTurns turns(env.check_every, env.check_share, last_sent);
  for (;;) {
    FeedBatch batch = (**subscription).take(FEED_QUIET_REPORT);
    // Who the member is now: its groups as the database has them.
    std::optional<AccountGroups> now = account_groups_of(account->uid);
    if (!now || !helper_peer_allowed(env.platform->environment(), account->uid)) {
      env.platform->lines().line(
          fmt::format("[svc {}] uid {} is no longer a member of {}: its feed ends\n", request.path, account->uid,
                      HELPER_GROUP));
      return refuse(not_member);
    }
    if (batch.overflow) {
      env.platform->lines().line(fmt::format("[svc {}] change feed overflowed: location read again\n", request.path));
      files.renew_rights(std::move(*now));
      if (Status sent = send_feed_scan(stream, files, tracker, charge, env); !sent) return refuse(sent.error());
      continue;
    }
    files.renew_rights(std::move(*now));
    ChangesReply reply{batch.events.empty() ? std::vector<JournalChange>{} : tracker->translate(batch.events, files), 0};
    if (batch.events.empty()) {
      // Idle: a turn of the check, whose repairs go out as any other changes.
      if (std::optional<size_t> repaired = turns.take(*tracker, files, reply.changes, *env.clock); repaired && *repaired > 0) {
        env.platform->lines().line(fmt::format(
            "[svc {}] check of the location: {} entries differed from the disk and were repaired\n", request.path,
            *repaired));
      }
    }
    // An empty Changes after a quiet wait, and at least every quiet period
    // while the file system is busy elsewhere: the client knows that all is
    // sent, and a client that went away is noticed.
    const auto now_time = env.clock->steady_now();
    if (reply.changes.empty() && !batch.events.empty() && now_time - last_sent < FEED_QUIET_REPORT) continue;
    if (!write_reply_frame(stream, reply)) return;
    last_sent = now_time;
  }
}

void serve_watch(ByteStream& stream, const WatchRequest& request, const HelperServeEnvironment& env) {
  BackgroundScope background(env.platform->processes());  // until the connection ends
  Result<VolumeHandle> opened = open_volume(env.platform->volumes(), static_cast<unsigned char>(*drive_letter(request.drive)));
  if (!opened) {
    (void)write_reply_frame(stream, ErrorReply{opened.error()});
    return;
  }
  VolumeHandle volume = std::move(*opened);
  std::vector<uint8_t> buffer(JOURNAL_READ_BUFFER_BYTES);
  uint64_t cursor = request.start_usn;
  for (;;) {
    auto raw = read_journal_batch(volume, request.journal_id, cursor, buffer);
    if (!raw) {
      (void)write_reply_frame(stream, ErrorReply{raw.error()});
      return;
    }
    ChangesReply reply{resolve_journal_changes(std::move(*raw), volume), cursor};
    if (!write_reply_frame(stream, reply)) return;  // the client has gone
  }
}

}  // namespace

ConnectionEnd helper_connection(ByteStream& stream, const HelperServeEnvironment& given,
                                std::optional<uint32_t> peer_uid, ConnectionState* state) {
  const HelperServeEnvironment env = complete(given);
  // The stream's read bound is for a whole request, however its bytes trickle
  // in: a client sending a byte now and then never holds its slot for longer.
  const std::chrono::milliseconds per_request = stream.read_bound();
  // The stream's waits count on the real steady clock, and so does what is told of them.
  const Clock& stream_clock = *real_clock();
  for (;;) {
    if (state) state->reading_request.store(true);
    if (per_request.count() > 0) stream.set_read_deadline_within(per_request);
    const std::optional<Clock::SteadyTime> deadline = stream.read_deadline();
    Result<HelperRequest> request = read_request_frame(stream);
    stream.set_read_deadline(std::nullopt);
    // Unreadable, oversized, undecodable or too slow: closed without a reply.
    if (!request) {
      ConnectionEnd end;
      end.stalled = request.error() == os_error_text(ETIMEDOUT);
      if (end.stalled && deadline) end.waited = stream_clock.steady_now() - (*deadline - per_request);
      return end;
    }
    if (state) state->reading_request.store(false);
    if (std::holds_alternative<HandshakeRequest>(*request)) {
      (void)write_reply_frame(stream, HandshakeReply{});
    } else if (auto* scan = std::get_if<ScanRequest>(&*request)) {
      serve_scan(stream, *scan, env);
    } else if (auto* folder = std::get_if<ScanFolderRequest>(&*request)) {
      serve_folder_scan(stream, *folder, peer_uid, env);
    } else if (auto* feed = std::get_if<FeedFolderRequest>(&*request)) {
      serve_folder_feed(stream, *feed, peer_uid, env);
      return {};
    } else {
      const auto& watch = std::get<WatchRequest>(*request);
      if (!drive_letter(watch.drive)) {
        (void)write_reply_frame(stream, ErrorReply{"invalid drive"});
        continue;
      }
      serve_watch(stream, watch, env);
      return {};
    }
  }
}

// The connections being served, in all and by uid, and the slots themselves,
// so that a full server can give one account's slot to another.
struct HelperServer::Counts {
  struct Slot {
    uint32_t uid = 0;
    uint64_t order = 0;  // when it was taken
    std::shared_ptr<ByteStream> stream;
    std::shared_ptr<ConnectionState> state;
  };

  std::mutex mutex;
  size_t total = 0;
  std::map<uint32_t, size_t> by_uid;
  std::map<uint64_t, Slot> slots;  // by their order; a slot given to another account is gone from here
  uint64_t next = 0;

  // A slot for a connection of `uid`, or none. When every slot is taken, one of
  // the account that holds the most is cut for it, if that account holds at
  // least two more than `uid`; `taken` is told the uid of the cut one.
  std::optional<uint64_t> take(uint32_t uid, const std::shared_ptr<ByteStream>& stream,
                               const std::shared_ptr<ConnectionState>& state, size_t max_total, size_t max_per_uid,
                               std::optional<uint32_t>& taken) {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t mine = by_uid.count(uid) ? by_uid[uid] : 0;
    if (mine >= max_per_uid) return std::nullopt;
    if (total >= max_total) {
      auto most = std::max_element(by_uid.begin(), by_uid.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      if (most == by_uid.end() || most->second < mine + 2) return std::nullopt;
      const uint32_t hog = most->first;
      // Its oldest connection still reading a request, else its oldest.
      auto victim = slots.end();
      for (auto it = slots.begin(); it != slots.end(); ++it) {
        if (it->second.uid != hog) continue;
        if (victim == slots.end()) victim = it;
        if (it->second.state->reading_request.load()) {
          victim = it;
          break;
        }
      }
      if (victim == slots.end()) return std::nullopt;
      victim->second.stream->cut();
      release(victim);
      taken = hog;
    }
    ++total;
    ++by_uid[uid];
    slots.emplace(next, Slot{uid, next, stream, state});
    return next++;
  }
  // The slot `order` given back by its connection's end (nothing when it was
  // given to another account already).
  void give_back(uint64_t order) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = slots.find(order);
    if (it != slots.end()) release(it);
  }

 private:
  void release(std::map<uint64_t, Slot>::iterator it) {
    --total;
    if (--by_uid[it->second.uid] == 0) by_uid.erase(it->second.uid);
    slots.erase(it);
  }
};

HelperServer::HelperServer(HelperListener listener, HelperServerOptions options)
    : listener_(std::move(listener)), options_(std::move(options)), counts_(std::make_shared<Counts>()) {
  options_.serve = complete(options_.serve);
}

HelperServer::~HelperServer() = default;

Result<std::unique_ptr<HelperServer>> HelperServer::open(HelperServerOptions options) {
  Result<HelperListener> listener = HelperListener::listen_service(options.socket_path);
  if (!listener) return std::move(listener).take_error();
  return std::unique_ptr<HelperServer>(new HelperServer(std::move(*listener), std::move(options)));
}

void HelperServer::serve() {
  while (!closed_.load()) {
    Result<HelperListener::Accepted> client = listener_.accept();
    if (!client) {
      if (closed_.load()) return;
      // A client that left before it was accepted, or descriptors running out:
      // wait a moment and go on serving the others.
      const Clock& clock = options_.clock ? *options_.clock : *real_clock();
      if (!clock.sleep_unless_stopped(std::chrono::milliseconds(10), closed_)) return;
      continue;
    }
    const uint32_t uid = client->peer_uid;
    const bool served = options_.serves_peer ? options_.serves_peer(uid)
                                             : helper_peer_allowed(options_.serve.platform->environment(), uid);
    if (!served) continue;  // closed without a word
    std::shared_ptr<ByteStream> stream = std::move(client->stream);
    auto state = std::make_shared<ConnectionState>();
    std::optional<uint32_t> taken;
    const std::optional<uint64_t> slot =
        counts_->take(uid, stream, state, options_.max_connections, options_.max_connections_per_uid, taken);
    if (taken) {
      options_.serve.platform->lines().line(
          fmt::format("[svc] a connection of uid {} closed to serve uid {}: every slot was taken\n", *taken, uid));
      if (options_.on_slot_taken) options_.on_slot_taken(*taken);
    }
    if (!slot) continue;
    stream->set_read_bound(options_.request_idle);
    stream->set_write_bound(options_.reply_write_bound);
    auto active = active_;
    auto counts = counts_;
    try {
      active->fetch_add(1);
      std::thread([stream = std::move(stream), state, env = options_.serve, active, counts, uid, slot = *slot,
                   on_idle_drop = options_.on_idle_drop]() mutable {
        const ConnectionEnd end = helper_connection(*stream, env, uid, state.get());
        // Told before the close, so that whoever sees the close was told.
        if (end.stalled && on_idle_drop) on_idle_drop(uid, end.waited);
        counts->give_back(slot);
        stream.reset();
        active->fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      counts->give_back(*slot);
      active->fetch_sub(1);
    }
  }
}

void HelperServer::close() {
  closed_.store(true);
  listener_.shutdown();
}

Status run_pipe_server(const HelperServerOptions& options) {
  Result<std::unique_ptr<HelperServer>> server = HelperServer::open(options);
  if (!server) {
    const Platform& platform = options.serve.platform ? *options.serve.platform : *real_platform();
    platform.lines().line(fmt::format("helper socket {}: {}\n", options.socket_path, server.error()));
    return make_error("could not create helper pipe");
  }
  (*server)->serve();
  return make_error("could not create helper pipe");
}

}  // namespace vorlisk
