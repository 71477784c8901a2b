// The pool: workers take candidates one at a time from an atomic position, so a
// slow file never holds up the others and no file is read twice; matches are
// collected as positions under a lock and sorted once at the end. The pool
// thread waits (60 ms steps, woken early by a worker that ends) until every
// worker has ended or the search is cancelled, so progress keeps coming while
// the last files are read; the ticker
// sleeps 200 ms between events and is woken when the scan is finished, so the
// pool never waits out a full tick.
#include "content/content_scan.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "content/raw_scan.h"
#include "extract/office_text.h"
#include "extract/pdf_text.h"
#include "platform/file_access.h"
#include "platform/platform_info.h"
#include "platform/process_control.h"
#include "text/text.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;

constexpr auto TICKER_PERIOD = 200ms;
constexpr auto POOL_WAIT_STEP = 60ms;

struct ScanState {
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> scanned{0};
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> skipped_cloud{0};
  std::mutex hits_lock;
  std::vector<uint64_t> hits;
  std::atomic<bool> finished{false};
  std::atomic<unsigned> workers_running{0};

  std::mutex wake_lock;
  std::condition_variable wake;  // a worker ended, or the scan is finished

  std::mutex failure_lock;
  std::string failure;  // the first worker failure
  std::atomic<bool> failed{false};

  uint64_t done() const { return scanned.load() + skipped.load() + skipped_cloud.load(); }
  void notify() {
    { std::lock_guard lock(wake_lock); }
    wake.notify_all();
  }
  void fail(std::string why) {
    std::lock_guard lock(failure_lock);
    if (failure.empty()) failure = std::move(why);
    failed.store(true);
  }
};

struct Search {
  const std::vector<ContentCandidate>& candidates;
  const std::string needle;  // lower-cased unless case-sensitive
  const bool case_sensitive;
  const RawNeedle raw;
  const std::atomic<bool>& cancel;
  const Platform& platform;
  const ContentScanOptions& options;
};

bool text_matches(const Search& search, const std::string& text) {
  if (search.case_sensitive) return text.size() >= search.needle.size() && text.find(search.needle) != std::string::npos;
  std::string lower = to_lower_full(text);
  return lower.size() >= search.needle.size() && lower.find(search.needle) != std::string::npos;
}

std::optional<std::string> extracted_text(const Search& search, const std::string& path, ExtractKind kind) {
  try {
    return search.options.document ? search.options.document(path, kind)
                                   : document_text(search.platform, path, kind, &search.cancel, search.options.pdf_helper);
  } catch (...) {
    // A failing extractor sends the file to the raw scan like an empty one.
    return std::nullopt;
  }
}

bool file_matches(const Search& search, RawFileScanner& raw, const ContentCandidate& candidate) {
  ExtractKind kind = extract_kind(candidate.path);
  if (kind != ExtractKind::Plain) {
    if (auto text = extracted_text(search, candidate.path, kind); text && !text->empty())
      return text_matches(search, *text);
    // A parser ended by the cancel leaves nothing worth a raw scan.
    if (search.cancel.load()) return false;
  }
  return raw.matches(candidate.path);
}

void worker(const Search& search, ScanState& state) {
  if (search.options.background) search.platform.processes().enter_background_mode();
  RawFileScanner raw(search.raw, search.platform.files());
  const uint64_t total = search.candidates.size();
  while (!search.cancel.load() && !state.failed.load()) {
    uint64_t i = state.next.fetch_add(1);
    if (i >= total) break;
    const ContentCandidate& c = search.candidates[i];
    if (c.size > CONTENT_MAX_FILE_BYTES) {
      state.skipped.fetch_add(1);
      continue;
    }
    auto attributes = search.platform.files().read_file_attributes(c.path);
    if (attributes.ok() && (*attributes & ONLINE_ONLY_ATTRIBUTES) != 0) {
      state.skipped_cloud.fetch_add(1);
      continue;
    }
    if (file_matches(search, raw, c)) {
      std::lock_guard lock(state.hits_lock);
      state.hits.push_back(i);
    }
    state.scanned.fetch_add(1);
  }
  search.platform.processes().leave_background_mode();
}

void ticker(const Search& search, ScanState& state, const ContentProgress& progress) {
  const uint64_t total = search.candidates.size();
  while (!state.finished.load()) {
    uint64_t done = state.done();
    {
      std::lock_guard lock(state.hits_lock);
      if (progress) progress(done, total, state.hits.size());
    }
    std::unique_lock lock(state.wake_lock);
    state.wake.wait_for(lock, TICKER_PERIOD, [&] { return state.finished.load(); });
    if (search.cancel.load()) break;
  }
}

// Runs `body` and turns an escaping exception into the scan's failure.
template <class Body>
void guarded(ScanState& state, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    state.fail(e.what());
  } catch (...) {
    state.fail("unknown failure");
  }
  state.notify();
}

}  // namespace

std::string file_extension(std::string_view path) {
  size_t separator = path.find_last_of("\\/");
  std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lower(name.substr(dot + 1));
}

ExtractKind extract_kind(std::string_view path) {
  std::string ext = file_extension(path);
  if (ext == "pdf") return ExtractKind::Pdf;
  if (ext == "docx") return ExtractKind::Docx;
  if (ext == "xlsx") return ExtractKind::Xlsx;
  if (ext == "pptx") return ExtractKind::Pptx;
  return ExtractKind::Plain;
}

std::optional<std::string> document_text(const Platform& platform, const std::string& path, ExtractKind kind,
                                         const std::atomic<bool>* cancel, const std::string& pdf_helper) {
  switch (kind) {
    case ExtractKind::Pdf: {
      PdfTextLimits limits;
      limits.process.cancel = cancel;
      limits.helper = pdf_helper;
      return extract_pdf_text(platform, path, limits);
    }
    case ExtractKind::Docx:
      return extract_office_text(platform.files(), path, "docx");
    case ExtractKind::Xlsx:
      return extract_office_text(platform.files(), path, "xlsx");
    case ExtractKind::Pptx:
      return extract_office_text(platform.files(), path, "pptx");
    case ExtractKind::Plain:
      break;
  }
  return std::nullopt;
}

unsigned content_worker_count(unsigned logical_processors) {
  if (logical_processors == 0) return 4;
  return std::min(logical_processors, MAX_WORKERS);
}

Result<ContentScanOutcome> content_search_pool(const std::vector<ContentCandidate>& candidates,
                                               std::string_view text, bool case_sensitive,
                                               const std::atomic<bool>& cancel, const ContentProgress& progress,
                                               const Platform& platform, const ContentScanOptions& options) {
  std::string needle = case_sensitive ? std::string(text) : to_lower_full(text);
  RawNeedle raw(needle, !case_sensitive);
  Search search{candidates, std::move(needle), case_sensitive, std::move(raw), cancel, platform, options};
  ScanState state;
  const unsigned count = options.workers != 0 ? options.workers : content_worker_count(logical_processor_count());
  const uint64_t total = candidates.size();

  std::vector<std::thread> threads;
  std::string start_failure;
  try {
    for (unsigned w = 0; w < count; ++w) {
      state.workers_running.fetch_add(1);
      try {
        threads.emplace_back([&] {
          guarded(state, [&] { worker(search, state); });
          state.workers_running.fetch_sub(1);
          state.notify();
        });
      } catch (...) {
        state.workers_running.fetch_sub(1);
        throw;
      }
    }
    threads.emplace_back([&] { guarded(state, [&] { ticker(search, state, progress); }); });
  } catch (const std::system_error& e) {
    start_failure = e.what();
    // The threads already started stop at their next check.
    state.next.store(total);
  }

  if (start_failure.empty()) {
    std::unique_lock lock(state.wake_lock);
    while (!(state.workers_running.load() == 0 || cancel.load() || state.failed.load()))
      state.wake.wait_for(lock, POOL_WAIT_STEP);
  }
  state.finished.store(true);
  state.notify();
  for (auto& t : threads) t.join();

  if (!start_failure.empty()) return make_error(start_failure);
  if (!state.failure.empty()) return make_error(state.failure);
  ContentScanOutcome outcome;
  outcome.matches = std::move(state.hits);
  std::sort(outcome.matches.begin(), outcome.matches.end());
  outcome.scanned = state.scanned.load();
  outcome.skipped = state.skipped.load();
  outcome.skipped_cloud = state.skipped_cloud.load();
  return outcome;
}

}  // namespace vorlisk
