// The host heap. Each block carries a header with a magic word and its size,
// so that a pointer the heap never gave out (or one already freed) is caught,
// and the count of outstanding blocks shows leaks across the whole process.
#include "heap.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace tabulon {
namespace {

constexpr uint64_t kLiveMagic = 0x5441424c4845415fULL;   // live block
constexpr uint64_t kFreedMagic = 0x4652454544424c4bULL;  // freed block
// Larger requests fail: nothing the engine hands out legitimately comes near.
constexpr int64_t kMaxBlock = int64_t{1} << 30;
// New bytes are scribbled so that code relying on zeroed memory shows up.
constexpr unsigned char kScribble = 0xA5;

struct alignas(16) BlockHeader {
  uint64_t magic;
  uint64_t size;
};
static_assert(sizeof(BlockHeader) == 16, "header keeps payloads 16-byte aligned");

std::atomic<long> g_outstanding{0};

thread_local long t_resizeCount = 0;
// Resize calls until the injected fault (1 = the next one); 0 when disarmed.
// Kept apart from the count so that resetting the count moves no fault.
thread_local long t_failIn = 0;

BlockHeader *header_of(void *p, const char *routine) {
  auto *h = reinterpret_cast<BlockHeader *>(static_cast<unsigned char *>(p) - sizeof(BlockHeader));
  if (h->magic == kFreedMagic) {
    engine_abort("%s: block %p was already freed", routine, p);
  }
  if (h->magic != kLiveMagic) {
    engine_abort("%s: pointer %p was not allocated by the host heap", routine, p);
  }
  return h;
}

}  // namespace

void *heap_resize(void *p, int nBytes) {
  ++t_resizeCount;
  if (t_failIn > 0 && --t_failIn == 0) {
    if (p) header_of(p, "mem_resize");  // still validate the caller's pointer
    return nullptr;
  }
  if (nBytes < 0 || nBytes > kMaxBlock) {
    if (p) header_of(p, "mem_resize");
    return nullptr;
  }
  // A zero-byte request answers a valid minimal block rather than freeing, so
  // a caller that treats null as failure keeps a block it can still free.
  size_t size = static_cast<size_t>(nBytes);
  size_t total = sizeof(BlockHeader) + (size == 0 ? 1 : size);
  if (!p) {
    auto *h = static_cast<BlockHeader *>(std::malloc(total));
    if (!h) return nullptr;
    h->magic = kLiveMagic;
    h->size = size;
    void *payload = h + 1;
    std::memset(payload, kScribble, total - sizeof(BlockHeader));
    g_outstanding.fetch_add(1, std::memory_order_relaxed);
    return payload;
  }
  BlockHeader *old = header_of(p, "mem_resize");
  size_t oldSize = old->size;
  auto *h = static_cast<BlockHeader *>(std::realloc(old, total));
  if (!h) return nullptr;  // the old block is untouched
  h->size = size;
  if (size > oldSize) {
    std::memset(reinterpret_cast<unsigned char *>(h + 1) + oldSize, kScribble, size - oldSize);
  }
  return h + 1;
}

void heap_free(void *p) {
  if (!p) return;
  BlockHeader *h = header_of(p, "mem_free");
  h->magic = kFreedMagic;
  g_outstanding.fetch_sub(1, std::memory_order_relaxed);
  std::free(h);
}

long heap_outstanding_blocks() { return g_outstanding.load(std::memory_order_relaxed); }

void heap_fail_nth_resize(long n) {
  t_failIn = n > 0 ? n : 0;
  t_resizeCount = 0;
}

long heap_resize_count() { return t_resizeCount; }

void heap_reset_resize_count() { t_resizeCount = 0; }

namespace routine {
void mem_free(void *p) { heap_free(p); }
void *mem_resize(void *p, int nBytes) { return heap_resize(p, nBytes); }
}  // namespace routine

}  // namespace tabulon
