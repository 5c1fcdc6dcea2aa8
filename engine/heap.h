// The host heap: every block a module receives or hands back goes through
// here, so tests can see what is outstanding and make allocation fail.
#pragma once

namespace tabulon {

// mem_resize: grow, shrink or allocate (p null). Negative or oversized
// requests, and an injected fault, answer null and leave p valid.
void *heap_resize(void *p, int nBytes) noexcept;
// mem_free: null is allowed. Freeing a pointer the heap never gave out, or
// one freed already, aborts with a message saying which.
void heap_free(void *p) noexcept;

// Blocks currently allocated, over all threads.
long heap_outstanding_blocks() noexcept;

// Fault injection, per calling thread: the n-th resize from now fails
// (1 = the next one), once. 0 disarms.
void heap_fail_nth_resize(long n) noexcept;
// Resize calls made by the calling thread since the last heap_fail_nth_resize
// or heap_reset_resize_count.
long heap_resize_count() noexcept;
void heap_reset_resize_count() noexcept;

}  // namespace tabulon
