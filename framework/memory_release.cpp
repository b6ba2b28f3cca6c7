#include "framework/memory_release.h"

#include <malloc.h>

void cf_release_large_blocks_at_once() {
    // A fixed threshold also turns off its adjustment; failure only leaves the default.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void cf_return_free_memory() {
    // Whether anything was given back says nothing to act on.
    malloc_trim(0);
}
