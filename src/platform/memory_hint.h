// A hint for large buffers that are about to be filled at once (the arrays of a
// volume index being built): back them with huge pages where the system offers
// them, which turns thousands of page faults into a few, but only while free
// huge pages are at hand: on a machine whose memory is fragmented the hint would
// make each fault compact memory first, which costs more than it saves. Purely
// advisory: every failure is ignored and the buffer works the same either way.
#pragma once

#include <cstddef>

namespace vorlisk {

// Advises huge pages for the whole pages inside [data, data + bytes). Call it
// after allocating and before the first write. Buffers below a few MiB are
// left alone.
void advise_huge_pages(void* data, size_t bytes);

// Faults in the whole pages inside [data, data + bytes) for writing now (the
// system zeroes them), so that a later first write does not stop at each
// page. Several threads may populate disjoint parts of one buffer at once,
// which spreads the zeroing over them. Purely advisory, like the hint above.
void populate_pages(void* data, size_t bytes);

// Settles how the allocator of this process hands out and takes back memory,
// once at the start of a program, before threads are started: blocks from
// 1 MiB up (the arrays of an index, the buffers of a scan) come straight from
// the system and go back to it when freed, instead of the default, which raises
// that bound after every such block it frees and then keeps blocks of up to
// 32 MiB in its heaps for good. Without it every rescan leaves the arrays of
// the index it replaced in the heaps of the threads that built them.
void tune_allocator();

// Gives the free memory that the allocator still holds back to the system (the
// free pages of every heap). Takes a few milliseconds per hundred MiB; call it
// after large structures were freed, never on a path that runs per item.
void release_free_memory();

}  // namespace vorlisk
