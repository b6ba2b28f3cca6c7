#pragma once

// Makes the allocator hand blocks of 128 KiB and more straight back to the system when they are
// freed. Peers make the daemon take large buffers for a while (a big frame, a big reply); once
// freed, that memory must not stay with the process. Without this the allocator raises its
// threshold after each large block it frees, and later blocks of that size come from a heap
// that seldom shrinks. Call once at start, before other threads exist.
void cf_release_large_blocks_at_once();

// Hands the free memory of every allocator arena back to the system, also the pages between
// blocks still in use. Smaller blocks stay with the arena of the thread that made them, and an
// arena gives back only what is free at its top: a large result built on one thread and freed
// on another leaves its pages with the process until this is called.
void cf_return_free_memory();
