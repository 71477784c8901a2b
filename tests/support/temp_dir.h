// Temporary folders of the tests: a fresh folder removed with its contents, and
// one whose "data" sub-folder the tests hand in as the application's data folder.
#pragma once

#include <string>

namespace vorlisk::testing {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A temporary folder whose "data" sub-folder serves as the data folder (not
// created until something is saved there).
class TempDataDir {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string data_dir() const { return dir_.path() + "/data"; }
  std::string cache_dir() const { return dir_.path() + "/data/indexes"; }

 private:
  TempDir dir_;
};

// Runs `fn` with standard error captured and answers what it wrote.
template <class Fn>
std::string capture_stderr(Fn&& fn);

}  // namespace vorlisk::testing

#include <gtest/gtest.h>

template <class Fn>
std::string vorlisk::testing::capture_stderr(Fn&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}
