// Decoding UTF-8 one code point at a time, with ill-formed input split into
// maximal subparts: each subpart is one replacement character, as ICU's
// converters and the Unicode recommendation have it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tabulon::sql {

// The code point at s[*i] (advancing *i past it), or -1 for an ill-formed
// subpart (advancing *i past that subpart: at least one byte, never past a
// byte that could start a sequence).
inline int32_t next_code_point(const unsigned char *s, size_t n, size_t *i) {
  const unsigned lead = s[(*i)++];
  if (lead < 0x80) return static_cast<int32_t>(lead);
  if (lead < 0xC2 || lead > 0xF4) return -1;
  int trail;
  uint32_t cp;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the first trail byte
  if (lead < 0xE0) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead < 0xF0) {
    trail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else {
    trail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  }
  for (int k = 0; k < trail; ++k) {
    if (*i >= n) return -1;
    const unsigned b = s[*i];
    if (b < lo || b > hi) return -1;
    cp = (cp << 6) | (b & 0x3F);
    ++*i;
    lo = 0x80;
    hi = 0xBF;
  }
  return static_cast<int32_t>(cp);
}

inline void append_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Eight bytes at a time, for the writers' common case of a run of plain
// bytes: a word with a byte below n (n at most 0x80), or equal to b.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t load8(const unsigned char *p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
constexpr uint64_t bytes_below(uint64_t x, unsigned n) { return (x - kOnes * n) & ~x & kHighs; }
constexpr uint64_t bytes_equal(uint64_t x, unsigned b) { return bytes_below(x ^ (kOnes * b), 1); }
constexpr uint64_t bytes_high(uint64_t x) { return x & kHighs; }
// Exactly the bytes of at least lo (0 < lo <= 0x80) among those below 0x80;
// the others' flags mean nothing. No byte borrows from its neighbour.
constexpr uint64_t bytes_at_least(uint64_t x, unsigned lo) { return ((x & ~kHighs) + kOnes * (0x80 - lo)) & kHighs; }
// ASCII punctuation (and DEL) among the bytes below 0x80.
constexpr uint64_t bytes_punctuation(uint64_t x) {
  return (bytes_at_least(x, '!') & ~bytes_at_least(x, '0')) | (bytes_at_least(x, ':') & ~bytes_at_least(x, 'A')) |
         (bytes_at_least(x, '[') & ~bytes_at_least(x, 'a')) | bytes_at_least(x, '{');
}
// The r bytes at p (r below 8) in the first bytes of a word, the others fill's
// (a byte repeated), read without touching a byte past p + r: for the tail of
// a text, where a byte-wise copy into a word would stall the load after it.
inline uint64_t load_short(const unsigned char *p, size_t r, uint64_t fill) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  uint64_t w = fill;
  std::memcpy(&w, p, r);
  return w;
#endif
  uint64_t x;
  if (r >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + r - 4, 4);
    x = a | (static_cast<uint64_t>(b) << (8 * (r - 4)));
  } else if (r > 0) {
    x = p[0] | (static_cast<uint64_t>(p[r / 2]) << (8 * (r / 2))) |
        (static_cast<uint64_t>(p[r - 1]) << (8 * (r - 1)));
  } else {
    return fill;
  }
  return x | (fill << (8 * r));
}
// The same for the last r bytes (r from 1 to 7) of a text of at least eight
// bytes ending at end, from one load of its last eight.
inline uint64_t load_last(const unsigned char *end, size_t r, uint64_t fill) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return load_short(end - r, r, fill);
#endif
  uint64_t x;
  std::memcpy(&x, end - 8, 8);
  return (x >> (8 * (8 - r))) | (fill << (8 * r));
}

// The index of the first byte flagged (flags not 0, bytes in memory order on
// a little-endian machine); the lowest flag of bytes_below is always exact.
inline size_t first_flagged(uint64_t flags) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<size_t>(__builtin_clzll(flags)) / 8;
#else
  return static_cast<size_t>(__builtin_ctzll(flags)) / 8;
#endif
}

// Sixteen bytes at a time, for the writers' common case of a short text: the
// first k (at most 16) bytes at p, the others blanks, read without touching a
// byte past p + k, with masks of their kinds (bit j for byte j).
struct Bytes16 {
#ifdef __SSE2__
  __m128i v;
  void store(char *d) const { _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v); }
  // Bytes of 0x80 and above.
  uint32_t high() const { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
  // Bytes below 0x20.
  uint32_t control() const {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v)));
  }
  uint32_t equal(char c) const {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
  }
  // Letters, digits and blanks of ASCII: what shows as itself anywhere.
  uint32_t plain() const {
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i m = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    return static_cast<uint32_t>(_mm_movemask_epi8(m));
  }
#else
  unsigned char b[16];
  void store(char *d) const { std::memcpy(d, b, 16); }
  template <typename Test>
  uint32_t mask(Test test) const {
    uint32_t m = 0;
    for (unsigned j = 0; j < 16; ++j) m |= test(b[j]) ? 1u << j : 0;
    return m;
  }
  uint32_t high() const {
    return mask([](unsigned char c) { return c >= 0x80; });
  }
  uint32_t control() const {
    return mask([](unsigned char c) { return c < 0x20; });
  }
  uint32_t equal(char c) const {
    return mask([c](unsigned char b) { return b == static_cast<unsigned char>(c); });
  }
  uint32_t plain() const {
    return mask([](unsigned char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
    });
  }
#endif
  // Bytes a JSON string escapes whatever the encoding: controls, '"' and '\\'.
  uint32_t json_special() const { return control() | equal('"') | equal('\\'); }
};

// Whether the 32 bytes from p lie in one page, so that reading them cannot
// fault, whatever part of them belongs to the text. Never under
// AddressSanitizer, which rightly reports a read past an object.
inline bool within_one_page(const unsigned char *p) {
#if defined(__SANITIZE_ADDRESS__)
  (void)p;
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
  (void)p;
  return false;
#endif
#endif
  return (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 32;
}

// Sixteen bytes at p, all of which may be read.
inline Bytes16 load16(const unsigned char *p) {
  Bytes16 x;
#ifdef __SSE2__
  x.v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
#else
  std::memcpy(x.b, p, 16);
#endif
  return x;
}

inline Bytes16 bytes16(const unsigned char *p, size_t k) {
  Bytes16 x;
#ifdef __SSE2__
  if (k == 16) {
    x.v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return x;
  }
  constexpr uint64_t kBlanks = kOnes * ' ';
  uint64_t lo, hi = kBlanks;
  if (k >= 8) {
    lo = load8(p);
    if (k > 8) hi = load_last(p + k, k - 8, kBlanks);
  } else {
    lo = load_short(p, k, kBlanks);
  }
  x.v = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
#else
  std::memset(x.b, ' ', 16);
  std::memcpy(x.b, p, k);
#endif
  return x;
}

// The first n (at most 32) bytes at s as two windows: read whole where that
// cannot fault (the bytes past the text are for the caller to mask off),
// else byte-exact.
inline void load_up_to_32(const unsigned char *s, size_t n, Bytes16 *x, Bytes16 *y) {
  if (within_one_page(s)) {
    *x = load16(s);
    *y = load16(s + 16);
  } else {
    *x = bytes16(s, n < 16 ? n : 16);
    *y = n > 16 ? bytes16(s + 16, n - 16) : bytes16(s, 0);
  }
}

}  // namespace tabulon::sql
