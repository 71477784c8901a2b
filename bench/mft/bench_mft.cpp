// $MFT reader benchmark: how fast a whole master file table is parsed when its
// bytes come from the page cache.
//
//   bench_mft [--entries N] [--image PATH] [--repeat R]   (defaults: 250000,
//             /tmp/vorlisk-bench-mft-N.img, 5)
//
// The image is made once and kept (delete it to make it anew). It is built by
// replicating real FILE records of a small mkntfs image: record 0 ($MFT, its
// data runs widened to the new table), the system records 1 to 23 as they are,
// and then one record per entry of the benchmarks' realistic drive generator,
// each a copy of a real file record (resident data for small files, a
// non-resident one for the others) or of the real root folder's record, with
// its name, parent, times and sizes patched in and its update sequence
// applied. The reader then reads it through the platform layer like a drive.
//
// Prints, for the best and the median pass: records per second, MiB per second
// of $MFT data, and the entries found.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "mft/mft_reader.h"
#include "platform/platform.h"
#include "platform/volume_access.h"
#include "mft/ntfs_record.h"
#include "support/generate_records.h"
#include "support/smoke.h"
#include "support/verdict.h"

namespace {

using namespace vorlisk;

constexpr double TARGET_MIB_PER_SECOND = 1024;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }
uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }
void set(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::u16string to_utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    int n;
    if (c < 0x80) { cp = c; n = 1; }
    else if (c < 0xE0) { cp = c & 0x1F; n = 2; }
    else if (c < 0xF0) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x07; n = 4; }
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// A FILE record taken apart into its header and attributes (fix-ups undone),
// so attributes can be replaced and the record put together again.
struct Record {
  std::vector<uint8_t> header;  // bytes before the first attribute
  std::vector<std::vector<uint8_t>> attrs;
  uint32_t size = 0;

  static Record parse(const uint8_t* bytes, uint32_t size, uint16_t stride) {
    std::vector<uint8_t> clean(bytes, bytes + size);
    if (!apply_fixups(clean.data(), size, stride)) {
      std::fprintf(stderr, "template record is damaged\n");
      std::exit(1);
    }
    Record r;
    r.size = size;
    size_t pos = get16(clean.data() + 20);
    r.header.assign(clean.begin(), clean.begin() + static_cast<long>(pos));
    while (pos + 16 <= size && get32(clean.data() + pos) != 0xFFFFFFFF) {
      uint32_t len = get32(clean.data() + pos + 4);
      r.attrs.emplace_back(clean.begin() + static_cast<long>(pos), clean.begin() + static_cast<long>(pos + len));
      pos += len;
    }
    return r;
  }

  std::vector<uint8_t>* find(uint32_t type) {
    for (auto& a : attrs) {
      if (get32(a.data()) == type && a[9] == 0) return &a;
    }
    return nullptr;
  }

  // Writes the record as on disk: attributes, end marker, update sequence.
  void write(uint8_t* out, uint16_t stride, uint16_t seq) const {
    std::memset(out, 0, size);
    std::memcpy(out, header.data(), header.size());
    size_t pos = header.size();
    for (const auto& a : attrs) {
      std::memcpy(out + pos, a.data(), a.size());
      pos += a.size();
    }
    set(out + pos, 0xFFFFFFFF, 4);
    set(out + 24, pos + 8, 4);
    size_t usa = get16(out + 4);
    set(out + usa, seq, 2);
    for (size_t k = 1; k * stride <= size; ++k) {
      std::memcpy(out + usa + 2 * k, out + k * stride - 2, 2);
      set(out + k * stride - 2, seq, 2);
    }
  }
};

void patch_name(Record& r, uint64_t parent, const std::u16string& name) {
  std::vector<uint8_t>* a = r.find(0x30);
  size_t value = get16(a->data() + 20);
  std::vector<uint8_t> out(a->begin(), a->begin() + static_cast<long>(value + 66));
  set(out.data() + value, parent | (uint64_t{1} << 48), 8);
  out[value + 64] = static_cast<uint8_t>(name.size());
  out[value + 65] = 3;  // Win32 and DOS
  for (char16_t c : name) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  set(out.data() + 16, 66 + 2 * name.size(), 4);
  out.resize(align8(out.size()), 0);
  set(out.data() + 4, out.size(), 4);
  *a = std::move(out);
}

void patch_time(Record& r, uint64_t filetime) {
  std::vector<uint8_t>* a = r.find(0x10);
  size_t value = get16(a->data() + 20);
  for (int t = 0; t < 4; ++t) set(a->data() + value + 8 * t, filetime, 8);
}

struct Template {
  std::string image;
  uint16_t stride = 0;
  uint64_t cluster = 0;
  uint32_t record_size = 0;
  uint64_t mft_offset = 0;
  uint64_t mft_cluster = 0;
};

Template make_template(const std::string& dir) {
  Template t;
  std::string img = dir + "/template.img";
  std::string small = dir + "/small.txt", big = dir + "/big.bin";
  { std::ofstream(small) << "hello"; }
  { std::ofstream f(big, std::ios::binary); f << std::string(100000, 'b'); }
  if (!run(fmt::format("truncate -s 8M '{}' && mkntfs -F -q -f '{}' >/dev/null 2>&1", img, img)) ||
      !run(fmt::format("ntfscp '{}' '{}' /small.txt >/dev/null 2>&1 && ntfscp '{}' '{}' /big.bin >/dev/null 2>&1",
                       img, small, img, big))) {
    std::fprintf(stderr, "bench_mft: mkntfs and ntfscp (package ntfs-3g) are needed to make the image\n");
    std::exit(1);
  }
  t.image = read_all(img);
  auto* b = reinterpret_cast<const uint8_t*>(t.image.data());
  t.stride = get16(b + 11);
  t.cluster = uint64_t{t.stride} * b[13];
  auto cpr = static_cast<int8_t>(b[64]);
  t.record_size = cpr > 0 ? static_cast<uint32_t>(cpr * t.cluster) : (1u << -cpr);
  t.mft_cluster = get64(b + 48);
  t.mft_offset = t.mft_cluster * t.cluster;
  return t;
}

void make_image(const std::string& path, size_t entries) {
  // A folder of its own for the template (removed afterwards), never one that exists already.
  std::string dir = (std::filesystem::temp_directory_path() / "vorlisk-bench-mft-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  Template t = make_template(dir);
  auto* base = reinterpret_cast<const uint8_t*>(t.image.data()) + t.mft_offset;
  const uint32_t rs = t.record_size;
  auto record_at = [&](uint64_t n) { return Record::parse(base + n * rs, rs, t.stride); };
  // Find the two files by name: records from 64 on that ntfscp wrote.
  Record small_file = record_at(64), big_file = record_at(65), folder = record_at(5);

  ScanMap scan = bench::generate_scan_records(entries);
  std::vector<std::pair<Frn, ScanRecord>> list(scan.begin(), scan.end());
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_map<Frn, uint64_t> position;  // generator Frn -> record position
  const uint64_t first = 24;
  for (size_t i = 0; i < list.size(); ++i) position[list[i].first] = first + i;
  const uint64_t total = first + list.size();
  const uint64_t mft_bytes = total * rs;
  const uint64_t clusters = (mft_bytes + t.cluster - 1) / t.cluster;

  std::string out(t.mft_offset + clusters * t.cluster, '\0');
  std::memcpy(out.data(), t.image.data(), t.mft_offset);
  auto* mft = reinterpret_cast<uint8_t*>(out.data()) + t.mft_offset;

  // Record 0: its unnamed data attribute now holds one run over the new table.
  Record r0 = record_at(0);
  std::vector<uint8_t>* data = r0.find(0x80);
  size_t runs_at = get16(data->data() + 32);
  std::vector<uint8_t> d(data->begin(), data->begin() + static_cast<long>(runs_at));
  d.push_back(0x44);
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(clusters >> (8 * i)));
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(t.mft_cluster >> (8 * i)));
  d.push_back(0);
  d.resize(align8(d.size()), 0);
  set(d.data() + 4, d.size(), 4);
  set(d.data() + 24, clusters - 1, 8);  // last VCN
  set(d.data() + 40, clusters * t.cluster, 8);
  set(d.data() + 48, mft_bytes, 8);
  set(d.data() + 56, mft_bytes, 8);
  *data = std::move(d);
  r0.write(mft, t.stride, 1);
  for (uint64_t n = 1; n < first; ++n) std::memcpy(mft + n * rs, base + n * rs, rs);

  for (size_t i = 0; i < list.size(); ++i) {
    const ScanRecord& s = list[i].second;
    Record r = s.is_dir ? folder : (s.size > 700 ? big_file : small_file);
    auto parent = position.find(s.parent_frn);
    patch_name(r, parent == position.end() ? ROOT_FRN : parent->second, to_utf16(s.name));
    patch_time(r, s.mtime_ms > 0 ? static_cast<uint64_t>(s.mtime_ms) * 10000 + FILETIME_UNIX_EPOCH : 0);
    if (!s.is_dir && s.size > 700) {
      std::vector<uint8_t>* a = r.find(0x80);
      set(a->data() + 40, s.alloc_size, 8);
      set(a->data() + 48, s.size, 8);
      set(a->data() + 56, s.size, 8);
    }
    if (r.header.size() + 8 > rs) continue;
    r.write(mft + (first + i) * rs, t.stride, static_cast<uint16_t>(i + 2));
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::filesystem::remove_all(dir);
  std::printf("made %s: %llu records of %u bytes (%.1f MiB of $MFT)\n", path.c_str(),
              static_cast<unsigned long long>(total), rs, mft_bytes / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = bench::full_or_smoke<size_t>(250000, 2000);
  std::string image;
  int repeat = bench::full_or_smoke(5, 1);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--entries") entries = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--image") image = argv[i + 1];
    else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  if (image.empty()) image = fmt::format("/tmp/vorlisk-bench-mft-{}.img", entries);
  if (!std::filesystem::exists(image)) make_image(image, entries);

  ::setenv("VORLISK_DRIVES", ("B=" + image).c_str(), 1);
  Result<VolumeHandle> volume = open_volume(real_platform()->volumes(), 'B');
  if (!volume) {
    std::fprintf(stderr, "%s\n", volume.error().c_str());
    return 1;
  }
  std::vector<double> seconds;
  size_t found = 0;
  for (int pass = 0; pass <= repeat; ++pass) {  // pass 0 warms the page cache
    ScanProgress progress;
    auto start = std::chrono::steady_clock::now();
    Result<ScanMap> scan = read_mft(*volume, progress);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!scan) {
      std::fprintf(stderr, "read_mft: %s\n", scan.error().c_str());
      return 1;
    }
    found = scan->size();
    if (pass > 0) seconds.push_back(s);
  }
  // The table's size, as the reader sees it: its record count is the data size.
  uint64_t records = 0, bytes = 0;
  {
    uint64_t file_bytes = std::filesystem::file_size(image);
    std::ifstream f(image, std::ios::binary);
    std::vector<char> boot(4096);
    f.read(boot.data(), 4096);
    auto* b = reinterpret_cast<const uint8_t*>(boot.data());
    uint64_t cluster = uint64_t{get16(b + 11)} * b[13];
    bytes = file_bytes - get64(b + 48) * cluster;
    auto cpr = static_cast<int8_t>(b[64]);
    records = bytes / (cpr > 0 ? cpr * cluster : (1u << -cpr));
  }
  std::sort(seconds.begin(), seconds.end());
  double best = seconds.front(), median = seconds[seconds.size() / 2];
  std::printf("bench_mft: %llu records, %.1f MiB of $MFT, %zu entries found\n",
              static_cast<unsigned long long>(records), bytes / 1048576.0, found);
  for (auto [label, s] : {std::pair{"best", best}, std::pair{"median", median}}) {
    std::printf("  %-6s %8.1f ms  %10.0f records/s  %8.0f MiB/s\n", label, s * 1000, records / s,
                bytes / 1048576.0 / s);
  }
  std::printf("  target: at least %.0f MiB/s -> %s\n", TARGET_MIB_PER_SECOND,
              bench::verdict(bytes / 1048576.0 / best >= TARGET_MIB_PER_SECOND));
  return 0;
}
