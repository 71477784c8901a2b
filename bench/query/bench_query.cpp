// Name search figures on generated drives of 1,000,000 and 10,000,000 records:
// the evaluation of typical queries (median of the repetitions; substring
// queries also report the name-block scan rate as bytes_per_second), the default
// order of 100,000 hits, sort_results by name and size, a fetch_results page and
// quick_search.
// Designated initializers name only the options a call sets; GCC 12 warns on the rest.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include "app/app_state.h"
#include "query/commands/quick_search_command.h"
#include "query/commands/result_commands.h"
#include "query/commands/search_command.h"
#include "query/query_eval.h"
#include "support/generate_records.h"

namespace vorlisk {
namespace {

constexpr VolumeId VOL = 1;

// One application state per size, holding the generated index; built on first use.
AppState& state_of(int64_t records) {
  static std::map<int64_t, std::unique_ptr<AppState>> states;
  auto& slot = states[records];
  if (!slot) {
    slot = std::make_unique<AppState>();
    VolumeIndex index = build_volume_index("C:", bench::generate_scan_records(static_cast<size_t>(records)),
                                           std::chrono::steady_clock::now(), METHOD_MFT);
    slot->volumes.lock()->emplace(VOL, std::move(index));
  }
  return *slot;
}

const VolumeIndex& index_of(AppState& state) { return state.volumes.lock()->at(VOL); }

void evaluate_on(benchmark::State& st, const char* text, bool scan_rate, unsigned workers) {
  AppState& app = state_of(st.range(0));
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
std::vector<Hit> hundred_thousand_hits(AppState& app) {
  const VolumeIndex& index = index_of(app);
  std::vector<Hit> hits;
  for (uint32_t i = 0; i < index.record_count() && hits.size() < 100'000; i += 7) hits.push_back({VOL, i});
  return hits;
}

void BM_default_order(benchmark::State& st, const char* text) {
  AppState& app = state_of(st.range(0));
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
  AppState& app = state_of(st.range(0));
  const std::vector<Hit> hits = hundred_thousand_hits(app);
  for (auto _ : st) {
    st.PauseTiming();
    app.results.lock()->hits = hits;
    st.ResumeTiming();
    benchmark::DoNotOptimize(sort_results(app, key, false, false));
  }
}

void BM_fetch_results(benchmark::State& st) {
  AppState& app = state_of(st.range(0));
  app.results.lock()->hits = hundred_thousand_hits(app);
  for (auto _ : st) {
    std::string json = write_result_rows_json(fetch_results(app, 50'000, 500, false));
    benchmark::DoNotOptimize(json.data());
  }
}

void BM_quick_search(benchmark::State& st, const char* text) {
  AppState& app = state_of(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(quick_search(app, text, 8));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(evaluate, substring_3_letters, "set", true)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, substring_rare_8_letters, "zxqvjkwy", true)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, wildcard, "img_*.jpg", true)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, ext_two, "ext:pdf,docx", false)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, size_and_term, "size:>100mb report", true)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, modified, "modified:>2025-06-01", false)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate, exclusion, "readme !node_modules", true)->Apply(sizes);
BENCHMARK_CAPTURE(evaluate_one_core, substring_3_letters, "set")->Apply(sizes);
BENCHMARK_CAPTURE(evaluate_one_core, substring_rare_8_letters, "zxqvjkwy")->Apply(sizes);
BENCHMARK_CAPTURE(evaluate_one_core, exclusion, "readme !node_modules")->Apply(sizes);
BENCHMARK_CAPTURE(BM_default_order, by_size_100k, "size:>0")->Apply(sizes);
BENCHMARK_CAPTURE(BM_default_order, by_time_100k, "modified:>2000-01-01")->Apply(sizes);
BENCHMARK_CAPTURE(BM_sort_results, name_100k, "name")->Apply(sizes);
BENCHMARK_CAPTURE(BM_sort_results, size_100k, "size")->Apply(sizes);
BENCHMARK(BM_fetch_results)->Apply(sizes);
BENCHMARK_CAPTURE(BM_quick_search, three_letters, "set")->Apply(sizes);
BENCHMARK_CAPTURE(BM_quick_search, word, "report")->Apply(sizes);

}  // namespace
}  // namespace vorlisk

BENCHMARK_MAIN();
