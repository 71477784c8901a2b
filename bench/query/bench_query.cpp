// Name search figures on generated drives of 1,000,000 and 10,000,000 records:
// the evaluation of typical queries (median and best of the repetitions;
// substring queries also report the name-block scan rate as bytes_per_second),
// the default order of 100,000 hits, sort_results by name and size, a
// fetch_results page and quick_search. After them, the targets: every query form
// at 10,000,000 records (median, best in brackets, of nine) under 20 ms pinned
// to four processors (quick search under 10 ms) and under 60 ms pinned to one,
// each with met or MISSED, then again on the four under a busy loop on each (the
// benchmark's own load, support/busy_load.h). The processors are the first of
// the set the benchmark was started with (as "taskset -c" gave it), and each
// pass prints the ones it used. Then the workers check at 1,000,000 records on
// the same four: each form on all workers and on one, interleaved, quiet and
// under that load, met when all workers take no longer than one. Last, the same words against
// plocate: a real tree of about 500,000 entries made from the generated records
// in a temp folder (kept between runs), indexed by the folder walk, and
// plocate's database of it, both counting case-insensitive matches in base
// names (system entries included); our search inside the process and the query
// line of a whole `vorlisk --bench <tree> <word>` run beside plocate's whole
// process.
//
//   bench_query --form TEXT [--form TEXT...] [--records N] [--workers W] [--runs R]
// times the queries given (TEXT "quick:WORDS" for the quick search) on their
// own, best and median wall time of R runs and the processor time of a run
// (default 10,000,000 records, all workers, 20 runs), with the load average:
// the short run to profile one form or to repeat a figure.
// Designated initializers name only the options a call sets; GCC 12 warns on the rest.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "query/commands/quick_search_command.h"
#include "query/commands/result_commands.h"
#include "query/commands/search_command.h"
#include "query/query_eval.h"
#include "query/query_state.h"
#include "support/best_of.h"
#include "support/busy_load.h"
#include "support/verdict.h"
#include "support/generated_folder.h"
#include "support/smoke.h"
#include "support/generate_records.h"
#include "support/peer_tools.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

constexpr VolumeId VOL = 1;

// The locations and the result set, as the query's commands take them.
struct QueryBenchState {
  Guarded<VolumeMap> volumes;
  Guarded<ResultSet> results;

  operator QueryContext() { return QueryContext{volumes, results, nullptr}; }
};

// One state per size, holding the generated index; built on first use.
QueryBenchState& state_of(int64_t records) {
  static std::map<int64_t, std::unique_ptr<QueryBenchState>> states;
  auto& slot = states[records];
  if (!slot) {
    slot = std::make_unique<QueryBenchState>();
    VolumeIndex index = build_volume_index("C:", bench::generate_scan_records(static_cast<size_t>(records)),
                                           vorlisk::Stopwatch(*vorlisk::real_clock()), METHOD_MFT);
    slot->volumes.lock()->emplace(VOL, std::move(index));
  }
  return *slot;
}

const VolumeIndex& index_of(QueryBenchState& state) { return state.volumes.lock()->at(VOL); }

void evaluate_on(benchmark::State& st, const char* text, bool scan_rate, unsigned workers) {
  QueryBenchState& app = state_of(st.range(0));
  const VolumeIndex& index = index_of(app);
  ParsedQuery query = parse_query(text);
  query.include_system = true;
  std::vector<uint32_t> out;
  for (auto _ : st) {
    out.clear();
    run_query_on_volume(index, query, out, {.max_workers = workers});
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["hits"] = static_cast<double>(out.size());
  if (scan_rate) st.SetBytesProcessed(static_cast<int64_t>(index.name_arena.size()) * st.iterations());
}

void evaluate(benchmark::State& st, const char* text, bool scan_rate) { evaluate_on(st, text, scan_rate, 0); }
// One thread: the scan rate of one core, which other load on the machine disturbs least.
void evaluate_one_core(benchmark::State& st, const char* text) { evaluate_on(st, text, true, 1); }

// The first 100,000 hits of every live record, in record order.
std::vector<Hit> hundred_thousand_hits(QueryBenchState& app) {
  const VolumeIndex& index = index_of(app);
  std::vector<Hit> hits;
  for (uint32_t i = 0; i < index.record_count() && hits.size() < 100'000; i += 7) hits.push_back({VOL, i});
  return hits;
}

void BM_default_order(benchmark::State& st, const char* text) {
  QueryBenchState& app = state_of(st.range(0));
  const std::vector<Hit> hits = hundred_thousand_hits(app);
  const ParsedQuery query = parse_query(text);
  auto volumes = app.volumes.lock();
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<Hit> work = hits;
    st.ResumeTiming();
    benchmark::DoNotOptimize(apply_default_order(*volumes, query, work));
  }
}

void BM_sort_results(benchmark::State& st, const char* key) {
  QueryBenchState& app = state_of(st.range(0));
  const std::vector<Hit> hits = hundred_thousand_hits(app);
  for (auto _ : st) {
    st.PauseTiming();
    app.results.lock()->hits = hits;
    st.ResumeTiming();
    benchmark::DoNotOptimize(sort_results(app, *real_clock(), key, false, false));
  }
}

void BM_fetch_results(benchmark::State& st) {
  QueryBenchState& app = state_of(st.range(0));
  app.results.lock()->hits = hundred_thousand_hits(app);
  for (auto _ : st) {
    std::string json = write_result_rows_json(fetch_results(app, 50'000, 500, false));
    benchmark::DoNotOptimize(json.data());
  }
}

void BM_quick_search(benchmark::State& st, const char* text) {
  QueryBenchState& app = state_of(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(quick_search(app, text, 8, *real_clock()));
}

// "3.1 times the four; ": a pass beside the pass on four processors.
std::string fmt_ratio(double ratio) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f times the four; ", ratio);
  return text;
}

// The best of the repetitions: other load on the machine only ever adds time.
double best_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void sizes(benchmark::internal::Benchmark* b) {
  if (bench::smoke_run()) {
    b->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(1)->MinTime(0.01);
    return;
  }
  b->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
      ->ComputeStatistics("best", best_of)->ReportAggregatesOnly(true);
}

// The real tree: every generated folder and file made on disk (files empty;
// names that repeat inside one folder become one entry).
struct RealTree {
  std::string root;
  std::string db;
  VolumeIndex index;
  bool ok = false;
};

bool make_tree(const std::string& root, const ScanMap& scan) {
  namespace fs = std::filesystem;
  const bench::GeneratedFolder state = bench::prepare_generated_folder(root, ".complete");
  if (state != bench::GeneratedFolder::empty) return state == bench::GeneratedFolder::complete;
  std::printf("generating %s ...\n", root.c_str());
  std::map<Frn, std::string> paths;  // folders made so far
  paths[ROOT_FRN] = root;
  std::error_code ec;
  fs::create_directories(root, ec);
  // Folders first, each once its parent exists (parents come from earlier folders).
  std::vector<std::pair<Frn, const ScanRecord*>> pending;
  for (const auto& [frn, record] : scan) {
    if (record.is_dir) pending.emplace_back(frn, &record);
  }
  while (!pending.empty()) {
    std::vector<std::pair<Frn, const ScanRecord*>> later;
    for (const auto& [frn, record] : pending) {
      auto parent = paths.find(record->parent_frn);
      if (parent == paths.end()) {
        later.emplace_back(frn, record);
        continue;
      }
      std::string path = parent->second + "/" + record->name;
      fs::create_directory(path, ec);
      paths[frn] = std::move(path);
    }
    if (later.size() == pending.size()) return false;
    pending.swap(later);
  }
  for (const auto& [frn, record] : scan) {
    if (record.is_dir) continue;
    auto parent = paths.find(record.parent_frn);
    if (parent == paths.end()) continue;
    const std::string path = parent->second + "/" + record.name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return false;
    ::close(fd);
  }
  return bench::finish_generated_folder(root, ".complete");
}

const RealTree& real_tree() {
  static RealTree tree = [] {
    RealTree t;
    const std::string base = std::filesystem::temp_directory_path().string() + (bench::smoke_run() ? "/vorlisk-bench-query-smoke" : "/vorlisk-bench-query");
    t.root = base + "/tree";
    t.db = base + "/plocate.db";
    if (!bench::have_tool("plocate") || !bench::have_tool("updatedb")) {
      std::printf("plocate or updatedb not found: no comparison\n");
      return t;
    }
    if (!make_tree(t.root, bench::generate_scan_records(bench::full_or_smoke<size_t>(500'000, 2'000)))) {
      std::printf("could not make the tree %s\n", t.root.c_str());
      return t;
    }
    // The configured pruned paths hold the temp folder, so none are pruned here.
    if (bench::run_peer({"updatedb", "-U", t.root, "-o", t.db, "-l", "no", "--prunepaths", "", "--prunenames", "",
                         "--prunefs", ""}) < 0) {
      std::printf("updatedb failed\n");
      return t;
    }
    ScanProgress progress;
    Result<ScanList> scan = walk_tree(t.root, progress, *real_platform());
    if (!scan) return t;
    t.index = build_volume_index(t.root, std::move(*scan), vorlisk::Stopwatch(*vorlisk::real_clock()), METHOD_WALK);
    std::printf("real tree: %s entries\n", std::to_string(t.index.record_count()).c_str());
    t.ok = true;
    return t;
  }();
  return tree;
}

// One query form of the targets: a query of run_query_on_volume, or the quick search.
struct QueryForm {
  const char* label;
  const char* text;
  bool quick = false;
  double target_ms = 20;  // on every processor
};

constexpr QueryForm QUERY_FORMS[] = {
    {"quick search \"set\"", "set", true, 10},
    {"substring \"set\"", "set"},
    {"rare substring \"zxqvjkwy\"", "zxqvjkwy"},
    {"wildcard \"img_*.jpg\"", "img_*.jpg"},
    {"extensions \"ext:pdf,docx\"", "ext:pdf,docx"},
    {"size and term \"size:>100mb report\"", "size:>100mb report"},
    {"time \"modified:>2025-06-01\"", "modified:>2025-06-01"},
    {"exclusion \"readme !node_modules\"", "readme !node_modules"},
    {"path with millions of hits \"path:steam\"", "path:steam"},
};
// Every form pinned to one processor.
constexpr double ONE_CORE_TARGET_MS = 60;
// The processors of the main pass, the first of the inherited set.
constexpr unsigned TARGET_PROCESSORS = 4;

// Median and best of `runs` evaluations of one form, in ms, and its hits.
struct FormTime {
  double median_ms = 0;
  double best_ms = 0;
  size_t hits = 0;
};

FormTime time_form(QueryBenchState& app, const QueryForm& form, int runs, unsigned workers = 0) {
  const VolumeIndex& index = index_of(app);
  ParsedQuery query = parse_query(form.text);
  query.include_system = true;
  std::vector<uint32_t> out;
  FormTime timed;
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    if (form.quick) {
      timed.hits = quick_search(app, form.text, 8, *real_clock()).size();
    } else {
      out.clear();
      run_query_on_volume(index, query, out, {.max_workers = workers});
      timed.hits = out.size();
    }
    times.push_back(bench::seconds_since(start) * 1000);
  }
  std::sort(times.begin(), times.end());
  timed.median_ms = times[times.size() / 2];
  timed.best_ms = times.front();
  return timed;
}

// Each form, its median against `target_ms` (0: the form's own target).
void print_forms(QueryBenchState& app, int runs, double target_ms, std::vector<double>* medians,
                 const std::vector<double>* compared_with) {
  size_t k = 0;
  for (const QueryForm& form : QUERY_FORMS) {
    const FormTime t = time_form(app, form, runs);
    const double target = target_ms > 0 ? target_ms : form.target_ms;
    if (medians) medians->push_back(t.median_ms);
    std::string ratio;
    if (compared_with && (*compared_with)[k] > 0) ratio = fmt_ratio(t.median_ms / (*compared_with)[k]);
    std::printf("  %-48s %9.2f ms (%.2f)  %9zu hits  %s(target < %.0f ms: %s; load %s)\n", form.label, t.median_ms,
                t.best_ms, t.hits, ratio.c_str(), target, bench::verdict(t.median_ms < target),
                bench::load_average().c_str());
    ++k;
  }
}

void print_query_targets() {
  const int64_t records = bench::full_or_smoke<int64_t>(10'000'000, 10'000);
  const int runs = bench::full_or_smoke(9, 1);
  QueryBenchState& app = state_of(records);
  std::printf("\nquery forms at %lld records, median (best) of %d (load %s)\n", static_cast<long long>(records), runs,
              bench::load_average().c_str());
  if (!bench::pin_to_first_processors(TARGET_PROCESSORS)) return;
  std::vector<double> pinned_medians;
  print_forms(app, runs, 0, &pinned_medians, nullptr);
  if (!bench::pin_to_first_processors(1)) return;
  print_forms(app, runs, ONE_CORE_TARGET_MS, nullptr, &pinned_medians);
  if (!bench::pin_to_first_processors(TARGET_PROCESSORS)) return;
  bench::BusyLoad load;
  std::printf("the same processors under load (%s):\n", load.describe().c_str());
  print_forms(app, runs, 0, nullptr, nullptr);
  load.stop();
  bench::unpin_processors();
}

// Each form on all workers and on one, in turn, best of `runs` each: all
// workers must take no longer than one.
void print_workers_check(QueryBenchState& app, int runs, const char* condition) {
  std::printf("all workers against one at %u records, %s (load %s):\n", static_cast<unsigned>(index_of(app).record_count()), condition,
              bench::load_average().c_str());
  for (const QueryForm& form : QUERY_FORMS) {
    if (form.quick) continue;
    double all = 1e30, one = 1e30;
    for (int r = 0; r < runs; ++r) {
      all = std::min(all, time_form(app, form, 1, 8).best_ms);
      one = std::min(one, time_form(app, form, 1, 1).best_ms);
    }
    std::printf("  %-48s %8.2f ms on 8, %8.2f ms on 1  (8 within 1: %s; load %s)\n", form.label, all, one,
                bench::verdict(all <= one), bench::load_average().c_str());
  }
}

void print_workers_checks() {
  const int64_t records = bench::full_or_smoke<int64_t>(1'000'000, 10'000);
  const int runs = bench::full_or_smoke(9, 1);
  QueryBenchState& app = state_of(records);
  std::printf("\n");
  if (!bench::pin_to_first_processors(TARGET_PROCESSORS)) return;
  print_workers_check(app, runs, "quiet");
  bench::BusyLoad load;
  print_workers_check(app, runs, ("under load: " + load.describe()).c_str());
  load.stop();
  bench::unpin_processors();
}

// The matches of `word` that a whole `vorlisk --bench <root> <word>` run
// reports: its "Search" line (the query alone, after the scan of the same
// process), and the whole run's wall time.
struct ShippedQuery {
  bool ok = false;
  double query_ms = 0;
  size_t hits = 0;
  double process_ms = 0;
};

ShippedQuery shipped_query(const std::string& root, const char* word) {
  ShippedQuery q;
  const std::string exe = bench::shipped_executable();
  if (exe.empty()) return q;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::string> out = bench::peer_output({exe, "--bench", root, word});
  q.process_ms = bench::seconds_since(start) * 1000;
  if (!out) return q;
  const std::string marker = std::string("Search '") + word + "': ";
  const size_t at = out->find(marker);
  if (at == std::string::npos) return q;
  unsigned long long hits = 0;
  double ms = 0;
  if (std::sscanf(out->c_str() + at + marker.size(), "%llu matches in %lf ms", &hits, &ms) != 2) return q;
  q.ok = true;
  q.hits = hits;
  q.query_ms = ms;
  return q;
}

void print_plocate_comparison() {
  const RealTree& tree = real_tree();
  if (!tree.ok) return;
  const int runs = bench::full_or_smoke(5, 1);
  std::printf("\nplocate on the same real tree (%u entries; load %s): case-insensitive matches in base names,\n"
              "system entries included; plocate -d <db> -i -b -c <word>, whole process, best of %d\n",
              tree.index.record_count(), bench::load_average().c_str(), runs);
  for (const char* word : {"set", "readme", "report", "zxqvjkwy"}) {
    ParsedQuery query = parse_query(word);
    query.include_system = true;
    std::vector<uint32_t> out;
    const double ours = bench::best_seconds(runs, [&] {
      out.clear();
      run_query_on_volume(tree.index, query, out);
      return true;
    });
    std::optional<std::string> counted;
    const double plocate = bench::best_seconds(runs, [&] {
      counted = bench::peer_output({"plocate", "-d", tree.db, "-i", "-b", "-c", word}, 1);
      return counted.has_value();
    });
    const unsigned long long peer_hits = counted ? std::strtoull(counted->c_str(), nullptr, 10) : 0;
    std::printf("  \"%s\": %zu hits ours, %llu plocate (counts agree: %s)\n", word, out.size(), peer_hits,
                bench::verdict(plocate >= 0 && peer_hits == out.size()));
    std::printf("    ours, the search inside the process     %8.2f ms   plocate, whole process %8.2f ms\n",
                ours * 1000, plocate * 1000);
    const ShippedQuery shipped = shipped_query(tree.root, word);
    if (!shipped.ok) {
      std::printf("    vorlisk --bench: not built or no query line\n");
      continue;
    }
    std::printf("    ours, vorlisk --bench query line        %8.2f ms   plocate, whole process %8.2f ms"
                "   (%zu hits; the whole vorlisk run, scan included: %.0f ms)\n",
                shipped.query_ms, plocate * 1000, shipped.hits, shipped.process_ms);
  }
}

BENCHMARK_CAPTURE(evaluate, substring_3_letters, "set", true)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, substring_rare_8_letters, "zxqvjkwy", true)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, wildcard, "img_*.jpg", true)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, ext_two, "ext:pdf,docx", false)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, size_and_term, "size:>100mb report", true)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, modified, "modified:>2025-06-01", false)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, exclusion, "readme !node_modules", true)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, path_many_hits, "path:steam", false)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate_one_core, substring_3_letters, "set")->Apply(sizes);
BENCHMARK_CAPTURE(evaluate_one_core, substring_rare_8_letters, "zxqvjkwy")->Apply(sizes);
BENCHMARK_CAPTURE(evaluate_one_core, exclusion, "readme !node_modules")->Apply(sizes);
BENCHMARK_CAPTURE(evaluate_one_core, path_many_hits, "path:steam")->Apply(sizes);
BENCHMARK_CAPTURE(BM_default_order, by_size_100k, "size:>0")->Apply(sizes);
BENCHMARK_CAPTURE(BM_default_order, by_time_100k, "modified:>2000-01-01")->Apply(sizes);
BENCHMARK_CAPTURE(BM_sort_results, name_100k, "name")->Apply(sizes);
BENCHMARK_CAPTURE(BM_sort_results, size_100k, "size")->Apply(sizes);
BENCHMARK(BM_fetch_results)->Apply(sizes);
BENCHMARK_CAPTURE(BM_quick_search, three_letters, "set")->Apply(sizes);
BENCHMARK_CAPTURE(BM_quick_search, word, "report")->Apply(sizes);

}  // namespace
}  // namespace vorlisk

namespace vorlisk {
namespace {

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// The --form run: options and query texts in any order.
int time_forms(int argc, char** argv) {
  int64_t records = 10'000'000;
  unsigned workers = 0;
  int runs = 20;
  std::vector<std::string> texts;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string option = argv[k];
    if (option == "--form") texts.push_back(argv[k + 1]);
    else if (option == "--records") records = std::atoll(argv[k + 1]);
    else if (option == "--workers") workers = static_cast<unsigned>(std::atoi(argv[k + 1]));
    else if (option == "--runs") runs = std::max(1, std::atoi(argv[k + 1]));
    else return 2;
  }
  QueryBenchState& app = state_of(records);
  for (const std::string& text : texts) {
    const bool quick = text.rfind("quick:", 0) == 0;
    const QueryForm form{"", quick ? text.c_str() + 6 : text.c_str(), quick};
    std::vector<double> times;
    size_t hits = 0;
    // Processor time of the whole process per run: on a busy machine the wall
    // time mostly measures the wait for a processor, this does not.
    const double cpu_start = process_cpu_ms();
    for (int r = 0; r < runs; ++r) {
      const FormTime t = time_form(app, form, 1, workers);
      times.push_back(t.best_ms);
      hits = t.hits;
    }
    const double cpu_per_run = (process_cpu_ms() - cpu_start) / runs;
    std::sort(times.begin(), times.end());
    std::printf("%-26s at %lld records, %s: best %8.2f ms, median %8.2f ms of %d, processor time %8.2f ms a run, "
                "%zu hits (load %s)\n",
                ("\"" + text + "\"").c_str(), static_cast<long long>(records),
                workers == 0 ? "all workers" : (std::to_string(workers) + " workers").c_str(), times.front(),
                times[times.size() / 2], runs, cpu_per_run, hits, bench::load_average().c_str());
  }
  return 0;
}

}  // namespace
}  // namespace vorlisk

int main(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    if (std::string(argv[k]) == "--form") return vorlisk::time_forms(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vorlisk::print_query_targets();
  vorlisk::print_workers_checks();
  vorlisk::print_plocate_comparison();
  return 0;
}
