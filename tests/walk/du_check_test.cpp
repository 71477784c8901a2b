// The check table of the folder walk and the index build against du(1): in a
// mount namespace of a child process, each case builds a tree on a tmpfs of its
// own (whose folders take no blocks, so du's totals are the files' alone),
// with sparse files, hard links and a second tmpfs mounted inside, then walks it
// and builds its index. Every folder's total must equal what
// `du -x --block-size=1` prints for it, and every folder's apparent size (the
// logical sizes of the counted files below it) what find(1) says, summed here
// with each file number once. The names of one file lie in one folder, so which
// of them counts does not move any folder's total (the rule across folders has
// its own test with the build's).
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

#include "index/scan_list.h"
#include "support/child_process.h"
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
  std::function<void(const std::string& root)> make;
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
       if (::mount("tmpfs", (r + "/home/user/mnt").c_str(), "tmpfs", 0, "size=8m") != 0) std::perror("mount");
       write_at(r + "/home/user/mnt/on-other.bin", 0, std::string(100000, 'm'));
       sparse(r + "/home/user/mnt/sparse-other", uint64_t{1} << 30);
       write_at(r + "/home/after.txt", 0, std::string(12345, 'a'));
     }},
};

// Folder path -> (du's on-disk total, our total) mismatches, as text.
std::string check_case(const Case& c, const std::string& root) {
  std::string problems;
  c.make(root);
  ScanProgress progress;
  Result<ScanList> walked = walk_tree(root, progress, *real_platform());
  if (!walked) return "walk failed: " + walked.error();
  const VolumeIndex index = build_volume_index(root, std::move(*walked), Stopwatch(*real_clock()), METHOD_WALK);
  const auto folder_of = [&](const std::string& path) -> std::optional<Frn> {
    if (path == root) return ROOT_FRN;
    return find_path_frn(index, path);
  };
  // On-disk: du's lines "bytes<TAB>path" for every folder it enters.
  std::set<Frn> checked;
  for (const std::string& line : output_lines("du -x --block-size=1 '" + root + "'")) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const uint64_t theirs = std::stoull(line.substr(0, tab));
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

TEST(DuCheckTable, EveryFolderTotalIsWhatDuCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  char tmpl[] = "/tmp/vorlisk-du-XXXXXX";
  const std::string base = mkdtemp(tmpl);
  enum : int { OK, NO_NAMESPACE = 77, MISMATCH = 1 };
  for (const Case& c : CASES) {
    const std::string root = base + "/root";
    fs::create_directories(root);
    const int outcome = testing::run_in_child([&]() -> int {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64m") != 0) {
        return NO_NAMESPACE;
      }
      const std::string problems = check_case(c, root);
      if (problems.empty()) return OK;
      std::fprintf(stderr, "%s:\n%s", c.what, problems.c_str());
      return MISMATCH;
    });
    fs::remove_all(root);
    if (outcome == NO_NAMESPACE) {
      fs::remove_all(base);
      GTEST_SKIP() << "no mount namespace or tmpfs here";
    }
    EXPECT_EQ(outcome, OK) << c.what << " (the child's lines name the folders)";
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace vorlisk
