// The check table of the folder walk, the ext4 image reader and the index
// build against du(1). Each case's tree is made twice: on a tmpfs of its own
// (whose folders take no blocks), and in an ext4 image made without root by
// `mke2fs -t ext4 -d` (whose folders take blocks of their own, a folder of
// many names more than one), loop-mounted read-only in a mount namespace of a
// child process. Cases hold sparse files, hard links and a second tmpfs mounted
// inside. The walk of the mount and the reader of the image are each built into
// an index; every folder's total must equal what `du -x --block-size=1` prints
// for it, and (for the walk) every folder's apparent size (the logical sizes
// of the counted files below it) what find(1) says, summed here with each file
// number once. The names of one file lie in one folder, so which of them counts
// does not move any folder's total (the rule across folders has its own test
// with the build's). The location's own folder, which has no entry of its
// index, counts its own blocks as du does: its total is `du -sx`'s, after the
// restore from the cache file (both of its readers) and the reader's answer
// across its process boundary too.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "ext4/ext4_reader.h"
#include "ext4/ext4_wire.h"
#include "index/cache_format.h"
#include "index/scan_list.h"
#include "support/child_process.h"
#include "support/ext4_image.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "walk/folder_walk.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

// The lines of a command's output.
std::vector<std::string> output_lines(const std::string& cmd) {
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[8192];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  pclose(p);
  return out;
}

void write_at(const std::string& path, uint64_t offset, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return;
  if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) < 0) std::perror("pwrite");
  ::close(fd);
}

void sparse(const std::string& path, uint64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream{path};
  fs::resize_file(path, size);
}

struct Case {
  const char* what;
  std::function<void(const std::string& root)> make;  // the tree
  // What is mounted inside once the tree is in place, and its path below the root.
  std::function<void(const std::string& root)> mount_inside = nullptr;
  const char* inner_mount = nullptr;
};

const Case CASES[] = {
    {"sparse files",
     [](const std::string& r) {
       sparse(r + "/ten-gib.img", uint64_t{10} << 30);
       write_at(r + "/vm/disk.img", 5u << 20, std::string(70000, 'd'));  // a hole, then data
       write_at(r + "/vm/disk.img", 0, "head");
       write_at(r + "/small.txt", 0, "abc");
       std::ofstream{r + "/empty"};
       fs::create_directories(r + "/empty-folder");
     }},
    {"hard links",
     [](const std::string& r) {
       write_at(r + "/docs/report.pdf", 0, std::string(9000, 'r'));
       ::link((r + "/docs/report.pdf").c_str(), (r + "/docs/report-copy.pdf").c_str());
       ::link((r + "/docs/report.pdf").c_str(), (r + "/docs/z-third.pdf").c_str());
       write_at(r + "/docs/deeper/own.bin", 0, std::string(20000, 'o'));
       write_at(r + "/docs/deeper/pair-a", 0, std::string(5000, 'p'));
       ::link((r + "/docs/deeper/pair-a").c_str(), (r + "/docs/deeper/pair-b").c_str());
       fs::create_symlink("docs/report.pdf", r + "/link-to-report");
     }},
    {"nested mount",
     [](const std::string& r) {
       write_at(r + "/home/user/notes.txt", 0, std::string(3000, 'n'));
       fs::create_directories(r + "/home/user/mnt");
       write_at(r + "/home/after.txt", 0, std::string(12345, 'a'));
     },
     [](const std::string& r) {
       if (::mount("tmpfs", (r + "/home/user/mnt").c_str(), "tmpfs", 0, "size=8m") != 0) std::perror("mount");
       write_at(r + "/home/user/mnt/on-other.bin", 0, std::string(100000, 'm'));
       sparse(r + "/home/user/mnt/sparse-other", uint64_t{1} << 30);
     },
     "home/user/mnt"},
    {"folders of many names",
     [](const std::string& r) {
       // Long names: the folder's entries take several blocks of their own.
       for (int i = 0; i < 400; ++i) write_at(r + "/wide/" + std::string(100, 'w') + std::to_string(i), 0, "x");
       fs::create_directories(r + "/wide/empty-below/deeper");
       write_at(r + "/wide/empty-below/one", 0, std::string(5000, 'e'));
     }},
};

// Folder path -> (du's on-disk total, the index's total) mismatches, as text;
// `apparent`: the logical sizes too, against find.
std::string compare_with_du(const VolumeIndex& index, const std::string& root, bool apparent_sizes) {
  std::string problems;
  const auto folder_of = [&](const std::string& path) -> std::optional<Frn> {
    if (path == root) return ROOT_FRN;
    return find_path_frn(index, path);
  };
  // On-disk: du's lines "bytes<TAB>path" for every folder it enters.
  std::set<Frn> checked;
  for (const std::string& line : output_lines("du -x --block-size=1 '" + root + "'")) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    uint64_t theirs = std::stoull(line.substr(0, tab));
    const std::string path = line.substr(tab + 1);
    const std::optional<Frn> frn = folder_of(path);
    if (!frn) {
      problems += "not indexed: " + path + "\n";
      continue;
    }
    checked.insert(*frn);
    if (index.folder_bytes(*frn) != theirs) {
      problems += path + ": on disk " + std::to_string(index.folder_bytes(*frn)) + ", du " + std::to_string(theirs) + "\n";
    }
  }
  // The folders du does not enter are the mounts: indexed with nothing below.
  for (uint32_t i = 0; i < index.record_count(); ++i) {
    const IndexRecord& r = index.records[i];
    if (!r.is_dir || checked.count(r.frn)) continue;
    const std::string path = record_path(index, r.frn);
    if (index.folder_bytes(r.frn) != 0) problems += "not entered by du but counted: " + path + "\n";
    for (const IndexRecord& child : index.records) {
      if (child.parent_frn == r.frn) problems += "entered: " + path + "\n";
    }
  }
  if (!apparent_sizes) return problems;
  // Apparent sizes: find's files and links on this file system, each number once.
  std::map<std::string, uint64_t> apparent;
  std::set<std::string> numbers;
  for (const std::string& line : output_lines("find '" + root + "' -xdev ! -type d -printf '%s\\t%i\\t%h\\n'")) {
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (b == std::string::npos || !numbers.insert(line.substr(a + 1, b - a - 1)).second) continue;
    const uint64_t size = std::stoull(line.substr(0, a));
    for (fs::path folder = line.substr(b + 1);; folder = folder.parent_path()) {
      apparent[folder.string()] += size;
      if (folder.string() == root || folder.string().size() <= root.size()) break;
    }
  }
  std::map<Frn, uint64_t> ours;
  for (const IndexRecord& r : index.records) {
    if (r.is_dir || r.deleted || r.extra_link) continue;
    for (Frn up = r.parent_frn;;) {
      ours[up] += r.size;
      if (up == ROOT_FRN) break;
      up = index.find(up)->parent_frn;
    }
  }
  for (const auto& [path, bytes] : apparent) {
    const std::optional<Frn> frn = folder_of(path);
    const uint64_t mine = frn && ours.count(*frn) ? ours.at(*frn) : 0;
    if (mine != bytes) problems += path + ": apparent " + std::to_string(mine) + ", find " + std::to_string(bytes) + "\n";
  }
  return problems;
}

// The walk of the mounted tree at `root` against du, and the index restored
// from its cache file.
std::string check_walk(const std::string& root) {
  ScanProgress progress;
  Result<ScanList> walked = walk_tree(root, progress, *real_platform());
  if (!walked) return "walk failed: " + walked.error();
  const VolumeIndex index = build_volume_index(root, std::move(*walked), Stopwatch(*real_clock()), METHOD_WALK);
  std::string problems = compare_with_du(index, root, /*apparent_sizes=*/true);
  const std::string saved = encode_index_cache(index);
  Result<VolumeIndex> restored = load_cached_index(std::string_view(saved));
  if (!restored) return problems + "restore failed: " + restored.error() + "\n";
  const std::string after = compare_with_du(*restored, root, /*apparent_sizes=*/true);
  if (!after.empty()) problems += "restored from its cache:\n" + after;
  Result<DecodedCache> decoded = decode_index_cache(saved);
  if (!decoded) return problems + "decoding failed: " + decoded.error() + "\n";
  Result<VolumeIndex> rebuilt = rebuild_cached_index(std::move(*decoded));
  if (!rebuilt) return problems + "rebuild failed: " + rebuilt.error() + "\n";
  const std::string again = compare_with_du(*rebuilt, root, /*apparent_sizes=*/false);
  return again.empty() ? problems : problems + "rebuilt from the decoded cache:\n" + again;
}

// The reader of `image` (mounted at `root`, with `inner_mount` mounted inside)
// against du.
std::string check_reader(const std::string& image, const std::string& root, const char* inner_mount) {
  Ext4Source source;
  source.device = image;
  if (inner_mount) source.empty_folders.push_back(inner_mount);
  std::atomic<uint64_t> counter{0};
  // The answer as it crosses from the reader's own process.
  Result<Ext4Read> read = decode_ext4_answer(encode_ext4_answer(read_ext4(source, counter)));
  if (!read) return "reader failed: " + read.error();
  read->entries.set_inodes(read->shared_inodes);
  const VolumeIndex index = build_volume_index(root, std::move(read->entries), Stopwatch(*real_clock()), METHOD_EXT4);
  return compare_with_du(index, root, /*apparent_sizes=*/false);
}

enum : int { OK, NO_NAMESPACE = 77, MISMATCH = 1 };

int report(const Case& c, const char* how, const std::string& problems) {
  if (problems.empty()) return OK;
  std::fprintf(stderr, "%s (%s):\n%s", c.what, how, problems.c_str());
  return MISMATCH;
}

bool private_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST(DuCheckTable, EveryFolderTotalOnTmpfsIsWhatDuCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TempDir base;
  for (const Case& c : CASES) {
    const std::string root = base.path() + "/root";
    fs::create_directories(root);
    const int outcome = testing::run_in_child([&]() -> int {
      if (!private_mounts() || ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64m") != 0) return NO_NAMESPACE;
      c.make(root);
      if (c.mount_inside) c.mount_inside(root);
      return report(c, "walk on tmpfs", check_walk(root));
    });
    fs::remove_all(root);
    if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace or tmpfs here";
    EXPECT_EQ(outcome, OK) << c.what << " (the child's lines name the folders)";
  }
}

TEST(DuCheckTable, EveryFolderTotalOnExt4IsWhatDuCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "a loop mount needs root";
  if (std::string why = testing::ext4_tools_missing(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir base;
  for (const Case& c : CASES) {
    const std::string tree = base.path() + "/tree", image = base.path() + "/fs.img", root = base.path() + "/root";
    fs::create_directories(root);
    c.make(tree);
    ASSERT_EQ(testing::make_ext4_image(tree, image, 64, {"-t", "ext4"}), "") << c.what;
    const int outcome = testing::run_in_child([&]() -> int {
      if (!private_mounts()) return NO_NAMESPACE;
      // mount sets the loop device to free itself when the mount goes.
      if (std::system(("mount -o loop,ro '" + image + "' '" + root + "' 2>/dev/null").c_str()) != 0) return NO_NAMESPACE;
      if (c.mount_inside) c.mount_inside(root);
      const int walked = report(c, "walk on ext4", check_walk(root));
      const int read = report(c, "reader of the ext4 image", check_reader(image, root, c.inner_mount));
      return walked != OK ? walked : read;
    });
    fs::remove_all(tree);
    fs::remove(image);
    if (outcome == NO_NAMESPACE) GTEST_SKIP() << "no mount namespace or loop device here";
    EXPECT_EQ(outcome, OK) << c.what << " (the child's lines name the folders)";
  }
}

}  // namespace
}  // namespace vorlisk
