// File reading and writing of the build tools of this folder: whole files in,
// whole files out, an output replaced only once it is complete.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace vorlisk::tools {

// The whole file, or false when it cannot be opened or read.
inline bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes `text` to `path` + ".tmp" and renames it over `path`, so an interrupted
// build never leaves half a file behind. On failure `error` names the step.
inline bool write_file_replacing(const std::string& path, const std::string& text, std::string& error) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      error = "cannot write " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + tmp;
    return false;
  }
  return true;
}

}  // namespace vorlisk::tools
