// The generated volume (see the header). A small xoshiro256** generator of our
// own keeps the output identical across standard libraries; names are composed
// from fixed word lists so that the same seed always gives the same drive.
#include "support/generate_records.h"

#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace vorlisk::bench {
namespace {

// Builds a synthetic drive in memory by drawing every random choice from one seeded stream. Record
// numbers are shuffled first, then folders are made, each below the root or an earlier folder,
// then files are hung on the finished folders. The helpers for names and sizes take the stream by
// reference and advance it. Adding, removing or reordering a single draw therefore changes
// everything generated after it for the same seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    // The four words come from different inputs of a one-to-one mixing step, so at most one can be
    // zero. An all-zero state would make the generator return zero forever.
    for (uint64_t& s : state_) {
      seed += 0x9E3779B97F4A7C15ULL;  // splitmix64 to spread the seed
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      s = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    // The result and t both need state_[1] as it was before this step, so they are taken before
    // the state is mixed.
    const uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // Uniform in [0, n).
  uint64_t below(uint64_t n) { return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64); }
  // Keeps the top 53 bits, as many as a double holds exactly, so the result lies in [0, 1) and
  // never rounds up to 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  template <class T, size_t N>
  const T& pick(const std::array<T, N>& items) { return items[below(N)]; }

 private:
  // k must be 1 to 63; with 0 the right shift would be by 64 bits, which is undefined.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> state_{};
};

constexpr std::array<std::string_view, 48> FOLDER_WORDS = {
    "src", "lib", "include", "bin", "obj", "build", "Debug", "Release", "tests", "docs",
    "assets", "images", "icons", "fonts", "cache", "Cache", "temp", "logs", "config", "data",
    "Documents", "Pictures", "Music", "Videos", "Downloads", "Desktop", "Projects", "Backup",
    "2019", "2020", "2021", "2022", "2023", "Holiday", "Invoices", "Steam", "steamapps",
    "common", "Microsoft", "Google", "Mozilla", "Packages", "runtimes", "x64", "en-US",
    "locales", "plugins", "modules"};

constexpr std::array<std::string_view, 10> FOLDER_WORDS_INTL = {
    "Téléchargements", "Bilder", "Música", "Документы", "Фото", "写真", "資料", "Überweisungen",
    "Ελληνικά", "Çalışma"};

constexpr std::array<std::string_view, 40> FILE_WORDS = {
    "report", "Report", "invoice", "notes", "summary", "draft", "final", "setup", "update",
    "config", "settings", "main", "utils", "helper", "test", "index", "app", "data", "image",
    "photo", "video", "track", "song", "backup", "archive", "readme", "license", "changelog",
    "manifest", "resource", "strings", "module", "window", "player", "texture", "shader",
    "level", "save", "profile", "thumbnail"};

constexpr std::array<std::string_view, 12> FILE_WORDS_INTL = {
    "Résumé", "Übersicht", "Straße", "Отчёт", "Счёт", "写真", "報告書", "Ñandú", "Ελλάδα",
    "İstanbul", "Größe", "Café"};

constexpr std::array<std::string_view, 16> COMMON_FILES = {
    "index.js", "package.json", "README.md", "LICENSE", "__init__.py", "desktop.ini",
    "Thumbs.db", "index.d.ts", "CMakeLists.txt", "Makefile", ".gitignore", "main.cpp",
    "config.json", "style.css", "icon.png", "manifest.xml"};

constexpr std::array<std::string_view, 32> EXTENSIONS = {
    "txt", "jpg", "JPG", "png", "pdf", "docx", "xlsx", "dll", "exe", "js", "json", "ts",
    "cpp", "h", "py", "log", "xml", "html", "css", "mp3", "mp4", "zip", "dat", "bin",
    "ini", "cfg", "sys", "mui", "pak", "tmp", "db", "svg"};

// Entry i of the drive takes name i here, so a drive with fewer than nine folders gets just the
// first ones.
constexpr std::array<std::string_view, 9> TOP_FOLDERS = {
    "Windows", "Program Files", "Program Files (x86)", "ProgramData", "Users",
    "$Recycle.Bin", "System Volume Information", "Data", "Games"};

// The width is a minimum: 7 at width 4 gives 0007, while a longer number is kept whole.
void append_number(std::string& out, uint64_t value, int width) {
  std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

std::string folder_name(Rng& rng) {
  // One draw picks the form: of 100 values, 3 give node_modules, 1 AppData, 4 an international
  // word, 22 two joined words, 10 a version suffix such as lib-3.42, and 60 a single word.
  const uint64_t kind = rng.below(100);
  if (kind < 3) return "node_modules";
  if (kind < 4) return "AppData";
  if (kind < 8) return std::string(rng.pick(FOLDER_WORDS_INTL));
  std::string name(rng.pick(FOLDER_WORDS));
  if (kind < 30) {
    name += rng.chance(0.5) ? "_" : " ";
    name += rng.pick(FOLDER_WORDS);
  } else if (kind < 40) {
    name += "-";
    append_number(name, rng.below(20), 1);
    name += ".";
    append_number(name, rng.below(100), 1);
  }
  return name;
}

std::string file_name(Rng& rng) {
  const uint64_t kind = rng.below(1000);
  std::string name;
  if (kind < 150) return std::string(rng.pick(COMMON_FILES));
  if (kind < 270) {  // camera names
    name = rng.chance(0.5) ? "IMG_" : "DSC";
    if (rng.chance(0.5)) {
      append_number(name, 2012 + rng.below(14), 4);
      append_number(name, 1 + rng.below(12), 2);
      // Stopping at day 28 keeps the date valid in every month.
      append_number(name, 1 + rng.below(28), 2);
      name += "_";
      append_number(name, rng.below(240000), 6);
    } else {
      append_number(name, rng.below(10000), 4);
    }
    name += rng.chance(0.6) ? ".jpg" : ".JPG";
    return name;
  }
  if (kind < 370) {  // content-hash names of caches and package stores
    static constexpr char HEX[] = "0123456789abcdef";
    const uint64_t length = rng.chance(0.5) ? 16 : 40;
    for (uint64_t i = 0; i < length; ++i) name.push_back(HEX[rng.below(16)]);
    if (rng.chance(0.5)) name += ".cache";
    return name;
  }
  if (kind < 410) {
    name = rng.pick(FILE_WORDS_INTL);
  } else {
    name = rng.pick(FILE_WORDS);
  }
  if (rng.chance(0.4)) {
    name += rng.chance(0.5) ? "_" : "-";
    name += rng.pick(FILE_WORDS);
  }
  if (rng.chance(0.3)) {
    name += rng.chance(0.5) ? " (" : "";
    append_number(name, rng.below(1000), 1);
    // No word in the lists has a bracket, so finding one means the draw above opened it.
    if (name.find('(') != std::string::npos) name += ")";
  }
  if (kind >= 990) {  // the occasional very long, descriptive name
    // The limit is drawn anew on each pass, between 60 and 139, so the loop must end once the name
    // reaches 139 characters. The last word can take it to 148 at most, before the extension.
    while (name.size() < 60 + rng.below(80)) {
      name += " ";
      name += rng.pick(FILE_WORDS);
    }
  }
  name += ".";
  name += rng.pick(EXTENSIONS);
  return name;
}

// Sizes are log-normal around 8 KB (a median of about 8 KB and a mean near
// 200 KB, as on a used system drive), capped at 64 GiB.
uint64_t file_size(Rng& rng) {
  if (rng.chance(0.02)) return 0;
  // Flipping the range keeps zero out of the logarithm below.
  const double u1 = 1.0 - rng.unit();  // (0, 1]
  const double u2 = rng.unit();
  // The Box-Muller transform turns two uniform draws into one standard normal value.
  const double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  // A normal value of 0 gives e^9, about 8,100 bytes; a value of 1 gives e^11.5, about 98,700.
  const double size = std::exp(9.0 + 2.5 * normal);
  return size >= 68719476736.0 ? 68719476736ULL : static_cast<uint64_t>(size);
}

uint64_t allocated(uint64_t size) {
  if (size <= 700) return 0;  // resident in its file record
  // Rounds up to whole clusters: 701 and 4096 both give 4096, 4097 gives 8192.
  return (size + 4095) / 4096 * 4096;
}

}  // namespace

// The count must fit in 32 bits, because slots are stored as uint32_t. A count of 900 gives 100
// folders and 800 files; below 9, every record is a folder.
ScanMap generate_scan_records(size_t count, uint64_t seed) {
  Rng rng(seed);
  const size_t folder_count = count < 9 ? count : count / 9;
  // Record numbers: 64 upward in an order unrelated to the tree, as on a used drive.
  std::vector<uint32_t> slot(count);
  for (size_t i = 0; i < count; ++i) slot[i] = static_cast<uint32_t>(i);
  // A Fisher-Yates shuffle: slot stays a permutation, so no two entries share a record number and
  // no emplace below meets a taken key.
  for (size_t i = count; i > 1; --i) std::swap(slot[i - 1], slot[rng.below(i)]);
  // Maps a creation index to its record number, so a child can name its parent by index. If
  // slot[0] is 5, entry 0 is record 69.
  auto frn_of = [&](size_t entry) { return Frn{64} + slot[entry]; };

  ScanMap scan;
  scan.reserve(count);
  const int64_t first_ms = 1325376000000;  // 2012-01-01
  // The LL suffix matters, since the product is far beyond 32 bits.
  const int64_t span_ms = 14LL * 365 * 86400 * 1000;

  // Folders: the top-level folders first, then each new folder below a random
  // earlier one; a random recursive tree of this size has the depth of a real
  // drive. Depth is capped so a pathological draw stays realistic.
  std::vector<uint8_t> depth(folder_count);
  std::vector<uint32_t> hot;  // folders that collect many files
  for (size_t i = 0; i < folder_count; ++i) {
    ScanRecord record;
    record.is_dir = true;
    record.mtime_ms = first_ms + static_cast<int64_t>(rng.below(span_ms));
    if (i < TOP_FOLDERS.size()) {
      record.parent_frn = ROOT_FRN;
      record.name = TOP_FOLDERS[i];
      depth[i] = 1;
    } else {
      // Drawing only from earlier entries rules out cycles. The redraw below can always succeed
      // because entry 0 has depth 1, and it limits depth to 25.
      size_t parent = rng.below(i);
      while (depth[parent] >= 24) parent = rng.below(i);
      record.parent_frn = frn_of(parent);
      record.name = folder_name(rng);
      depth[i] = static_cast<uint8_t>(depth[parent] + 1);
    }
    if (rng.chance(0.02)) hot.push_back(static_cast<uint32_t>(i));
    scan.emplace(frn_of(i), std::move(record));
  }

  for (size_t i = folder_count; i < count; ++i) {
    ScanRecord record;
    if (folder_count == 0) {
      record.parent_frn = ROOT_FRN;
    } else if (!hot.empty() && rng.chance(0.25)) {
      // A quarter of the files share the few hot folders. With 100,000 records, some 222 hot
      // folders get about 100 extra files each, against about 6 for an ordinary folder.
      record.parent_frn = frn_of(hot[rng.below(hot.size())]);
    } else {
      record.parent_frn = frn_of(rng.below(folder_count));
    }
    record.name = file_name(rng);
    record.size = file_size(rng);
    record.alloc_size = allocated(record.size);
    record.mtime_ms = first_ms + static_cast<int64_t>(rng.below(span_ms));
    scan.emplace(frn_of(i), std::move(record));
  }
  return scan;
}

}  // namespace vorlisk::bench
