// Real NTFS images for the reader's tests: made at test time by mkntfs in a
// temporary folder, populated by the libntfs-3g fixture builder, and described
// independently of the reader by ntfsls / ntfsinfo.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/drive_map.h"
#include "support/temp_dir.h"

namespace vorlisk::testing {

struct CommandOutput {
  int status = -1;  // exit status, -1 when the program could not run
  std::string out;  // standard output
};
// Runs a program (no shell) with `input` on its standard input; its standard
// error is discarded.
CommandOutput run_command(const std::vector<std::string>& argv, const std::string& input = "");

// The full path of a tool from the usual system folders, or "".
std::string find_tool(const std::string& name);
// Why the image tests cannot run here ("" when they can).
std::string ntfs_image_tools_missing();

// Creates a sparse image of `mib` MiB and formats it with mkntfs -F -q -f plus
// `extra` options; "" on success, else the reason.
std::string make_ntfs_image(const std::string& path, int mib, const std::vector<std::string>& extra = {});

// Runs the fixture builder's script on an image (see
// tests/fixtures/ntfs/ntfs_fixture_builder.cpp); fills path -> record number
// for each created entry. "" on success, else the reason.
std::string populate_ntfs_image(const std::string& image, const std::string& script,
                                std::map<std::string, uint64_t>* numbers = nullptr);

// One name of the volume as ntfsls lists it (system files included; "." and
// ".." left out). A file with several links is listed once per link.
struct ListedEntry {
  uint64_t inode = 0;
  uint64_t parent = 0;  // inode of the listing's folder
  std::string name;
  uint64_t size = 0;
  bool is_dir = false;
};
std::vector<ListedEntry> list_ntfs_image(const std::string& image);

// The dump of one record by ntfsinfo -i.
std::string ntfsinfo_record(const std::string& image, uint64_t inode);

// The fixture of the tests on real images: skipped where the image tools are
// missing, a temporary folder for the images, the drive map cleared afterwards.
class NtfsImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = ntfs_image_tools_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  void TearDown() override { set_drive_map(std::nullopt); }

  TempDir dir_;
};

// An image mounted by the ntfs-3g driver (FUSE) for the life of the object, or
// until unmount(). The driver stays behind as a daemon: its output goes to
// `log`, so that nothing waits for it to close a pipe.
class NtfsMount {
 public:
  NtfsMount(std::string image, std::string mount_point, std::string log)
      : image_(std::move(image)), mount_point_(std::move(mount_point)), log_(std::move(log)) {}
  ~NtfsMount() { unmount(); }
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;

  // Mounts with the driver's `options` ("-o", "ro", ...); whether it did.
  bool mount(const std::vector<std::string>& options);
  void unmount();
  bool mounted() const { return mounted_; }

 private:
  std::string image_;
  std::string mount_point_;
  std::string log_;
  bool mounted_ = false;
};

std::string read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::string& bytes);

}  // namespace vorlisk::testing
