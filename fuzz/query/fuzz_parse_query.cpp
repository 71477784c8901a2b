// Any bytes as a query text: the parser must answer a well-formed record (no
// empty string, OR groups of at least two alternatives, a known kind) and the
// evaluation of that record over a small index must stay in bounds and give
// ascending record indexes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "query/query_eval.h"
#include "query/query_parser.h"
#include "../../tests/support/fake_clock.h"

namespace {

const vorlisk::VolumeIndex& fixture() {
  static const vorlisk::VolumeIndex index = [] {
    vorlisk::ScanMap scan;
    const char* names[] = {"Docs", "report 2023.txt", "a.jpeg.txt", "caf\xC3\xA9", "aaaa", ".txt",
                           "\xCF\x83\xCE\xB1\xCF\x82", "x*y?z", "Temp", "notes,old.md"};
    vorlisk::Frn frn = 100;
    for (const char* name : names) {
      bool is_dir = name[0] == 'D' || name[0] == 'T';
      scan[frn] = vorlisk::ScanRecord{frn % 3 == 0 ? 100 : vorlisk::ROOT_FRN, name, is_dir, frn * 1000, frn * 4096,
                                      static_cast<int64_t>(frn % 4) * 86'400'000'000};
      ++frn;
    }
    return vorlisk::build_volume_index("C:", std::move(scan), vorlisk::Stopwatch(*vorlisk::real_clock()),
                                       vorlisk::METHOD_MFT);
  }();
  return index;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const vorlisk::testing::FakeClock clock{1'750'000'000'000};
  vorlisk::ParsedQuery q = vorlisk::parse_query(text, clock);
  for (const auto* list : {&q.terms, &q.wildcards, &q.path_terms, &q.excluded, &q.extensions}) {
    for (const auto& s : *list) check(!s.empty());
  }
  for (const auto& group : q.any_of) {
    check(group.size() >= 2);
    for (const auto& s : group) check(!s.empty());
  }
  check(q.kind <= vorlisk::KIND_ANY && !q.include_system && !q.use_alloc);

  q.include_system = size % 2 == 0;
  q.use_alloc = size % 3 == 0;
  std::vector<uint32_t> out;
  vorlisk::run_query_on_volume(fixture(), q, out);
  for (size_t k = 0; k < out.size(); ++k) {
    check(out[k] < fixture().record_count());
    if (k > 0) check(out[k - 1] < out[k]);
  }
  return 0;
}
