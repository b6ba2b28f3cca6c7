#include "framework/memory_release.h"

#include <malloc.h>

void cf_release_large_blocks_at_once() {
    // A fixed threshold also turns off its adjustment; failure only leaves the default.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}
