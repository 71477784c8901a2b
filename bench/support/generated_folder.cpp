// A folder is the generator's own when it holds the at-work mark (written first,
// removed last): only then may a half-made folder be emptied again.
#include "support/generated_folder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace vorlisk::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* AT_WORK = ".vorlisk-bench-generating";

// The flush pushes the bytes out before the stream is tested, so a failed open or write comes back
// as false here instead of being lost in the destructor. An existing file at the path is
// overwritten.
bool write_mark(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "vorlisk benchmark data\n";
  return static_cast<bool>(out.flush());
}

}  // namespace

GeneratedFolder prepare_generated_folder(const std::string& root, const std::string& marker) {
  const fs::path dir(root);
  std::error_code ec;
  // The link itself is examined, not its target: a root that names a symbolic link to a folder has
  // type symlink and is refused below.
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (status.type() == fs::file_type::not_found) {
    // False alone is no failure, since it also means that nothing had to be made; only false
    // together with an error code is.
    if (!fs::create_directories(dir, ec) && ec) {
      std::fprintf(stderr, "cannot make %s: %s\n", root.c_str(), ec.message().c_str());
      return GeneratedFolder::refused;
    }
  } else if (status.type() != fs::file_type::directory) {
    std::fprintf(stderr, "refusing to generate into %s: it is not a folder\n", root.c_str());
    return GeneratedFolder::refused;
  } else if (fs::exists(dir / marker, ec)) {
    // Tested before the at-work mark, because a run stopped between writing the marker and
    // dropping that mark leaves both, and its data is whole.
    return GeneratedFolder::complete;
  } else if (fs::exists(dir / AT_WORK, ec)) {
    // Half made by an earlier run of a generator: everything in it is ours.
    std::vector<fs::path> made;
    // Paths are gathered first, so that nothing is removed while the iterator is still reading the
    // folder. The mark itself is spared: if the emptying is cut short, the next run still
    // recognises the folder as half made.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().filename() != AT_WORK) made.push_back(entry.path());
    }
    for (const fs::path& path : made) fs::remove_all(path, ec);
  } else if (!fs::is_empty(dir, ec) || ec) {
    std::fprintf(stderr,
                 "refusing to generate into %s: it holds files that no benchmark made (no %s from an earlier "
                 "run); name a new or empty folder\n",
                 root.c_str(), marker.c_str());
    return GeneratedFolder::refused;
  }
  // The mark has to be in place before the caller writes its first file; otherwise an interrupted
  // run would leave a folder that the next call refuses.
  if (!write_mark(dir / AT_WORK)) {
    std::fprintf(stderr, "cannot write in %s\n", root.c_str());
    return GeneratedFolder::refused;
  }
  return GeneratedFolder::empty;
}

bool finish_generated_folder(const std::string& root, const std::string& marker) {
  const fs::path dir(root);
  if (!write_mark(dir / marker)) {
    std::fprintf(stderr, "cannot write %s\n", (dir / marker).c_str());
    return false;
  }
  std::error_code ec;
  // Comes after the marker is written: the other way round, a stop in between would leave full
  // data with neither mark. A failed removal is ignored, since the marker alone decides.
  fs::remove(dir / AT_WORK, ec);
  return true;
}

bool generate_file_tree(const std::string& root, const std::string& marker, int top, int sub, int files,
                        bool numbered) {
  switch (prepare_generated_folder(root, marker)) {
    case GeneratedFolder::complete: return true;
    case GeneratedFolder::refused: return false;
    case GeneratedFolder::empty: break;
  }
  // Folders count as entries too: 5, 2 and 10 give 5 + 10 + 100 = 115.
  std::printf("generating %d entries in %s ...\n", top + top * sub + top * sub * files, root.c_str());
  for (int t = 0; t < top; ++t) {
    for (int s = 0; s < sub; ++s) {
      const fs::path folder = fs::path(root) / ("t" + std::to_string(t)) / ("s" + std::to_string(s));
      fs::create_directories(folder);
      for (int f = 0; f < files; ++f) {
        std::ofstream file(folder / ("file" + std::to_string(f) + ".dat"));
        if (numbered) file << f;
      }
    }
  }
  return finish_generated_folder(root, marker);
}

}  // namespace vorlisk::bench
