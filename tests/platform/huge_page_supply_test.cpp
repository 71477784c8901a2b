// The huge-page hint is given only while the free lists hold huge blocks for
// the buffer (twice over): a machine whose free memory lies in small pieces
// would otherwise compact memory on every fault of the hinted buffer.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/memory_hint_linux.h"

namespace vorlisk {
namespace {

constexpr size_t PAGE = 4096;
constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t MIB = size_t{1} << 20;

TEST(HugePageSupply, FreeHugeBlocksDecide) {
  // Orders 0..10 of 4 KiB pages: order 9 is 2 MiB, order 10 two of them.
  const std::string fragmented =
      "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1      0 \n"
      "Node 0, zone    DMA32    766   1769   1577   1707   1536    853    657    280     36      0      0 \n"
      "Node 0, zone   Normal  24834  37600  62107  25463   4371    473     88     15     11      0      0 \n";
  const std::string plenty =
      "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1      3 \n"
      "Node 0, zone    DMA32    766   1769   1577   1707   1536    853    657    280     36     24    275 \n"
      "Node 0, zone   Normal  24834  37600  62107  25463   4371    473     88     15     11      0      0 \n";
  struct Case {
    const char* what;
    std::string buddyinfo;
    size_t bytes;
    bool hinted;
  };
  const Case cases[] = {
      {"no free block of 2 MiB: the small pages are taken", fragmented, 64 * MIB, false},
      {"574 free blocks of 2 MiB cover 256 MiB twice", plenty, 256 * MIB, true},
      {"but not 1 GiB twice", plenty, 1024 * MIB, false},
      {"a zone without huge orders counts nothing", "Node 0, zone   Normal   5 4 3\n", 4 * MIB, false},
      {"unreadable text takes no hint", "Node 0, zone Normal x y z\n", 4 * MIB, false},
      {"no text (no such file) takes no hint", "", 4 * MIB, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linux_layer::huge_pages_come_free(c.buddyinfo, PAGE, HUGE_PAGE, c.bytes), c.hinted) << c.what;
  }
  EXPECT_FALSE(linux_layer::huge_pages_come_free(plenty, PAGE, 0, 4 * MIB)) << "no huge pages on this system";
}

}  // namespace
}  // namespace vorlisk
