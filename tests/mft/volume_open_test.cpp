// What a drive map may name: an image file opens, while a FIFO or a character
// device is refused at once with a text that says why, as a missing image and
// an unmapped letter are, in this system's own words (a FIFO
// opened for reading would otherwise wait for a writer forever).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "mft/mft_reader.h"
#include "platform/platform.h"
#include "support/drive_map.h"

namespace vorlisk {
namespace {

namespace fs = std::filesystem;

TEST(VolumeOpen, OnlyImageFilesAndBlockDevicesAreTaken) {
  char tmpl[] = "/tmp/vorlisk-vopen-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir + "/image.ntfs") << std::string(4096, '\0');
  testing::set_drive_map("F=" + fifo + ",N=/dev/null,I=" + dir + "/image.ntfs,M=" + dir + "/gone.img");

  struct Case {
    char letter;
    std::string error;
  };
  const Case refused[] = {
      {'F', "Could not open volume F: " + fifo + " is not an image file or a block device."},
      {'N', "Could not open volume N: /dev/null is not an image file or a block device."},
      // A missing image and a letter the map does not name, in this system's words.
      {'M', "Could not open volume M: " + dir + "/gone.img: No such file or directory (os error 2)."},
      {'Q', "Could not open volume Q: no device or image is mapped to it (VORLISK_DRIVES)."},
  };
  for (const Case& c : refused) {
    auto opening = std::async(std::launch::async, [&] { return open_volume(real_platform()->volumes(), c.letter); });
    if (opening.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Let the blocked open go before failing, so the test can end.
      close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      opening.wait();
      FAIL() << c.letter << ": the open waited";
      continue;
    }
    Result<VolumeHandle> volume = opening.get();
    ASSERT_FALSE(volume.ok()) << c.letter;
    EXPECT_EQ(volume.error(), c.error);
  }

  Result<VolumeHandle> image = open_volume(real_platform()->volumes(), 'I');
  ASSERT_TRUE(image.ok()) << image.error();
  uint8_t byte = 1;
  EXPECT_TRUE(read_at(*image, 100, &byte, 1).ok());
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(image->reader->size_bytes(), std::optional<uint64_t>(4096));

  testing::set_drive_map(std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlisk
