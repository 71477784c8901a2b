// Live-monitor benchmark: how fast the volume monitor applies journal changes to
// a large index, and how long a batch waits for its "index-update".
//
//   bench_monitor [--records N] [--changes N] [--peer-files N]
//                 (defaults: 1000000 records, 500000 changes, 100000 peer files)
//
// Throughput: the real monitor thread (direct mode) reads 64 KiB journal buffers
// of USN_RECORD_V2 records, made beforehand and served as fast as it asks, from
// a journal source in memory; each buffer mixes content changes of existing
// files (40 %), new files (30 %), renames (20 %) and deletions (10 %), and every
// file's size is read by id from an in-memory table. It resolves, applies under
// the lock and formats every change line (the lines are counted, not printed).
// Figure: changes applied per second (target at least 100,000).
//
// Latency: the same monitor with one small batch every 50 ms for 3 s; for each
// batch the time from its read returning to the "index-update" that first counts
// it, and the gaps between announcements (the rule: none closer than 300 ms).
//
// Peers: a rebuild of the whole index (what a rescan costs instead of applying
// the changes), and plocate's updatedb, the tool a Linux user picks to keep a
// file-name database current, re-reading a tree of --peer-files files after 1,000
// of them changed (it has no journal to follow).
#include <fmt/format.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/volume_index.h"
#include "mft/journal_batch.h"
#include "monitor/volume_monitor.h"
#include "platform/process_start.h"
#include "platform/volume_access.h"
#include "support/generate_records.h"
#include "support/grouped.h"
#include "support/smoke.h"
#include "support/verdict.h"

namespace {

using namespace vorlisk;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double TARGET_CHANGES_PER_SECOND = 100'000;

void put(std::string& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

std::string usn_record(uint64_t frn, uint64_t parent, uint32_t reason, bool dir, const std::u16string& name) {
  size_t len = (60 + 2 * name.size() + 7) & ~size_t{7};
  std::string r(len, '\0');
  put(r, 0, len, 4);
  put(r, 4, 2, 2);
  put(r, 8, frn | (uint64_t{1} << 48), 8);
  put(r, 16, parent | (uint64_t{1} << 48), 8);
  put(r, 40, reason, 4);
  put(r, 52, dir ? 0x10 : 0x20, 4);
  put(r, 56, 2 * name.size(), 2);
  put(r, 58, 60, 2);
  for (size_t i = 0; i < name.size(); ++i) put(r, 60 + 2 * i, name[i], 2);
  return r;
}

// Serves prepared read outputs in order; `gap` between them when set; after the
// last one, empty batches (a read that timed out) until it is told to end.
class PreparedJournal final : public JournalSource {
 public:
  std::deque<std::string> outputs;
  std::chrono::milliseconds gap{0};
  std::vector<SteadyClock::time_point> served;  // when each prepared output went out
  std::atomic<bool> drained{false};

  ControlOutcome query(std::span<uint8_t>) override { return {0, SYS_ERROR_JOURNAL_NOT_ACTIVE}; }
  ControlOutcome enum_data(std::span<const uint8_t>, std::span<uint8_t>) override {
    return {0, SYS_ERROR_JOURNAL_NOT_ACTIVE};
  }
  ControlOutcome read_journal(std::span<const uint8_t>, std::span<uint8_t> out) override {
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
    if (outputs.empty()) {
      drained = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::memcpy(out.data(), &next_usn_, 8);
      return {8, 0};
    }
    std::string b = std::move(outputs.front());
    outputs.pop_front();
    std::memcpy(out.data(), b.data(), b.size());
    std::memcpy(&next_usn_, b.data(), 8);
    served.push_back(SteadyClock::now());
    return {b.size(), 0};
  }

 private:
  uint64_t next_usn_ = 0;
};

class TableFiles final : public FileIdSource {
 public:
  std::optional<FileIdAttributes> read_by_id(uint64_t frn) override {
    return FileIdAttributes{static_cast<int64_t>(frn % 100'000), 133'000'000'000'000'000ULL + frn};
  }
};

class Location final : public MonitoredVolume {
 public:
  explicit Location(VolumeIndex index) : index_(std::move(index)) {}
  bool with_index(const std::function<void(VolumeIndex&)>& fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    fn(index_);
    return true;
  }
  void emit_update(std::string_view payload) override {
    emits.emplace_back(SteadyClock::now(), std::string(payload));
  }
  std::vector<std::pair<SteadyClock::time_point, std::string>> emits;  // under the lock

 private:
  std::mutex mutex_;
  VolumeIndex index_;
};

struct Workload {
  std::vector<Frn> files, dirs;
};

Workload pick(const VolumeIndex& index) {
  Workload w;
  for (const IndexRecord& r : index.records) (r.is_dir ? w.dirs : w.files).push_back(r.frn);
  return w;
}

// `count` changes in 64 KiB read outputs.
std::deque<std::string> make_outputs(const Workload& w, size_t count, uint64_t& next_frn, size_t per_output = 0) {
  std::mt19937_64 rng(42);
  std::deque<std::string> outputs;
  std::string cur;
  uint64_t usn = 1000;
  auto flush = [&] {
    put(cur, 0, usn, 8);
    outputs.push_back(std::move(cur));
    cur.clear();
  };
  size_t in_cur = 0;
  for (size_t i = 0; i < count; ++i) {
    if (cur.empty()) cur.assign(8, '\0');
    uint64_t roll = rng() % 10;
    Frn file = w.files[rng() % w.files.size()];
    Frn dir = w.dirs[rng() % w.dirs.size()];
    std::string r;
    if (roll < 4) {
      r = usn_record(file, dir, USN_REASON_DATA_EXTEND, false, u"changed.dat");
    } else if (roll < 7) {
      r = usn_record(next_frn++, dir, USN_REASON_FILE_CREATE, false, u"new file " + std::u16string(1, u'a' + i % 26) + u".txt");
    } else if (roll < 9) {
      r = usn_record(file, dir, USN_REASON_RENAME_NEW_NAME, false, u"renamed.txt");
    } else {
      r = usn_record(file, dir, USN_REASON_FILE_DELETE, false, u"gone.txt");
    }
    if (cur.size() + r.size() > JOURNAL_READ_BUFFER_BYTES || (per_output && in_cur == per_output)) {
      flush();
      cur.assign(8, '\0');
      in_cur = 0;
    }
    cur += r;
    ++usn;
    ++in_cur;
  }
  if (!cur.empty()) flush();
  return outputs;
}

struct MonitorRun {
  std::shared_ptr<PreparedJournal> journal = std::make_shared<PreparedJournal>();
  std::atomic<uint64_t> lines{0};
};

class Forward final : public JournalSource {
 public:
  explicit Forward(std::shared_ptr<PreparedJournal> j) : j_(std::move(j)) {}
  ControlOutcome query(std::span<uint8_t> o) override { return j_->query(o); }
  ControlOutcome enum_data(std::span<const uint8_t> i, std::span<uint8_t> o) override { return j_->enum_data(i, o); }
  ControlOutcome read_journal(std::span<const uint8_t> i, std::span<uint8_t> o) override {
    return j_->read_journal(i, o);
  }

 private:
  std::shared_ptr<PreparedJournal> j_;
};

struct Timing {
  double wall = 0;  // seconds from the start to the last prepared batch applied
  double cpu = 0;   // processor seconds of the monitor thread in that time
};

double thread_cpu_seconds(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts the lines it is given.
class CountedLines final : public LineSink {
 public:
  explicit CountedLines(std::atomic<uint64_t>& count) : count_(count) {}
  void line(std::string_view) override { count_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t>& count_;
};

// The real platform but for the volume (the prepared journal and the table of
// files) and the lines (counted).
class BenchVolumes final : public LinuxVolumeAccess {
 public:
  explicit BenchVolumes(MonitorRun& run) : run_(run) {}
  VolumeOpenOutcome open_volume(char32_t) const override {
    VolumeHandle v;
    v.journal = std::make_unique<Forward>(run_.journal);
    v.files = std::make_unique<TableFiles>();
    return {std::move(v)};
  }

 private:
  MonitorRun& run_;
};

// Runs the monitor until the journal is drained.
Timing run_monitor(Location& location, MonitorRun& run) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const MonitorEnvironment env{std::make_shared<LinuxPlatform>(PlatformSeams{
                                   .volumes = std::make_shared<BenchVolumes>(run),
                                   .lines = std::make_shared<CountedLines>(run.lines)}),
                               {}};
  const auto start = SteadyClock::now();
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "monitor");  // for profilers
    volume_monitor(location, MonitorJob{1, 'C', 7, 1000, stop}, env);
  });
  while (!run.journal->drained) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto end = SteadyClock::now();
  const double cpu = thread_cpu_seconds(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the last announcement
  stop->store(true);
  t.join();
  return Timing{std::chrono::duration<double>(end - start).count(), cpu};
}

using vorlisk::bench::grouped;

uint64_t changes_in(const std::string& payload) {
  size_t at = payload.find("\"changes\":");
  return at == std::string::npos ? 0 : std::stoull(payload.substr(at + 10));
}

void bench_throughput(size_t records, size_t changes) {
  VolumeIndex index = build_volume_index(
      "C:", bench::generate_scan_records(records), Stopwatch(*real_clock()), METHOD_MFT);
  Workload w = pick(index);
  uint64_t next_frn = records + 1000;
  MonitorRun run;
  run.journal->outputs = make_outputs(w, changes, next_frn);
  size_t buffers = run.journal->outputs.size();
  Location location(std::move(index));
  Timing timing = run_monitor(location, run);
  uint64_t applied = location.emits.empty() ? 0 : changes_in(location.emits.back().second);
  double rate = static_cast<double>(changes) / timing.wall;
  double cpu_rate = timing.cpu > 0 ? static_cast<double>(changes) / timing.cpu : 0;
  fmt::print("Throughput into a {}-record index\n", grouped(records));
  fmt::print("  {} journal records in {} buffers of up to 64 KiB: {:.0f} ms, {} changes per second "
             "(target at least {}): {}\n",
             grouped(changes), buffers, timing.wall * 1e3, grouped(static_cast<uint64_t>(rate)),
             grouped(static_cast<uint64_t>(TARGET_CHANGES_PER_SECOND)),
             bench::verdict(rate >= TARGET_CHANGES_PER_SECOND));
  fmt::print("  the monitor thread runs at background priority (nice 19): it used {:.0f} ms of processor time, "
             "{} changes per processor second{}\n",
             timing.cpu * 1e3, grouped(static_cast<uint64_t>(cpu_rate)),
             timing.cpu < timing.wall * 0.8 ? " (it waited for the processor: the machine is busy)" : "");
  fmt::print("  changes that altered the index: {}, change lines formatted: {}, announcements: {}\n",
             grouped(applied), grouped(run.lines.load()), location.emits.size());

  const auto rebuild_start = SteadyClock::now();
  VolumeIndex rebuilt = build_volume_index(
      "C:", bench::generate_scan_records(records), Stopwatch(*real_clock()), METHOD_MFT);
  fmt::print("  peer, a rescan instead: rebuilding the {}-record index alone takes {:.0f} ms (scan not counted)\n",
             grouped(rebuilt.records.size()),
             std::chrono::duration<double, std::milli>(SteadyClock::now() - rebuild_start).count());
}

void bench_latency(size_t records) {
  VolumeIndex index = build_volume_index(
      "C:", bench::generate_scan_records(records), Stopwatch(*real_clock()), METHOD_MFT);
  Workload w = pick(index);
  uint64_t next_frn = records + 1000;
  MonitorRun run;
  run.journal->outputs = make_outputs(w, 60 * 20, next_frn, 20);  // 60 batches of 20
  run.journal->gap = std::chrono::milliseconds(50);
  Location location(std::move(index));
  run_monitor(location, run);

  // Each batch's latency: to the first announcement whose count covers it.
  std::vector<double> latencies;
  const auto& served = run.journal->served;
  size_t e = 0;
  for (size_t b = 0; b < served.size(); ++b) {
    // The first announcement after a batch was read counts it: the batch is
    // applied before the next read, and announcements happen only while applying.
    while (e < location.emits.size() && location.emits[e].first < served[b]) ++e;
    if (e == location.emits.size()) break;
    latencies.push_back(std::chrono::duration<double, std::milli>(location.emits[e].first - served[b]).count());
  }
  double min_gap = 1e9;
  for (size_t i = 1; i < location.emits.size(); ++i) {
    min_gap = std::min(min_gap, std::chrono::duration<double, std::milli>(location.emits[i].first -
                                                                            location.emits[i - 1].first).count());
  }
  std::sort(latencies.begin(), latencies.end());
  fmt::print("Latency, one batch of 20 changes every 50 ms for 3 s\n");
  if (latencies.empty()) {
    fmt::print("  no announcement measured\n");
    return;
  }
  fmt::print("  batch to its index-update: median {:.0f} ms, worst {:.0f} ms over {} batches\n",
             latencies[latencies.size() / 2], latencies.back(), latencies.size());
  fmt::print("  announcements: {}, closest two {:.0f} ms apart (rule: at least 300 ms): {}\n", location.emits.size(),
             min_gap, min_gap >= 300 ? "ok" : "BROKEN");
}

// plocate's updatedb over a tree of `files` files, after 1,000 of them changed.
void bench_updatedb(size_t files) {
  const char* updatedb = "/usr/bin/updatedb";
  if (access(updatedb, X_OK) != 0) {
    fmt::print("Peer updatedb: not installed (package plocate)\n");
    return;
  }
  char pattern[] = "/tmp/vorlisk-bench-monitor-XXXXXX";
  if (!mkdtemp(pattern)) return;
  fs::path root = pattern;
  for (size_t i = 0; i < files; ++i) {
    fs::path dir = root / fmt::format("d{}", i / 1000) / fmt::format("s{}", (i / 50) % 20);
    if (i % 50 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("file {}.txt", i)) << 'x';
  }
  std::string db = (root / "db").string();
  auto timed = [&] {
    const auto start = SteadyClock::now();
    auto ran = run_program_captured(updatedb, {"-l", "0", "-U", root.string(), "-o", db});
    int rc = ran ? ran->exit_code : -1;
    return std::make_pair(rc, std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  };
  auto first = timed();
  for (size_t i = 0; i < 1000; ++i) {
    size_t k = i * (files / 1000);
    fs::path dir = root / fmt::format("d{}", k / 1000) / fmt::format("s{}", (k / 50) % 20);
    std::ofstream(dir / fmt::format("added {}.txt", i)) << 'y';
  }
  auto again = timed();
  fmt::print("Peer updatedb (plocate) on {} files: first run {:.0f} ms, after 1,000 new files {:.0f} ms{}\n",
             grouped(files), first.second, again.second, first.first == 0 && again.first == 0 ? "" : " (failed)");
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  size_t records = bench::full_or_smoke<size_t>(1'000'000, 10'000);
  size_t changes = bench::full_or_smoke<size_t>(500'000, 5'000);
  size_t peer_files = bench::full_or_smoke<size_t>(100'000, 2'000);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    size_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (arg == "--records") records = value;
    if (arg == "--changes") changes = value;
    if (arg == "--peer-files") peer_files = value;
  }
  std::ifstream loadavg("/proc/loadavg");
  double load = 0;
  loadavg >> load;
  fmt::print("Machine: {} logical processors, load average {:.1f}\n", std::thread::hardware_concurrency(), load);
  bench_throughput(records, changes);
  bench_latency(records);
  bench_updatedb(peer_files);
  return 0;
}
