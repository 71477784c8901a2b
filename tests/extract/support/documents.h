// Files for the extraction tests: a temporary folder with writing helpers, the committed
// documents of tests/extract/data (made by make_documents.sh), and archives
// packed at test time with the zip tool in a chosen entry order.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace vorlisk::testing {

namespace fs = std::filesystem;

inline std::string document_path(const std::string& name) {
  return std::string(VORLISK_SOURCE_DIR) + "/tests/extract/data/" + name;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The output of a shell command (standard output only).
inline std::string command_output(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class TempFolder {
 public:
  TempFolder() = default;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string path(const std::string& name) const { return (path_ / name).string(); }

  std::string write(const std::string& name, const std::string& bytes) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // Unpacks a committed document into the folder `into`.
  void unpack(const std::string& archive, const std::string& into) const {
    std::string cmd = "unzip -q -o '" + archive + "' -d '" + path(into) + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Packs the files `entries` (relative to the folder `from`) in that order into
  // the archive `name`; `options` go to zip as they are ("-0" stores, "-e -P pw"
  // encrypts).
  std::string pack(const std::string& name, const std::string& from, const std::vector<std::string>& entries,
                   const std::string& options = "") const {
    std::string out = path(name);
    std::string cmd = "cd '" + path(from) + "' && zip -q -X " + options + " '" + out + "'";
    for (const auto& e : entries) cmd += " '" + e + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

 private:
  TempDir dir_;
  fs::path path_{dir_.path()};
};

}  // namespace vorlisk::testing
