// The host heap. Live blocks are recorded in a table of the heap's own, apart
// from the blocks themselves, so that checking a pointer a module hands back
// never reads memory the heap does not hold: a foreign pointer and one freed
// already are told apart without touching either. The count of live blocks
// shows leaks across the whole process.
//
// Nothing here throws: the table grows with malloc, and when it cannot grow
// the allocation that needed the room fails like any other.
#include "heap.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "internal.h"

namespace tabulon {
namespace {

// Larger requests fail: nothing the engine hands out legitimately comes near.
constexpr int64_t kMaxBlock = int64_t{1} << 30;
// New bytes are scribbled so that code relying on zeroed memory shows up.
constexpr unsigned char kScribble = 0xA5;
// How many of the latest frees are remembered, to name a second free as such.
constexpr size_t kFreedRemembered = 4096;

// Open addressing with linear probing over block addresses; 0 marks a free
// slot. Deletion shifts the following run back, so no tombstones pile up.
class BlockTable {
 public:
  struct Slot {
    uintptr_t key;
    size_t size;
  };

  // Room for one more entry without growing; false when growing failed.
  bool reserve_one() {
    if ((used_ + 1) * 4 <= cap_ * 3) return true;
    const size_t cap = cap_ == 0 ? 1024 : cap_ * 2;
    auto *slots = static_cast<Slot *>(std::calloc(cap, sizeof(Slot)));
    if (!slots) return false;
    Slot *old = slots_;
    const size_t oldCap = cap_;
    slots_ = slots;
    cap_ = cap;
    for (size_t i = 0; i < oldCap; ++i) {
      if (old[i].key) place(old[i]);
    }
    std::free(old);
    return true;
  }

  // Only after reserve_one answered true.
  void insert(uintptr_t key, size_t size) {
    place({key, size});
    ++used_;
  }

  Slot *find(uintptr_t key) {
    if (cap_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & (cap_ - 1)) {
      if (slots_[i].key == key) return &slots_[i];
      if (slots_[i].key == 0) return nullptr;
    }
  }

  void erase(Slot *slot) {
    size_t hole = static_cast<size_t>(slot - slots_);
    slots_[hole].key = 0;
    --used_;
    // Move back every later entry of the run that may sit in the hole.
    for (size_t i = (hole + 1) & (cap_ - 1); slots_[i].key; i = (i + 1) & (cap_ - 1)) {
      const size_t want = home(slots_[i].key);
      const bool reachable = hole <= i ? (want <= hole || want > i) : (want <= hole && want > i);
      if (reachable) {
        slots_[hole] = slots_[i];
        slots_[i].key = 0;
        hole = i;
      }
    }
  }

 private:
  size_t home(uintptr_t key) const {
    return static_cast<size_t>(((key >> 4) * 0x9E3779B97F4A7C15ULL) >> 20) & (cap_ - 1);
  }
  void place(const Slot &s) {
    size_t i = home(s.key);
    while (slots_[i].key) i = (i + 1) & (cap_ - 1);
    slots_[i] = s;
  }

  Slot *slots_ = nullptr;
  size_t cap_ = 0;  // a power of two
  size_t used_ = 0;
};

// The blocks are spread over shards, each with its own lock and table, so
// that connections on separate threads allocating at once do not wait for
// each other: a thread allocates into a shard of its own (threads take the
// shards in turn), whose lock and table then stay in that thread's cache. A
// block is nearly always freed by the thread that allocated it, so a pointer
// is looked up in the caller's shard first and only then in the others.
constexpr size_t kShards = 64;

struct alignas(64) Shard {
  std::mutex mutex;
  BlockTable live;
  uintptr_t freed[kFreedRemembered] = {};  // a thread keeps to its shard: its latest frees
  size_t nextFreed = 0;
  long outstanding = 0;  // per shard: one counter for all would be a contended line
};

struct HeapState {
  Shard shards[kShards];
  std::atomic<unsigned> nextShard{0};
};

// Constant-initialised and never torn down, so that the heap works before
// any constructor and after every destructor has run, and needs no memory
// of its own to start.
HeapState g_heap;
static_assert(std::is_trivially_destructible<HeapState>::value,
              "the heap's state outlives every static destructor");

HeapState &state() { return g_heap; }

thread_local int t_shard = -1;

Shard &own_shard(HeapState &s) {
  if (t_shard < 0) t_shard = static_cast<int>(s.nextShard.fetch_add(1, std::memory_order_relaxed) % kShards);
  return s.shards[t_shard];
}

thread_local long t_resizeCount = 0;
// Resize calls until the injected fault (1 = the next one); 0 when disarmed.
// Kept apart from the count so that resetting the count moves no fault.
thread_local long t_failIn = 0;

// The shard that holds p, locked by *lock, or an abort naming what p is.
Shard &holder(HeapState &s, void *p, const char *routine, std::unique_lock<std::mutex> *lock,
              BlockTable::Slot **slot) {
  const auto key = reinterpret_cast<uintptr_t>(p);
  Shard &own = own_shard(s);
  *lock = std::unique_lock<std::mutex>(own.mutex);
  if ((*slot = own.live.find(key))) return own;
  lock->unlock();
  for (Shard &shard : s.shards) {
    if (&shard == &own) continue;
    *lock = std::unique_lock<std::mutex>(shard.mutex);
    if ((*slot = shard.live.find(key))) return shard;
    lock->unlock();
  }
  for (Shard &shard : s.shards) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    for (uintptr_t f : shard.freed) {
      if (f == key) engine_abort("%s: block %p was already freed", routine, p);
    }
  }
  engine_abort("%s: pointer %p was not allocated by the host heap", routine, p);
}

void *allocate(HeapState &s, size_t size) {
  void *p = std::malloc(size == 0 ? 1 : size);
  if (!p) return nullptr;
  Shard &shard = own_shard(s);
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (!shard.live.reserve_one()) {
      std::free(p);
      return nullptr;
    }
    shard.live.insert(reinterpret_cast<uintptr_t>(p), size);
    ++shard.outstanding;
  }
  std::memset(p, kScribble, size == 0 ? 1 : size);
  return p;
}

// A new block, the old one's bytes copied and the old one freed: the old
// block stays untouched when the new one cannot be had, and each table is
// locked on its own.
void *reallocate(HeapState &s, void *p, size_t size) {
  size_t oldSize;
  {
    std::unique_lock<std::mutex> lock;
    BlockTable::Slot *slot;
    holder(s, p, "mem_resize", &lock, &slot);
    oldSize = slot->size;
  }
  void *q = allocate(s, size);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(oldSize, size == 0 ? size_t{1} : size));
  heap_free(p);
  return q;
}

}  // namespace

void *heap_resize(void *p, int nBytes) noexcept {
  HeapState &s = state();
  ++t_resizeCount;
  const bool injected = t_failIn > 0 && --t_failIn == 0;
  if (injected || nBytes < 0 || nBytes > kMaxBlock) {
    if (p) {  // still validate the caller's pointer
      std::unique_lock<std::mutex> lock;
      BlockTable::Slot *slot;
      holder(s, p, "mem_resize", &lock, &slot);
    }
    return nullptr;
  }
  // A zero-byte request answers a valid minimal block rather than freeing, so
  // a caller that treats null as failure keeps a block it can still free.
  const auto size = static_cast<size_t>(nBytes);
  return p ? reallocate(s, p, size) : allocate(s, size);
}

void heap_free(void *p) noexcept {
  if (!p) return;
  HeapState &s = state();
  {
    std::unique_lock<std::mutex> lock;
    BlockTable::Slot *slot;
    Shard &shard = holder(s, p, "mem_free", &lock, &slot);
    shard.live.erase(slot);
    shard.freed[shard.nextFreed] = reinterpret_cast<uintptr_t>(p);
    shard.nextFreed = (shard.nextFreed + 1) % kFreedRemembered;
    --shard.outstanding;
  }
  std::free(p);
}

long heap_outstanding_blocks() noexcept {
  long total = 0;
  for (Shard &shard : state().shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    total += shard.outstanding;
  }
  return total;
}

void heap_fail_nth_resize(long n) noexcept {
  t_failIn = n > 0 ? n : 0;
  t_resizeCount = 0;
}

long heap_resize_count() noexcept { return t_resizeCount; }

void heap_reset_resize_count() noexcept { t_resizeCount = 0; }

namespace routine {
void mem_free(void *p) noexcept { heap_free(p); }
void *mem_resize(void *p, int nBytes) noexcept { return heap_resize(p, nBytes); }
}  // namespace routine

}  // namespace tabulon
