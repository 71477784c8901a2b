// btrfs images for the BTRFS read's tests: made without root by
// mkfs.btrfs --rootdir from a generated folder, and the totals of a scan as
// du -x counts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "index/scan_list.h"

namespace vorlisk::testing {

// Why the image tests cannot run here ("" when they can).
std::string btrfs_tools_missing();

// Makes `image` (a sparse file of `mib` MiB, 128 at least) holding the
// contents of `folder`; "" on success, else the reason.
std::string make_btrfs_image(const std::string& folder, const std::string& image, int mib);

// The on-disk bytes of every entry of `list`, a file of several names counted once.
uint64_t on_disk_bytes(const ScanList& list);

// What `du -sx --block-size=1 path` reports, or nothing when it fails.
std::optional<uint64_t> du_bytes(const std::string& path);

}  // namespace vorlisk::testing
