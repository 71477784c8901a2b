// A hint for large buffers that are about to be filled at once (the arrays of a
// volume index being built): back them with huge pages where the system offers
// them, which turns thousands of page faults into a few. Purely advisory: every
// failure is ignored and the buffer works the same either way.
#pragma once

#include <cstddef>

namespace vorlisk {

// Advises huge pages for the whole pages inside [data, data + bytes). Call it
// after allocating and before the first write. Buffers below a few MiB are
// left alone.
void advise_huge_pages(void* data, size_t bytes);

}  // namespace vorlisk
