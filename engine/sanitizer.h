// AddressSanitizer hooks for memory the engine carves up itself: bytes that a
// module must not read are poisoned, so a read past a text's end is caught
// even where the text shares a block with others. Without the sanitizer the
// hooks do nothing.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define TABULON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TABULON_ASAN 1
#endif
#endif

#ifdef TABULON_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tabulon {

#ifdef TABULON_ASAN
constexpr bool kAsan = true;
inline void asan_poison(const void *p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
inline void asan_unpoison(const void *p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
constexpr bool kAsan = false;
inline void asan_poison(const void *, size_t) {}
inline void asan_unpoison(const void *, size_t) {}
#endif

}  // namespace tabulon
