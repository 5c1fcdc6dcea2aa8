/*
 * tabulon3_icu: ICU's Unicode text handling as SQL functions for Tabulon.
 *
 *   like(PATTERN, STRING[, ESCAPE])   case-insensitive LIKE over UTF-8
 *   regexp(PATTERN, STRING)           whole-string ICU regular expressions
 *   upper(X[, LOCALE]), lower(X[, LOCALE])   full, locale-aware case mapping
 *   icu_load_collation(LOCALE, NAME[, STRENGTH])   named locale collations
 *
 * Everything the module does goes through the host's routine table, kept in
 * tabulon3_api by the entry point at the end of this file.
 */
#include <assert.h>
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include "ext/icu/icu_strength.h"
#include "host/tabulon3_host.h"

/* The host's routine table. Every entry call stores the same table, so after
 * the first store the value never changes; the atomic makes the first store
 * safe against callbacks on other connections' threads. Constant-initialised:
 * nothing runs when the library is loaded. */
extern std::atomic<const HostRoutines *> tabulon3_api;
std::atomic<const HostRoutines *> tabulon3_api{nullptr};

extern "C" __attribute__((visibility("default"))) int tabulon3_icu_init(
    HostConnection *db, char **pzErrMsg, const HostRoutines *pApi);
int tabulon3IcuInit(HostConnection *db);

namespace {

/* ---------------------------------------------------------------------------
 * Shared helpers
 */

inline const HostRoutines *api() { return tabulon3_api.load(std::memory_order_acquire); }

/* Makes the call's result the error "ICU error: <routine>(): <status name>". */
void icuFunctionError(HostContext *pCtx, const char *zName, UErrorCode e) {
  char zBuf[128];
  api()->format_into(128, zBuf, "ICU error: %s(): %s", zName, u_errorName(e));
  zBuf[127] = '\0';
  api()->set_error_result(pCtx, zBuf, -1);
}

/* Destructor handed to the host with result buffers from the host heap. */
void xFree(void *p) { api()->mem_free(p); }

/* ---------------------------------------------------------------------------
 * LIKE
 */

/* Payload bits of a UTF-8 lead byte, indexed by the byte minus 0xC0. Lead
 * bytes past 0xF7 are read leniently, like every other malformed sequence. */
constexpr unsigned char icuUtf8Trans1[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
    0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
    0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
    0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x01, 0x02, 0x03,
    0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

/* Reads one character leniently and advances past it: a lead byte takes every
 * continuation byte after it, whatever the form; anything else is one byte.
 * At the terminator this reads 0 and steps past it. */
inline uint32_t icuLikeRead(const unsigned char **pz) {
  const unsigned char *z = *pz;
  uint32_t c = *z++;
  if (c >= 0xC0) {
    c = icuUtf8Trans1[c - 0xC0];
    while ((*z & 0xC0) == 0x80) c = (c << 6) + (0x3F & *z++);
  }
  *pz = z;
  return c;
}

/* Steps over one character exactly as icuLikeRead would. */
inline const unsigned char *icuLikeSkip(const unsigned char *z) {
  assert(*z != 0);
  if (*z++ >= 0xC0) {
    while ((*z & 0xC0) == 0x80) z++;
  }
  return z;
}

/* Simple default case folding; ASCII needs no table look-up. */
inline uint32_t icuLikeFold(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  return static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

/* How the matcher works.
 *
 * A pattern is a head, then a row of % runs (% and _ in any mix), each
 * followed by a segment: literals and _ up to the next % or the pattern's
 * end. Every item of a segment consumes exactly one string character, so the
 * leftmost place where a middle segment fits is always as good as any later
 * one: it leaves the later segments the most room. Hence the head is matched
 * where the string starts, each middle segment is searched for once, from
 * where the one before it ended, and the last segment can only sit where it
 * ends with the string. No choice is ever taken back.
 *
 * A middle segment of literals is found by Knuth-Morris-Pratt over folded
 * code points (up to 16 ASCII literals, by checking candidates whole), one
 * with _ inside by a bit-parallel shift-and; while no partial match is open,
 * both jump ahead with a scan for the segment's first character (and, for
 * ASCII segments, its last at the right distance) sixteen bytes at a time.
 *
 * Worst case, for a string of n bytes and a pattern of m: one pass to find
 * the string's end, O(n + m) for the head, the last segment and the literal
 * segments together, and n x ceil(k / 64) word steps for a segment of k
 * items with _ inside. At the pattern limit (k near 25000) against 1 MiB
 * that is the one expensive shape, about 4 x 10^8 word steps (0.2 s here,
 * for 'a_' x 12499 'b' against 'ab' repeated); every other shape reads the
 * string a small, fixed number of times.
 *
 * Workspace: 16 KiB on the stack; larger segments take theirs from the host
 * heap. When the host refuses, the segment is found without it, with the
 * same answer and within the same bounds: a literal core by two-way string
 * matching (O(n + m), constant space), a core with _ by the shift-and on
 * tables of one row per distinct literal where those fit the stack block,
 * and otherwise by the shift-and run one word of items at a time over chunks
 * of the string (n x ceil(k / 64) word steps, each a probe of a 128-slot
 * table). */

constexpr uint32_t MATCH_ALL = 0x25; /* % */
constexpr uint32_t MATCH_ONE = 0x5F; /* _ */

/* One stretch of the pattern between % runs. */
struct LikeSegment {
  const unsigned char *zStart; /* its first pattern byte */
  const unsigned char *zEnd;   /* where its items stop: the % after it, or the end */
  const unsigned char *zAfter; /* past that %; unused when bLast */
  bool bLast;                  /* the pattern ends with it */
  int nItem;                   /* string characters it consumes */
  int nCore;                   /* items up to and including the last literal */
  int nCoreLiteral;            /* literals among those */
  bool bCoreAny;               /* a _ among them */
  bool bCoreAscii;             /* every core item a literal folding to ASCII */
  uint32_t uFirst;             /* first item, folded, when it is a literal */
  bool bFirstLiteral;
  uint32_t uLast; /* last core literal, folded */
};

/* One item of a segment: _ or a folded literal. */
struct LikeItem {
  bool bAny;
  uint32_t uFold;
};

/* Reads the item at *pz, before zEnd; false when the segment has no more.
 * An escape just before zEnd was followed by the pattern's end: dropped. */
inline bool icuLikeNextItem(const unsigned char **pz, const unsigned char *zEnd, uint32_t uEsc,
                            LikeItem *pItem) {
  if (*pz >= zEnd) return false;
  uint32_t c = icuLikeRead(pz);
  if (c == uEsc) {
    if (*pz >= zEnd) return false;
    c = icuLikeRead(pz); /* whatever follows the escape is literal */
  } else if (c == MATCH_ONE) {
    pItem->bAny = true;
    return true;
  }
  pItem->bAny = false;
  pItem->uFold = icuLikeFold(c);
  return true;
}

/* Finds where the segment starting at z ends and what it holds. Items are
 * told apart exactly as the matcher reads them: a % or _ counts by its read
 * value, so an overlong form of either is a wildcard too. */
void icuLikeScanSegment(const unsigned char *z, uint32_t uEsc, LikeSegment *pSeg) {
  pSeg->zStart = z;
  pSeg->nItem = pSeg->nCore = pSeg->nCoreLiteral = 0;
  pSeg->bCoreAny = false;
  pSeg->bCoreAscii = true;
  pSeg->bFirstLiteral = false;
  pSeg->uFirst = pSeg->uLast = 0;
  bool bAnyAfterCore = false;
  for (;;) {
    const unsigned char *zItem = z;
    uint32_t c = icuLikeRead(&z);
    if (c == 0) {
      pSeg->zEnd = zItem;
      pSeg->bLast = true;
      break;
    }
    if (c == MATCH_ALL && c != uEsc) {
      pSeg->zEnd = zItem;
      pSeg->zAfter = z;
      pSeg->bLast = false;
      break;
    }
    bool bAny = false;
    if (c == uEsc) {
      const unsigned char *zLiteral = z;
      c = icuLikeRead(&z);
      if (c == 0) { /* a dangling escape: the pattern ends here */
        pSeg->zEnd = zLiteral;
        pSeg->bLast = true;
        break;
      }
    } else if (c == MATCH_ONE) {
      bAny = true;
    }
    if (pSeg->nItem == 0) {
      pSeg->bFirstLiteral = !bAny;
      if (!bAny) pSeg->uFirst = icuLikeFold(c);
    }
    pSeg->nItem++;
    if (bAny) {
      bAnyAfterCore = true;
      continue;
    }
    /* A literal: everything up to here belongs to the core. */
    const uint32_t uFold = icuLikeFold(c);
    if (bAnyAfterCore) pSeg->bCoreAny = true;
    bAnyAfterCore = false;
    pSeg->nCore = pSeg->nItem;
    pSeg->nCoreLiteral++;
    pSeg->uLast = uFold;
    if (uFold >= 0x80) pSeg->bCoreAscii = false;
  }
  if (pSeg->bCoreAny || pSeg->nCore == 0) pSeg->bCoreAscii = false;
}

/* Matches the segment's first nItem items (all of them by default) at
 * zString; answers the string after them, or null when they do not match
 * there. */
const unsigned char *icuLikeMatchAt(const LikeSegment &seg, const unsigned char *zString,
                                    uint32_t uEsc, int nItem = -1) {
  const unsigned char *zPattern = seg.zStart;
  LikeItem item{false, 0};
  for (int i = 0; i != nItem && icuLikeNextItem(&zPattern, seg.zEnd, uEsc, &item); i++) {
    if (*zString == 0) return nullptr;
    if (item.bAny) {
      zString = icuLikeSkip(zString);
    } else if (icuLikeFold(icuLikeRead(&zString)) != item.uFold) {
      return nullptr;
    }
  }
  return zString;
}

/* The string as the searches see it: its end, measured once per call, and
 * the next byte of 0x80 or more, found on demand. */
struct LikeString {
  const unsigned char *zEnd;
  const unsigned char *zHigh; /* null until first needed */
};

inline void icuLikeMeasure(LikeString *s, const unsigned char *z) {
  if (s->zEnd == nullptr) s->zEnd = z + strlen(reinterpret_cast<const char *>(z));
}

/* First byte of 0x80 or more in [z, zEnd), or zEnd. */
const unsigned char *icuLikeNextHigh(const unsigned char *z, const unsigned char *zEnd) {
#if defined(__SSE2__)
  for (; zEnd - z >= 16; z += 16) {
    const unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(z))));
    if (m != 0) return z + __builtin_ctz(m);
  }
#endif
  while (z < zEnd && *z < 0x80) z++;
  return z;
}

/* True when [z, zLast] holds ASCII bytes only (zLast < zEnd). */
inline bool icuLikeAsciiThrough(LikeString *s, const unsigned char *z, const unsigned char *zLast) {
  if (s->zHigh == nullptr || s->zHigh < z) s->zHigh = icuLikeNextHigh(z, s->zEnd);
  return s->zHigh > zLast;
}

/* What a scan may skip while no partial match is open: every position whose
 * character cannot fold to the segment's first item and, where all of the
 * segment is ASCII and the string is ASCII over its length, every position
 * whose last character does not fit either. */
struct LikeStart {
  bool bSkip;          /* the first item is a literal */
  uint32_t uFirst;     /* its fold */
  unsigned char cFirstLower, cFirstUpper;  /* its ASCII spellings (0: none) */
  bool bPair;          /* the last item is checked too */
  unsigned char cLastLower, cLastUpper;
  long nSpan;          /* bytes from first to last in an ASCII occurrence */
  long nMinBytes;      /* an occurrence takes at least this many bytes */
};

/* A scan for characters that fold to uFold, at least nMinBytes before the
 * string's end. */
LikeStart icuLikeStartAt(uint32_t uFold, long nMinBytes) {
  LikeStart f{};
  f.bSkip = true;
  f.uFirst = uFold;
  f.nMinBytes = nMinBytes;
  if (uFold < 0x80) {
    /* Folds of ASCII are lower case, so upper case is the only other ASCII
     * spelling. Outside ASCII only U+017F and U+212A fold into it. */
    f.cFirstLower = static_cast<unsigned char>(uFold);
    f.cFirstUpper = (uFold >= 'a' && uFold <= 'z') ? static_cast<unsigned char>(uFold - 0x20)
                                                   : f.cFirstLower;
  }
  return f;
}

LikeStart icuLikeStartOf(const LikeSegment &seg) {
  LikeStart f = icuLikeStartAt(seg.uFirst, seg.nCore); /* every item takes a byte at least */
  f.bSkip = seg.bFirstLiteral;
  if (seg.bCoreAscii && seg.nCore >= 2) {
    f.bPair = true;
    f.cLastLower = static_cast<unsigned char>(seg.uLast);
    f.cLastUpper = (seg.uLast >= 'a' && seg.uLast <= 'z') ? static_cast<unsigned char>(seg.uLast - 0x20)
                                                        : f.cLastLower;
    f.nSpan = seg.nCore - 1;
  }
  return f;
}

/* Whether the non-ASCII character u can be the first item. */
inline bool icuLikeStartsWith(const LikeStart &f, uint32_t u) {
  if (f.uFirst < 0x80 && u >= 0x80 && u != 0x17F && u != 0x212A) return false;
  return icuLikeFold(u) == f.uFirst;
}

#if defined(__SSE2__)
/* Steps z sixteen positions at a time past positions that cannot start an
 * occurrence; stops at a possible start or at a byte of 0x80 or more, which
 * the caller reads as a character. */
const unsigned char *icuLikeScanBlocks(const LikeStart &f, const unsigned char *z, LikeString *s) {
  const __m128i vFirstLower = _mm_set1_epi8(static_cast<char>(f.cFirstLower));
  const __m128i vFirstUpper = _mm_set1_epi8(static_cast<char>(f.cFirstUpper));
  const __m128i vLastLower = _mm_set1_epi8(static_cast<char>(f.cLastLower));
  const __m128i vLastUpper = _mm_set1_epi8(static_cast<char>(f.cLastUpper));
  const long nReach = 16 + (f.bPair ? f.nSpan : 0);
  for (; s->zEnd - z >= nReach; z += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(a, vFirstLower), _mm_cmpeq_epi8(a, vFirstUpper))));
    if (f.bPair && icuLikeAsciiThrough(s, z, z + 15 + f.nSpan)) {
      /* Every occurrence starting in this block is all ASCII, one byte per
       * item: its last item sits nSpan bytes on. */
      if (m == 0) continue;
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + f.nSpan));
      m &= static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(b, vLastLower), _mm_cmpeq_epi8(b, vLastUpper))));
    } else {
      m |= static_cast<unsigned>(_mm_movemask_epi8(a));
    }
    if (m != 0) return z + __builtin_ctz(m);
  }
  return z;
}
#endif

/* The first position from z (a character start) where an occurrence of at
 * least f.nMinBytes bytes could start, or null when there is none. */
const unsigned char *icuLikeNextStart(const LikeStart &f, const unsigned char *z, LikeString *s) {
  for (;;) {
    if (s->zEnd - z < f.nMinBytes) return nullptr;
    if (!f.bSkip) return z;
#if defined(__SSE2__)
    z = icuLikeScanBlocks(f, z, s);
    if (s->zEnd - z < f.nMinBytes) return nullptr;
#endif
    const unsigned char c = *z;
    if (c < 0x80) {
      /* ASCII is always a character of its own, so z stays on a start. */
      if ((c == f.cFirstLower || c == f.cFirstUpper) &&
          (!f.bPair || !icuLikeAsciiThrough(s, z, z + f.nSpan) || z[f.nSpan] == f.cLastLower ||
           z[f.nSpan] == f.cLastUpper)) {
        return z;
      }
      z++;
      continue;
    }
    /* Any lead byte may read as anything, overlong forms of ASCII included. */
    const unsigned char *zNext = z;
    if (icuLikeStartsWith(f, icuLikeRead(&zNext))) return z;
    z = zNext;
  }
}

/* Workspace for the segments too long for the stack block of icuLikeFind: a
 * host-heap block that grows as segments need and is freed when the call
 * ends. */
struct LikeWorkspace {
  void *pHeap;
  long nHeap;
};
constexpr long LIKE_STACK_BYTES = 16384;

/* nBytes of workspace: aStack when they fit, else the heap block, or null
 * when the host will not give them. */
void *icuLikeWorkspace(LikeWorkspace *p, void *aStack, long nBytes) {
  if (nBytes <= LIKE_STACK_BYTES) return aStack;
  if (nBytes > INT32_MAX) return nullptr;
  if (nBytes > p->nHeap) {
    void *pNew = api()->mem_resize(p->pHeap, static_cast<int>(nBytes));
    if (pNew == nullptr) return nullptr; /* the old block stays, and is freed at the end */
    p->pHeap = pNew;
    p->nHeap = nBytes;
  }
  return p->pHeap;
}

/* Knuth-Morris-Pratt over the folded literals of the core: aItem[] and the
 * length of the longest proper border of each prefix, aBorder[]. Each string
 * character is read once; the comparisons total at most twice the string's
 * length. */
const unsigned char *icuLikeFindLiteral(const uint32_t *aItem, const uint32_t *aBorder, int nItem,
                                        const LikeStart &f, const unsigned char *z,
                                        LikeString *s) {
  int j = 0; /* items matched so far */
  for (;;) {
    if (j == 0) {
      z = icuLikeNextStart(f, z, s);
      if (z == nullptr) return nullptr;
    } else if (*z == 0) {
      return nullptr;
    }
    const uint32_t u = icuLikeFold(icuLikeRead(&z));
    while (j > 0 && aItem[j] != u) j = static_cast<int>(aBorder[j - 1]);
    if (aItem[j] == u && ++j == nItem) return z;
  }
}

/* Fills the core's folded literals and their borders into aWork (2 x nCore). */
void icuLikePrepareLiteral(const LikeSegment &seg, uint32_t uEsc, uint32_t *aWork) {
  uint32_t *aItem = aWork, *aBorder = aWork + seg.nCore;
  const unsigned char *z = seg.zStart;
  LikeItem item{false, 0};
  for (int i = 0; i < seg.nCore; i++) {
    const bool bGot = icuLikeNextItem(&z, seg.zEnd, uEsc, &item);
    assert(bGot && !item.bAny);
    (void)bGot;
    aItem[i] = item.uFold;
  }
  aBorder[0] = 0;
  uint32_t k = 0;
  for (int i = 1; i < seg.nCore; i++) {
    while (k > 0 && aItem[i] != aItem[k]) k = aBorder[k - 1];
    if (aItem[i] == aItem[k]) k++;
    aBorder[i] = k;
  }
}

/* The position n characters before zEnd, counting as a forward read from
 * zLow (a character start) would; null when fewer are left. A continuation
 * byte belongs to the lead byte before its run, or, after ASCII or at zLow,
 * is a character of its own. */
const unsigned char *icuLikeBack(const unsigned char *zLow, const unsigned char *zEnd, long n) {
  const unsigned char *z = zEnd;
  while (n > 0) {
    if (z == zLow) return nullptr;
    if ((z[-1] & 0xC0) != 0x80) {
      z--;
      n--;
      continue;
    }
    const unsigned char *q = z - 1;
    while (q > zLow && (q[-1] & 0xC0) == 0x80) q--;
    if (q > zLow && q[-1] >= 0xC0) {
      z = q - 1;
      n--;
      continue;
    }
    if (z - q >= n) return z - n;
    n -= static_cast<long>(z - q);
    z = q;
  }
  return z;
}

/* Shift-and over the core: bit j of the state says the core's first j + 1
 * items match the characters just read. A character's mask is the _ mask
 * with the bits of the literals it folds to added. Those are kept per
 * character as a list of (word, mask) entries, so the table stays as small
 * as the core however many distinct characters it holds; when the distinct
 * characters are few enough for whole masks (rows) to take at most
 * LIKE_ROWS_BYTES, each gets its row, which saves patching the mask in force
 * whenever the character changes. */
struct LikeBitapEntry {
  uint64_t mask;  /* the word of the _ mask with this character's bits */
  uint32_t iWord;
  uint32_t iNext; /* next entry of the same character, or NONE */
};
struct LikeBitapSlot {
  uint32_t uFold;
  uint32_t iHead; /* NONE: the slot is free */
  uint32_t iRow;  /* its row, when there are rows */
};
constexpr uint32_t LIKE_NONE = 0xFFFFFFFF;
constexpr long LIKE_ROWS_BYTES = 1 << 20;

struct LikeBitap {
  int nWord;
  uint64_t *aAny;   /* bits of the _ items */
  uint64_t *aMask;  /* the mask in force: aAny with one character's entries applied */
  uint64_t *aState;
  LikeBitapEntry *aEntry;
  LikeBitapSlot *aSlot;
  uint32_t mSlot; /* slot count - 1, a power of two minus one */
  uint32_t nRow;  /* distinct characters of the core */
  uint64_t *aRow; /* nRow masks of nWord words, or null */
};

/* Slot count for n literals: a power of two at least twice n. */
inline uint32_t icuLikeSlotCount(int n) {
  uint32_t c = 2;
  while (c < 2u * static_cast<uint32_t>(n)) c <<= 1;
  return c;
}

/* Bytes of the tables without rows, a multiple of 8. */
long icuLikeBitapBytes(const LikeSegment &seg) {
  const long nWord = (seg.nCore + 63) / 64;
  const long nSlotBytes =
      static_cast<long>(icuLikeSlotCount(seg.nCoreLiteral)) * static_cast<long>(sizeof(LikeBitapSlot));
  return 3 * nWord * 8 + seg.nCoreLiteral * static_cast<long>(sizeof(LikeBitapEntry)) +
         (nSlotBytes + 7) / 8 * 8;
}

/* Bytes of the rows for b's characters; 0 when they would take too many. */
long icuLikeRowBytes(const LikeBitap &b) {
  const long nBytes = static_cast<long>(b.nRow) * b.nWord * 8;
  return nBytes <= LIKE_ROWS_BYTES ? nBytes : 0;
}

/* Lays out the rows at aRow (after the tables): each the _ mask with one
 * character's entries applied. */
void icuLikePrepareRows(LikeBitap *b, uint64_t *aRow) {
  b->aRow = aRow;
  uint32_t iRow = 0;
  for (uint32_t i = 0; i <= b->mSlot; i++) {
    LikeBitapSlot &slot = b->aSlot[i];
    if (slot.iHead == LIKE_NONE) continue;
    uint64_t *pRow = aRow + static_cast<long>(iRow) * b->nWord;
    for (int k = 0; k < b->nWord; k++) pRow[k] = b->aAny[k];
    for (uint32_t e = slot.iHead; e != LIKE_NONE; e = b->aEntry[e].iNext) {
      pRow[b->aEntry[e].iWord] = b->aEntry[e].mask;
    }
    slot.iRow = iRow++;
  }
}

inline uint32_t icuLikeSlotOf(const LikeBitap &b, uint32_t uFold) {
  uint32_t i = (uFold * 0x9E3779B1u) & b.mSlot;
  while (b.aSlot[i].iHead != LIKE_NONE && b.aSlot[i].uFold != uFold) i = (i + 1) & b.mSlot;
  return i;
}

void icuLikePrepareBitap(const LikeSegment &seg, uint32_t uEsc, void *pWork, LikeBitap *b) {
  b->nWord = (seg.nCore + 63) / 64;
  b->aAny = static_cast<uint64_t *>(pWork);
  b->aMask = b->aAny + b->nWord;
  b->aState = b->aMask + b->nWord;
  b->aEntry = reinterpret_cast<LikeBitapEntry *>(b->aState + b->nWord);
  b->aSlot = reinterpret_cast<LikeBitapSlot *>(b->aEntry + seg.nCoreLiteral);
  const uint32_t nSlot = icuLikeSlotCount(seg.nCoreLiteral);
  b->mSlot = nSlot - 1;
  for (int k = 0; k < b->nWord; k++) b->aAny[k] = b->aState[k] = 0;
  for (uint32_t i = 0; i < nSlot; i++) b->aSlot[i] = LikeBitapSlot{0, LIKE_NONE, 0};
  b->nRow = 0;
  b->aRow = nullptr;

  const unsigned char *z = seg.zStart;
  LikeItem item{false, 0};
  uint32_t nEntry = 0;
  for (int j = 0; j < seg.nCore; j++) {
    const bool bGot = icuLikeNextItem(&z, seg.zEnd, uEsc, &item);
    assert(bGot);
    (void)bGot;
    const uint32_t iWord = static_cast<uint32_t>(j / 64);
    const uint64_t bit = uint64_t{1} << (j % 64);
    if (item.bAny) {
      b->aAny[iWord] |= bit;
      continue;
    }
    LikeBitapSlot &slot = b->aSlot[icuLikeSlotOf(*b, item.uFold)];
    slot.uFold = item.uFold;
    /* Items come in order, so the character's newest entry is its head. */
    if (slot.iHead != LIKE_NONE && b->aEntry[slot.iHead].iWord == iWord) {
      b->aEntry[slot.iHead].mask |= bit;
    } else {
      if (slot.iHead == LIKE_NONE) b->nRow++;
      b->aEntry[nEntry] = LikeBitapEntry{bit, iWord, slot.iHead};
      slot.iHead = nEntry++;
    }
  }
  for (uint32_t e = 0; e < nEntry; e++) b->aEntry[e].mask |= b->aAny[b->aEntry[e].iWord];
  for (int k = 0; k < b->nWord; k++) b->aMask[k] = b->aAny[k];
}

/* Puts the entries of the list iHead into the mask in force, or takes them
 * out again. */
inline void icuLikeApply(LikeBitap *b, uint32_t iHead, bool bOn) {
  for (uint32_t e = iHead; e != LIKE_NONE; e = b->aEntry[e].iNext) {
    const LikeBitapEntry &entry = b->aEntry[e];
    b->aMask[entry.iWord] = bOn ? entry.mask : b->aAny[entry.iWord];
  }
}

/* One step of the state over its first nWords words: up one bit, a new bit
 * 0, and the mask applied; from the top down, so that each word reads the
 * old value of the one below. */
inline void icuLikeShift(uint64_t *__restrict aState, const uint64_t *__restrict aMask, int nWords) {
  for (int k = nWords - 1; k > 0; k--) {
    aState[k] = ((aState[k] << 1) | (aState[k - 1] >> 63)) & aMask[k];
  }
  aState[0] = ((aState[0] << 1) | 1) & aMask[0];
}

/* Besides skipping to where the first item could start, the search skips
 * to where the last could end: an occurrence ends on a character folding to
 * the core's last literal, so when the next such character is nCore or more
 * characters away, nothing begun before nCore - 1 characters ahead of it
 * can end there, and the state starts afresh from that point. */
const unsigned char *icuLikeFindBitap(LikeBitap *b, int nCore, const LikeStart &f,
                                      const LikeStart &fLast, const unsigned char *z,
                                      LikeString *s) {
  const int iLastWord = (nCore - 1) / 64;
  const uint64_t lastBit = uint64_t{1} << ((nCore - 1) % 64);
  uint32_t iApplied = LIKE_NONE; /* the list now in aMask */
  bool bApplied = false;
  uint32_t uApplied = 0;
  const uint64_t *pMask = b->aRow != nullptr ? b->aAny : b->aMask; /* the mask in force */
  int nTop = 0; /* words of the state that may be non-zero */
  const unsigned char *zLast = nullptr; /* next character that may end an occurrence */
  for (;;) {
    if (nTop == 0) {
      z = icuLikeNextStart(f, z, s);
      if (z == nullptr) return nullptr;
    } else if (*z == 0) {
      return nullptr;
    }
    if (zLast == nullptr || zLast < z) {
      zLast = icuLikeNextStart(fLast, z, s);
      if (zLast == nullptr) return nullptr;
      const unsigned char *zFrom = icuLikeBack(z, zLast, nCore - 1);
      if (zFrom != nullptr && zFrom > z) {
        for (int k = 0; k < nTop; k++) b->aState[k] = 0;
        nTop = 0;
        z = zFrom;
      }
    }
    const uint32_t u = icuLikeFold(icuLikeRead(&z));
    /* Runs of one character (the worst inputs are made of them) keep the
     * mask as it is. */
    if (!bApplied || u != uApplied) {
      const LikeBitapSlot &slot = b->aSlot[icuLikeSlotOf(*b, u)];
      if (b->aRow != nullptr) {
        pMask = slot.iHead == LIKE_NONE ? b->aAny : b->aRow + static_cast<long>(slot.iRow) * b->nWord;
      } else {
        icuLikeApply(b, iApplied, false);
        iApplied = slot.iHead; /* NONE for a character the core lacks */
        icuLikeApply(b, iApplied, true);
      }
      uApplied = u;
      bApplied = true;
    }
    /* The new bit 0 starts a match here. Only the words that can be
     * non-zero are touched. */
    uint64_t *const aState = b->aState;
    const int nWords = nTop < b->nWord ? nTop + 1 : b->nWord;
    icuLikeShift(aState, pMask, nWords);
    for (nTop = nWords; nTop > 0 && aState[nTop - 1] == 0;) nTop--;
    if (aState[iLastWord] & lastBit) return z;
  }
}

#if defined(__SSE2__)
/* A short ASCII core (up to 16 literals) against ASCII text: candidates
 * where its first and last characters sit at the right distance, each
 * checked whole with one folded 16-byte comparison. Where a byte of 0x80 or
 * more is near, positions are tried one by one instead. Linear: at most 16
 * checks per block, and at most 16 items per try. */
const unsigned char *icuLikeFindShort(const LikeSegment &seg, uint32_t uEsc, const unsigned char *z,
                                      LikeString *s) {
  const long nCore = seg.nCore;
  unsigned char aNeedle[16] = {0};
  {
    const unsigned char *zItem = seg.zStart;
    LikeItem item{false, 0};
    for (long i = 0; i < nCore && icuLikeNextItem(&zItem, seg.zEnd, uEsc, &item); i++) {
      aNeedle[i] = static_cast<unsigned char>(item.uFold);
    }
  }
  const auto upper = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : static_cast<char>(c);
  };
  const __m128i vNeedle = _mm_loadu_si128(reinterpret_cast<const __m128i *>(aNeedle));
  const unsigned mNeedle = nCore == 16 ? 0xFFFFu : (1u << nCore) - 1;
  const __m128i vFirstLower = _mm_set1_epi8(static_cast<char>(aNeedle[0]));
  const __m128i vFirstUpper = _mm_set1_epi8(upper(aNeedle[0]));
  const __m128i vLastLower = _mm_set1_epi8(static_cast<char>(aNeedle[nCore - 1]));
  const __m128i vLastUpper = _mm_set1_epi8(upper(aNeedle[nCore - 1]));
  const __m128i vBeforeA = _mm_set1_epi8('A' - 1), vAfterZ = _mm_set1_epi8('Z' + 1);
  const __m128i vCase = _mm_set1_epi8(0x20);
  const LikeStart f = icuLikeStartOf(seg);
  /* The core, folded, at q: ASCII folds by lowering A to Z. */
  const auto bMatchesAt = [&](const unsigned char *q) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    const __m128i bUpper = _mm_and_si128(_mm_cmpgt_epi8(v, vBeforeA), _mm_cmplt_epi8(v, vAfterZ));
    v = _mm_add_epi8(v, _mm_and_si128(bUpper, vCase));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vNeedle)));
    return (m & mNeedle) == mNeedle;
  };
  for (;;) {
    /* Blocks whose candidates and their 16-byte checks are all in ASCII. */
    while (s->zEnd - z >= 32 + nCore && icuLikeAsciiThrough(s, z, z + 31)) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + nCore - 1));
      unsigned m = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, vFirstLower), _mm_cmpeq_epi8(a, vFirstUpper)),
                        _mm_or_si128(_mm_cmpeq_epi8(b, vLastLower), _mm_cmpeq_epi8(b, vLastUpper)))));
      for (; m != 0; m &= m - 1) {
        const unsigned char *q = z + __builtin_ctz(m);
        if (bMatchesAt(q)) return q + nCore;
      }
      z += 16;
    }
    /* Near a high byte or the end: the next possible start, tried whole. */
    z = icuLikeNextStart(f, z, s);
    if (z == nullptr) return nullptr;
    const unsigned char *zAfter = icuLikeMatchAt(seg, z, uEsc, seg.nCore);
    if (zAfter != nullptr) return zAfter;
    z = icuLikeSkip(z);
  }
}
#endif

/* The searches without workspace, for when the host refuses the heap block.
 * None allocates; each keeps the bounds of the search it stands in for.
 *
 * A literal core goes to two-way string matching (Crochemore and Perrin):
 * O(n + m) comparisons in constant space. It is written over cursors that
 * only move forward, through the string and through the pattern alike:
 * lenient UTF-8 and escapes cannot be indexed or read backwards. The left
 * half of a window is compared forward too; where a mismatch lies within it
 * does not change the shift, so the bounds stay. */

/* Reads one core literal (the core holds no _) and advances past it. */
inline uint32_t icuLikeTakeLiteral(const unsigned char **pz, uint32_t uEsc) {
  uint32_t c = icuLikeRead(pz);
  if (c == uEsc) c = icuLikeRead(pz); /* whatever follows the escape is literal */
  return icuLikeFold(c);
}

/* Steps n core literals on. */
inline const unsigned char *icuLikeSkipLiterals(const unsigned char *z, uint32_t uEsc, long n) {
  for (; n > 0; n--) icuLikeTakeLiteral(&z, uEsc);
  return z;
}

/* Steps n string characters on; null when the string ends first. */
inline const unsigned char *icuLikeSkipChars(const unsigned char *z, long n) {
  for (; n > 0; n--) {
    if (*z == 0) return nullptr;
    z = icuLikeSkip(z);
  }
  return z;
}

/* The maximal suffix of the core's m literals under the order of the folded
 * values (reversed when bReverse): *pnStart is where it starts, *pnPeriod its
 * period. Three cursors stand for the indices the textbook version uses:
 * items j + k (zA), ms + k (zB), ms + 1 (zMs) and j + 1 (zJ1). At most 2m
 * steps. */
void icuLikeMaxSuffix(const unsigned char *zCore, uint32_t uEsc, long m, bool bReverse,
                      long *pnStart, long *pnPeriod) {
  long ms = -1, j = 0, k = 1, p = 1;
  const unsigned char *zMs = zCore;
  const unsigned char *zJ1 = icuLikeSkipLiterals(zCore, uEsc, 1);
  const unsigned char *zA = zJ1, *zB = zMs;
  while (j + k < m) {
    const unsigned char *zANext = zA, *zBNext = zB;
    const uint32_t a = icuLikeTakeLiteral(&zANext, uEsc);
    const uint32_t b = icuLikeTakeLiteral(&zBNext, uEsc);
    if (a == b) {
      if (k != p) {
        k++;
        zA = zANext;
        zB = zBNext;
      } else {
        j += p;
        k = 1;
        zA = zJ1 = zANext;
        zB = zMs;
      }
    } else if ((a < b) != bReverse) {
      j += k;
      k = 1;
      p = j - ms;
      zA = zJ1 = zANext;
      zB = zMs;
    } else {
      ms = j;
      j = ms + 1;
      k = p = 1;
      zMs = zB = zJ1;
      zA = zJ1 = icuLikeSkipLiterals(zJ1, uEsc, 1);
    }
  }
  *pnStart = ms + 1;
  *pnPeriod = p;
}

/* Compares n core literals from zItem with n string characters from zString
 * (all there); on success answers the string after them, else null. */
inline const unsigned char *icuLikeSameRun(const unsigned char *zItem, uint32_t uEsc,
                                           const unsigned char *zString, long n) {
  for (; n > 0; n--) {
    if (icuLikeTakeLiteral(&zItem, uEsc) != icuLikeFold(icuLikeRead(&zString))) return nullptr;
  }
  return zString;
}

/* The leftmost occurrence of a literal core at or after z, by two-way
 * matching; answers the string after it, or null. */
const unsigned char *icuLikeFindTwoWay(const LikeSegment &seg, uint32_t uEsc,
                                       const unsigned char *z) {
  const long m = seg.nCore;
  const unsigned char *const zCore = seg.zStart;
  /* The critical factorisation: left part [0, nLeft), right part after it. */
  long nStart1, nPeriod1, nStart2, nPeriod2;
  icuLikeMaxSuffix(zCore, uEsc, m, false, &nStart1, &nPeriod1);
  icuLikeMaxSuffix(zCore, uEsc, m, true, &nStart2, &nPeriod2);
  const long nLeft = nStart1 > nStart2 ? nStart1 : nStart2;
  long nShift = nStart1 > nStart2 ? nPeriod1 : nPeriod2;
  const unsigned char *const zRight = icuLikeSkipLiterals(zCore, uEsc, nLeft);
  /* Periodic when the left part recurs one period on; then the m - period
   * items a window shares with the one before need no second look. */
  bool bPeriodic = false;
  if (nShift + nLeft <= m) {
    const unsigned char *zP = icuLikeSkipLiterals(zCore, uEsc, nShift);
    const unsigned char *zQ = zCore;
    long i = 0;
    while (i < nLeft && icuLikeTakeLiteral(&zP, uEsc) == icuLikeTakeLiteral(&zQ, uEsc)) i++;
    bPeriodic = i == nLeft;
  }
  if (!bPeriodic) nShift = (nLeft > m - nLeft ? nLeft : m - nLeft) + 1;
  const unsigned char *const zShared = bPeriodic ? icuLikeSkipLiterals(zCore, uEsc, m - nShift)
                                                 : nullptr; /* item m - period */

  /* The window starts nLag characters past zWin (it is caught up only when
   * the left part is compared); zMid is nLeft characters into the window,
   * zKnown nKnown characters in, where the part known to match ends. */
  const unsigned char *zWin = z;
  long nLag = 0;
  const unsigned char *zMid = icuLikeSkipChars(z, nLeft);
  const unsigned char *zKnown = z;
  long nKnown = 0;
  if (zMid == nullptr) return nullptr;
  /* The right part's first item, and its ASCII spellings (0: none). */
  const unsigned char *zAfterFirst = zRight;
  const uint32_t uFirst = icuLikeTakeLiteral(&zAfterFirst, uEsc);
  const unsigned char cFirstLower = uFirst < 0x80 ? static_cast<unsigned char>(uFirst) : 0;
  const unsigned char cFirstUpper =
      (uFirst >= 'a' && uFirst <= 'z') ? static_cast<unsigned char>(uFirst - 0x20) : cFirstLower;
  for (;;) {
    if (nKnown <= nLeft) {
      /* Each window whose right part fails on its first item moves one
       * character on: a scan for a character that can fold to it. */
      for (;;) {
        const unsigned char c = *zMid;
        if (c == 0) return nullptr;
        if (c < 0x80) {
          if (c == cFirstLower || c == cFirstUpper) break;
          zMid++;
        } else {
          const unsigned char *zNext = zMid;
          if (icuLikeFold(icuLikeRead(&zNext)) == uFirst) break;
          zMid = zNext;
        }
        nLag++;
      }
    }
    /* The right part, from where nothing is known yet. */
    long i = nLeft;
    const unsigned char *zItem = zRight, *zs = zMid;
    if (nKnown > nLeft) {
      i = nKnown;
      zItem = zShared;
      zs = zKnown;
    }
    bool bMismatch = false;
    for (; i < m; i++) {
      const unsigned char cs = *zs, cp = *zItem;
      if (cs == 0) return nullptr; /* no later window fits either */
      if ((cs | cp) < 0x80 && cp != uEsc) {
        /* Both plain ASCII: fold by hand. */
        const unsigned char ls = (cs >= 'A' && cs <= 'Z') ? cs + 0x20 : cs;
        const unsigned char lp = (cp >= 'A' && cp <= 'Z') ? cp + 0x20 : cp;
        zs++;
        zItem++;
        if (ls != lp) {
          bMismatch = true;
          break;
        }
        continue;
      }
      const uint32_t u = icuLikeFold(icuLikeRead(&zs));
      if (icuLikeTakeLiteral(&zItem, uEsc) != u) {
        bMismatch = true;
        break;
      }
    }
    if (bMismatch) {
      /* Past the mismatch, which the next window's right part starts on. */
      nLag += i - nLeft + 1;
      zMid = zs;
      nKnown = 0;
      continue;
    }
    /* The left part, past what is known. */
    if (nKnown >= nLeft) return zs;
    if (nKnown == 0) {
      zWin = icuLikeSkipChars(zWin, nLag);
      nLag = 0;
    }
    if (icuLikeSameRun(nKnown == 0 ? zCore : zShared, uEsc, nKnown == 0 ? zWin : zKnown,
                       nLeft - nKnown) != nullptr) {
      return zs;
    }
    nLag += nShift;
    if (bPeriodic) {
      nKnown = m - nShift;
      zKnown = zs; /* the end of this window: nKnown into the next */
    }
    zMid = icuLikeSkipChars(zMid, nShift);
    if (zMid == nullptr) return nullptr;
  }
}

/* A core with _ whose tables do not fit the stack block. When its distinct
 * literals are few, the shift-and runs as with workspace, on tables of one
 * row per distinct literal and no entry lists (the _ mask, the state, the
 * slots and the rows). False when they take more than nBytes. */
bool icuLikePrepareRowsOnly(const LikeSegment &seg, uint32_t uEsc, void *pWork, long nBytes,
                            LikeBitap *b) {
  const long nWord = (seg.nCore + 63) / 64;
  const auto slotBytes = [](long nRow) {
    return (static_cast<long>(icuLikeSlotCount(static_cast<int>(nRow))) *
                static_cast<long>(sizeof(LikeBitapSlot)) + 7) / 8 * 8;
  };
  long nMaxRow = 0;
  while (nMaxRow < seg.nCoreLiteral &&
         2 * nWord * 8 + slotBytes(nMaxRow + 1) + (nMaxRow + 1) * nWord * 8 <= nBytes) {
    nMaxRow++;
  }
  if (nMaxRow == 0) return false;

  b->nWord = static_cast<int>(nWord);
  b->aAny = static_cast<uint64_t *>(pWork);
  b->aState = b->aAny + nWord;
  b->aMask = nullptr; /* rows stand in for it */
  b->aEntry = nullptr;
  b->aSlot = reinterpret_cast<LikeBitapSlot *>(b->aState + nWord);
  const uint32_t nSlot = icuLikeSlotCount(static_cast<int>(nMaxRow));
  b->mSlot = nSlot - 1;
  for (long k = 0; k < nWord; k++) b->aAny[k] = b->aState[k] = 0;
  for (uint32_t i = 0; i < nSlot; i++) b->aSlot[i] = LikeBitapSlot{0, LIKE_NONE, 0};
  b->nRow = 0;

  /* First the distinct literals and the _ mask, then the rows. */
  const unsigned char *z = seg.zStart;
  LikeItem item{false, 0};
  for (int j = 0; j < seg.nCore; j++) {
    const bool bGot = icuLikeNextItem(&z, seg.zEnd, uEsc, &item);
    assert(bGot);
    (void)bGot;
    if (item.bAny) {
      b->aAny[j / 64] |= uint64_t{1} << (j % 64);
      continue;
    }
    LikeBitapSlot &slot = b->aSlot[icuLikeSlotOf(*b, item.uFold)];
    if (slot.iHead != LIKE_NONE) continue;
    if (static_cast<long>(b->nRow) == nMaxRow) return false;
    slot = LikeBitapSlot{item.uFold, 0, b->nRow++};
  }
  b->aRow = reinterpret_cast<uint64_t *>(reinterpret_cast<unsigned char *>(b->aSlot) +
                                         slotBytes(nMaxRow));
  for (long r = 0; r < static_cast<long>(b->nRow); r++) {
    for (long k = 0; k < nWord; k++) b->aRow[r * nWord + k] = b->aAny[k];
  }
  z = seg.zStart;
  for (int j = 0; j < seg.nCore; j++) {
    icuLikeNextItem(&z, seg.zEnd, uEsc, &item);
    if (item.bAny) continue;
    const LikeBitapSlot &slot = b->aSlot[icuLikeSlotOf(*b, item.uFold)];
    b->aRow[static_cast<long>(slot.iRow) * nWord + j / 64] |= uint64_t{1} << (j % 64);
  }
  return true;
}

/* The shift-and for a core with _ whose rows do not fit either: the state
 * (one bit per item, at most 50000 bits) stays in the stack block, and the
 * string goes through in chunks, one word of items at a time. For a word,
 * a table of its (at most 64) literals is built from the pattern, and the
 * chunk's folded characters go through it, taking the carries the word
 * below left for each and leaving its own for the word above. A match ends
 * where the last item's bit first rises in the top word.
 *
 * Cost, for n string characters and k items: n x ceil(k / 64) word steps,
 * each one probe of a 128-slot table, and k item reads per chunk of at least
 * 1024 characters, which add at most a sixteenth to the word steps. Runs of
 * one character probe once. Words above the highest live one are not run while no
 * carry reaches them. */
struct LikeChunkSlot {
  uint64_t mask; /* 0: free */
  uint32_t uFold;
};
constexpr int LIKE_CHUNK_SLOTS = 128;

/* The slot of uFold in a chunk's table: its own, or the free one where it
 * would go. */
inline uint32_t icuLikeChunkSlotOf(const LikeChunkSlot *aSlot, uint32_t uFold) {
  uint32_t i = (uFold * 0x9E3779B1u) >> 25;
  while (aSlot[i].mask != 0 && aSlot[i].uFold != uFold) i = (i + 1) % LIKE_CHUNK_SLOTS;
  return i;
}

const unsigned char *icuLikeFindChunked(const LikeSegment &seg, uint32_t uEsc,
                                        const unsigned char *z, void *pWork, long nBytes) {
  const long nWord = (seg.nCore + 63) / 64;
  const int iLastWord = static_cast<int>(nWord - 1);
  const uint64_t lastBit = uint64_t{1} << ((seg.nCore - 1) % 64);
  auto *aSlot = static_cast<LikeChunkSlot *>(pWork);
  auto *aState = reinterpret_cast<uint64_t *>(aSlot + LIKE_CHUNK_SLOTS);
  /* Characters per chunk: a multiple of 64 that fits with two carry rows. */
  const long nFree = nBytes - LIKE_CHUNK_SLOTS * static_cast<long>(sizeof(LikeChunkSlot)) -
                     nWord * 8;
  const long nChunk = nFree * 8 / 34 / 64 * 64;
  assert(nChunk >= 1024);
  auto *aCarryIn = aState + nWord;
  auto *aCarryOut = aCarryIn + nChunk / 64;
  auto *aFold = reinterpret_cast<uint32_t *>(aCarryOut + nChunk / 64);
  for (long k = 0; k < nWord; k++) aState[k] = 0;
  int nTop = 0; /* words from here up are zero */

  while (*z != 0) {
    const unsigned char *const zChunk = z;
    long nChar = 0;
    while (nChar < nChunk && *z != 0) aFold[nChar++] = icuLikeFold(icuLikeRead(&z));

    const unsigned char *zItem = seg.zStart;
    bool bCarry = true; /* word 0 takes a 1 at every step */
    int nTopNext = 0;
    for (int w = 0; w < nWord; w++) {
      if (w >= nTop && !bCarry) break; /* it and all above stay zero */
      /* This word's table: the _ bits, and each literal's bits. */
      for (int i = 0; i < LIKE_CHUNK_SLOTS; i++) aSlot[i].mask = 0;
      uint64_t any = 0;
      const int nItems = w == iLastWord ? seg.nCore - 64 * w : 64;
      LikeItem item{false, 0};
      for (int j = 0; j < nItems; j++) {
        icuLikeNextItem(&zItem, seg.zEnd, uEsc, &item);
        if (item.bAny) {
          any |= uint64_t{1} << j;
          continue;
        }
        const uint32_t i = icuLikeChunkSlotOf(aSlot, item.uFold);
        aSlot[i].uFold = item.uFold;
        aSlot[i].mask |= uint64_t{1} << j;
      }
      for (int i = 0; i < LIKE_CHUNK_SLOTS; i++) {
        if (aSlot[i].mask != 0) aSlot[i].mask |= any;
      }

      uint64_t s = aState[w];
      uint32_t uLast = 0;
      uint64_t maskLast = 0;
      bool bLast = false;
      uint64_t outAll = 0;
      for (long t0 = 0; t0 < nChar; t0 += 64) {
        const uint64_t in = w == 0 ? ~uint64_t{0} : aCarryIn[t0 / 64];
        uint64_t out = 0;
        const long tEnd = nChar - t0 < 64 ? nChar - t0 : 64;
        for (long t = 0; t < tEnd; t++) {
          out |= (s >> 63) << t;
          const uint32_t u = aFold[t0 + t];
          if (!bLast || u != uLast) {
            const uint32_t i = icuLikeChunkSlotOf(aSlot, u);
            maskLast = aSlot[i].mask != 0 ? aSlot[i].mask : any;
            uLast = u;
            bLast = true;
          }
          s = ((s << 1) | ((in >> t) & 1)) & maskLast;
          if (w == iLastWord && (s & lastBit) != 0) {
            return icuLikeSkipChars(zChunk, t0 + t + 1);
          }
        }
        aCarryOut[t0 / 64] = out;
        outAll |= out;
      }
      aState[w] = s;
      if (s != 0) nTopNext = w + 1;
      bCarry = outAll != 0;
      uint64_t *aSwap = aCarryIn;
      aCarryIn = aCarryOut;
      aCarryOut = aSwap;
    }
    nTop = nTopNext;
  }
  return nullptr;
}

/* The leftmost occurrence of a middle segment at or after z; answers the
 * string after it, or null when there is none. Not inlined: only patterns
 * with a middle segment pay for the stack block. */
__attribute__((noinline)) const unsigned char *icuLikeFind(const LikeSegment &seg, uint32_t uEsc,
                                                           const unsigned char *z, LikeString *s,
                                                           LikeWorkspace *pWork) {
  /* Plain bytes: the searches lay out tables of their own types in it. */
  alignas(16) unsigned char aStack[LIKE_STACK_BYTES];
  icuLikeMeasure(s, z);
  if (seg.nCore > 0) {
    const LikeStart f = icuLikeStartOf(seg);
#if defined(__SSE2__)
    if (seg.bCoreAscii && seg.nCore <= 16) {
      z = icuLikeFindShort(seg, uEsc, z, s);
    } else
#endif
    if (!seg.bCoreAny) {
      void *p = icuLikeWorkspace(pWork, aStack, 8L * seg.nCore);
      if (p == nullptr) {
        z = icuLikeFindTwoWay(seg, uEsc, z);
      } else {
        uint32_t *aWork = static_cast<uint32_t *>(p);
        icuLikePrepareLiteral(seg, uEsc, aWork);
        z = icuLikeFindLiteral(aWork, aWork + seg.nCore, seg.nCore, f, z, s);
      }
    } else {
      const long nTables = icuLikeBitapBytes(seg);
      void *p = icuLikeWorkspace(pWork, aStack, nTables);
      if (p == nullptr) {
        LikeBitap b;
        if (icuLikePrepareRowsOnly(seg, uEsc, aStack, LIKE_STACK_BYTES, &b)) {
          z = icuLikeFindBitap(&b, seg.nCore, f, icuLikeStartAt(seg.uLast, 1), z, s);
        } else {
          z = icuLikeFindChunked(seg, uEsc, z, aStack, LIKE_STACK_BYTES);
        }
      } else {
        LikeBitap b;
        icuLikePrepareBitap(seg, uEsc, p, &b);
        /* Rows when they are affordable. A refusal leaves the tables where
         * they are (a heap block the host would not grow stays valid); a
         * block that moved gets them laid out afresh. */
        const long nRows = icuLikeRowBytes(b);
        if (nRows > 0) {
          void *pBoth = icuLikeWorkspace(pWork, aStack, nTables + nRows);
          if (pBoth != nullptr) {
            if (pBoth != p) icuLikePrepareBitap(seg, uEsc, pBoth, &b);
            icuLikePrepareRows(&b, static_cast<uint64_t *>(pBoth) + nTables / 8);
          }
        }
        z = icuLikeFindBitap(&b, seg.nCore, f, icuLikeStartAt(seg.uLast, 1), z, s);
      }
    }
    if (z == nullptr) return nullptr;
  }
  /* The _ after the last literal: the leftmost core occurrence has the most
   * string after it, so if these do not fit there they fit nowhere. */
  for (int i = seg.nCore; i < seg.nItem; i++) {
    if (*z == 0) return nullptr;
    z = icuLikeSkip(z);
  }
  return z;
}

/* The last segment: it consumes a known number of characters and must end
 * with the string, so it is tried at that one position, and never against
 * the empty rest of the string. */
int icuLikeMatchTail(const LikeSegment &seg, uint32_t uEsc, const unsigned char *z, LikeString *s) {
  if (seg.nItem == 0) return 0;
  icuLikeMeasure(s, z);
  const unsigned char *zTail = icuLikeBack(z, s->zEnd, seg.nItem);
  if (zTail == nullptr) return 0;
  return icuLikeMatchAt(seg, zTail, uEsc) != nullptr ? 1 : 0;
}

/* The matcher proper; pWork is released by the caller. */
/* Matches the head, the items before the first %, at the start of the
 * string in one pass over both. Answers 0 on a mismatch, 1 when the pattern
 * ended there (then the string must end too), 2 at a %, with both cursors
 * moved past what matched (the pattern's past the %). */
int icuLikeMatchHead(const unsigned char **pzPattern, const unsigned char **pzString,
                     uint32_t uEsc) {
  const unsigned char *zPattern = *pzPattern, *zString = *pzString;
  int rc;
  for (;;) {
    uint32_t c = icuLikeRead(&zPattern);
    if (c == 0) {
      rc = 1;
      break;
    }
    if (c == MATCH_ALL && c != uEsc) {
      rc = 2;
      break;
    }
    if (c == uEsc) {
      c = icuLikeRead(&zPattern); /* whatever follows the escape is literal */
      if (c == 0) {
        rc = 1;
        break;
      }
    } else if (c == MATCH_ONE) {
      if (*zString == 0) return 0;
      zString = icuLikeSkip(zString);
      continue;
    }
    /* At the end of the string this reads 0, which no literal folds to. */
    if (icuLikeFold(icuLikeRead(&zString)) != icuLikeFold(c)) return 0;
  }
  *pzPattern = zPattern;
  *pzString = zString;
  return rc;
}

int icuLikeMatch(const unsigned char *zPattern, const unsigned char *zString, uint32_t uEsc,
                 LikeWorkspace *pWork) {
  const int rcHead = icuLikeMatchHead(&zPattern, &zString, uEsc);
  if (rcHead != 2) return rcHead == 1 && *zString == 0 ? 1 : 0;

  LikeSegment seg;
  LikeString str{nullptr, nullptr};
  for (;; zPattern = seg.zAfter) {
    /* The run after a % is taken bytewise: a % or _ there is a wildcard
     * even when it is the escape character. */
    while (*zPattern == MATCH_ALL || *zPattern == MATCH_ONE) {
      if (*zPattern == MATCH_ONE) {
        if (*zString == 0) return 0;
        zString = icuLikeSkip(zString);
      }
      zPattern++;
    }
    if (*zPattern == 0) return 1;
    /* What follows is never tried against the empty rest of the string. */
    if (*zString == 0) return 0;
    icuLikeScanSegment(zPattern, uEsc, &seg);
    if (seg.bLast) return icuLikeMatchTail(seg, uEsc, zString, &str);
    zString = icuLikeFind(seg, uEsc, zString, &str, pWork);
    if (zString == nullptr) return 0;
  }
}

/* Answers 1 when the whole of zString matches the whole of zPattern. */
int icuLikeCompare(const unsigned char *zPattern, const unsigned char *zString,
                   const UChar32 uEscape) {
  LikeWorkspace work{nullptr, 0};
  const int rc = icuLikeMatch(zPattern, zString, static_cast<uint32_t>(uEscape), &work);
  if (work.pHeap != nullptr) api()->mem_free(work.pHeap);
  return rc;
}

/* like(PATTERN, STRING[, ESCAPE]) */
void icuLikeFunc(HostContext *p, int nArg, HostValue **apArg) {
  assert(nArg == 2 || nArg == 3);
  const unsigned char *zA = api()->arg_utf8(apArg[0]);
  const unsigned char *zB = api()->arg_utf8(apArg[1]);
  UChar32 uEscape = 0;

  /* The length limit comes first of all, even before NULL arguments. */
  if (api()->arg_utf8_bytes(apArg[0]) > 50000) {
    api()->set_error_result(p, "LIKE or GLOB pattern too complex", -1);
    return;
  }

  if (nArg == 3) {
    const int nE = api()->arg_utf8_bytes(apArg[2]);
    const unsigned char *zE = api()->arg_utf8(apArg[2]);
    if (zE == nullptr) return;
    int i = 0;
    /* An empty escape reads its terminator as a character, leaving i at 1. */
    U8_NEXT(zE, i, nE, uEscape);
    if (i != nE) {
      api()->set_error_result(p, "ESCAPE expression must be a single character", -1);
      return;
    }
  }

  if (zA == nullptr || zB == nullptr) return;
  api()->set_int_result(p, icuLikeCompare(zA, zB, uEscape));
}

/* ---------------------------------------------------------------------------
 * REGEXP
 */

/* The match budget, in ICU's time-limit units (each about ten thousand steps
 * of its backtracking engine, so the same on every machine): a floor for
 * every match plus one unit per nSubjectUnitsPerUnit UTF-16 units of the
 * subject.
 *
 * Chosen with ICU's match callback, which reports the units a match has
 * spent. Realistic matches spend little: over a list of 356,000 words none
 * of fifteen everyday patterns reached one unit per word; linear scans of a
 * 1 MiB text spend up to about 4 units per 10,000 characters ((?s).*needle.*
 * 60, (?s).*(\w+)@(\w+)\.com.* 241); heavy but finite backtracking over prose
 * stays in the hundreds ((?s).*.*=.* over 4,000 characters up to 800,
 * (?s).*.*.*=.* over 10,000 about 300). The classic exponential patterns
 * ((a+)+b, (a|aa)+b, (a|a?)+b, (\w+\s?)+$, nested quantifiers over
 * alternations) pass 1,000 units between 24 and 40 characters and double
 * with each further one. A floor of 1,000 units (about 0.2 s of backtracking)
 * lies between the two; the share, 100 steps per character, is some 25 times
 * what the heaviest linear scan needs, so scans of any length fit, while a
 * 64-character subject gets nothing beyond the floor. */
struct RegexpBudget {
  int32_t nFloor;
  int32_t nSubjectUnitsPerUnit;
};
constexpr RegexpBudget REGEXP_BUDGET = {1000, 100};

/* The budget for a subject of nUnits UTF-16 units. */
inline int32_t icuRegexpBudget(int32_t nUnits) {
  return REGEXP_BUDGET.nFloor + nUnits / REGEXP_BUDGET.nSubjectUnitsPerUnit;
}

/* The prefilter.
 *
 * When a pattern compiles, a conservative reading of its source derives what
 * every string that the whole pattern matches must contain: a few clauses,
 * each a set of literals of which at least one must occur. A row whose
 * subject lacks every literal of some clause cannot match, and is answered 0
 * without converting anything or calling ICU. The reading knows literal
 * characters and the simple escapes, '.', classes, groups of every kind,
 * alternation and quantifiers; anything it does not know exactly (\Q, back
 * references, \x without braces, \u, \c, octal, (?x), (?#, a ']' or '}' out of
 * place, groups nested past REGEXP_DEPTH) gives up on the pattern, which then
 * goes to ICU on every row as before. Under (?i) a literal stands for an
 * unknown character: case-insensitive matching folds fully (ß matches SS), so
 * no literal is required there.
 *
 * Every piece of a pattern gets a RegexpInfo: either the finite set of all
 * the strings that it can match (exact), or clauses that each of its matches
 * satisfies. Sequences multiply exact sets while they stay small, else they
 * keep both sides' clauses; an alternation unions exact sets, or the best
 * clause of every branch; x? adds "" to an exact set; x*, x{0,n} require
 * nothing; x+, x{n,} with n >= 1 keep x's requirement; a look-around, an
 * anchor or \b matches "" only. A run of literals longer than REGEXP_LIT
 * units is kept as pieces of that length, each required on its own.
 * As a check on the reading, its count of capture groups must agree with
 * ICU's.
 *
 * One shape is answered outright: a pattern that is only literals and greedy
 * or lazy .* (with s, m, w or d inline flags, which change nothing here) over
 * a subject with no line terminator (LF, VT, FF, CR, NEL, LS, PS) up to its
 * first U+0000. There '.' matches every code point of the subject, so
 * .*L1.*L2.* matches exactly when L1 occurs and L2 occurs after it: the
 * leftmost occurrence of each literal leaves the most room for the next. A
 * leading or trailing literal must sit at the subject's start or end. Only
 * code points are ever compared, since no literal holds a lone surrogate.
 *
 * Another shape is searched instead of matched: .*X.* (either .* greedy or
 * lazy, after inline flags), X with no | outside its groups. Over a subject
 * with no line terminator, every position is one the leading .* can stop
 * at and every end one the trailing .* can reach, so the whole matches
 * exactly when X matches somewhere: uregex_find of X alone, opened with the
 * same flags, answers without trying X from every position that the
 * leading .* gives back (lookarounds and \b see the same text either way).
 * A search that runs out of its budget leaves the row to uregex_matches. */

constexpr int32_t REGEXP_LIT = 16;       /* units kept of a literal */
constexpr int32_t REGEXP_SET = 8;        /* literals in a set */
constexpr int32_t REGEXP_CLAUSES = 3;    /* clauses kept */
constexpr int32_t REGEXP_DEPTH = 8;      /* group nesting read */
constexpr int32_t REGEXP_CHAIN = 256;    /* units of all literals of a .*L.* pattern */
constexpr int32_t REGEXP_PIECES = 16;    /* literals of a .*L.* pattern */
constexpr int32_t REGEXP_FIND = 512;     /* units of X in a .*X.* pattern */

struct RegexpLit {
  int32_t n;
  UChar a[REGEXP_LIT];
};

struct RegexpSet {
  int32_t n;
  RegexpLit a[REGEXP_SET];
};

struct RegexpInfo {
  bool bExact;    /* exact holds every string the piece can match */
  RegexpSet exact;
  int32_t nClause;  /* only when !bExact */
  RegexpSet aClause[REGEXP_CLAUSES];
};

/* The object held in the argument cache: the compiled expression and what
 * the prefilter derived from its source. */
struct RegexpCache {
  URegularExpression *pExpr;
  int32_t nClause;
  RegexpSet aClause[REGEXP_CLAUSES];
  /* A pattern of literals and .* only: nPiece literals, piece i at
   * aChain[aPiece[i]] up to aChain[aPiece[i + 1]]; bStart and bEnd when the
   * first or last literal is not preceded or followed by a .* */
  int32_t nPiece;
  bool bStart;
  bool bEnd;
  int32_t aPiece[REGEXP_PIECES + 1];
  UChar aChain[REGEXP_CHAIN];
  /* For a pattern .*X.*: X alone, with the flags before it; else null. */
  URegularExpression *pFind;
};

/* Destructor of the cached object: closes the expression, frees the rest. */
void icuRegexpDelete(void *p) {
  auto *pCache = static_cast<RegexpCache *>(p);
  uregex_close(pCache->pExpr);
  if (pCache->pFind != nullptr) uregex_close(pCache->pFind);
  api()->mem_free(pCache);
}

bool icuRegexpLitEqual(const RegexpLit &x, const RegexpLit &y) {
  return x.n == y.n && memcmp(x.a, y.a, sizeof(UChar) * static_cast<size_t>(x.n)) == 0;
}

/* Adds x to s unless it is there already; false when s is full. */
bool icuRegexpSetAdd(RegexpSet &s, const RegexpLit &x) {
  for (int32_t i = 0; i < s.n; i++) {
    if (icuRegexpLitEqual(s.a[i], x)) return true;
  }
  if (s.n == REGEXP_SET) return false;
  s.a[s.n++] = x;
  return true;
}

/* How much a clause narrows: its shortest literal, 0 when it holds "". */
int32_t icuRegexpSetWeight(const RegexpSet &s) {
  int32_t w = REGEXP_LIT + 1;
  for (int32_t i = 0; i < s.n; i++) w = s.a[i].n < w ? s.a[i].n : w;
  return s.n == 0 ? 0 : w;
}

/* Keeps the clause s, in place of the weakest one when all places are taken. */
void icuRegexpAddClause(RegexpInfo &info, const RegexpSet &s) {
  const int32_t w = icuRegexpSetWeight(s);
  if (w == 0) return;
  if (info.nClause < REGEXP_CLAUSES) {
    info.aClause[info.nClause++] = s;
    return;
  }
  int32_t iWeakest = 0;
  for (int32_t i = 1; i < info.nClause; i++) {
    if (icuRegexpSetWeight(info.aClause[i]) < icuRegexpSetWeight(info.aClause[iWeakest])) iWeakest = i;
  }
  if (icuRegexpSetWeight(info.aClause[iWeakest]) < w) info.aClause[iWeakest] = s;
}

/* Turns an exact piece into one that only requires its set. */
void icuRegexpLoosen(RegexpInfo &info) {
  if (!info.bExact) return;
  info.bExact = false;
  info.nClause = 0;
  icuRegexpAddClause(info, info.exact);
}

void icuRegexpSetEmpty(RegexpInfo &info) {
  info.bExact = true;
  info.exact.n = 1;
  info.exact.a[0].n = 0;
  info.nClause = 0;
}

void icuRegexpSetUnknown(RegexpInfo &info) {
  info.bExact = false;
  info.nClause = 0;
}

/* The strongest requirement of a piece as one clause; false when none. */
const RegexpSet *icuRegexpBestClause(const RegexpInfo &info) {
  if (info.bExact) return icuRegexpSetWeight(info.exact) > 0 ? &info.exact : nullptr;
  const RegexpSet *pBest = nullptr;
  for (int32_t i = 0; i < info.nClause; i++) {
    if (pBest == nullptr || icuRegexpSetWeight(info.aClause[i]) > icuRegexpSetWeight(*pBest)) {
      pBest = &info.aClause[i];
    }
  }
  return pBest;
}

/* a, then b, into a when both are exact and every pairing fits; else false
 * and a as it was. */
bool icuRegexpJoin(RegexpInfo &a, const RegexpInfo &b, RegexpSet &tmp) {
  if (a.bExact && b.bExact) {
    bool bFits = true;
    tmp.n = 0;
    for (int32_t i = 0; i < a.exact.n && bFits; i++) {
      for (int32_t j = 0; j < b.exact.n && bFits; j++) {
        const RegexpLit &x = a.exact.a[i];
        const RegexpLit &y = b.exact.a[j];
        RegexpLit xy;
        if (x.n + y.n > REGEXP_LIT) {
          bFits = false;
          break;
        }
        xy.n = x.n + y.n;
        memcpy(xy.a, x.a, sizeof(UChar) * static_cast<size_t>(x.n));
        memcpy(xy.a + x.n, y.a, sizeof(UChar) * static_cast<size_t>(y.n));
        bFits = icuRegexpSetAdd(tmp, xy);
      }
    }
    if (bFits) {
      a.exact = tmp;
      return true;
    }
  }
  return false;
}

/* a, then b: into a. */
void icuRegexpConcat(RegexpInfo &a, const RegexpInfo &b, RegexpSet &tmp) {
  if (icuRegexpJoin(a, b, tmp)) return;
  icuRegexpLoosen(a);
  if (b.bExact) {
    icuRegexpAddClause(a, b.exact);
  } else {
    for (int32_t i = 0; i < b.nClause; i++) icuRegexpAddClause(a, b.aClause[i]);
  }
}

/* a, or b: into a. */
void icuRegexpAlternate(RegexpInfo &a, const RegexpInfo &b, RegexpSet &tmp) {
  if (a.bExact && b.bExact) {
    tmp = a.exact;
    bool bFits = true;
    for (int32_t j = 0; j < b.exact.n && bFits; j++) bFits = icuRegexpSetAdd(tmp, b.exact.a[j]);
    if (bFits) {
      a.exact = tmp;
      return;
    }
  }
  const RegexpSet *pA = icuRegexpBestClause(a);
  const RegexpSet *pB = icuRegexpBestClause(b);
  bool bFits = pA != nullptr && pB != nullptr;
  if (bFits) {
    tmp = *pA;
    for (int32_t j = 0; j < pB->n && bFits; j++) bFits = icuRegexpSetAdd(tmp, pB->a[j]);
  }
  icuRegexpSetUnknown(a);
  if (bFits) icuRegexpAddClause(a, tmp);
}

/* Whether z[i] starts a quantifier: what may not follow a quantifier, a
 * (?flags) setting, or a literal of a .*L.* pattern. */
inline bool icuRegexpAtQuantifier(const UChar *z, int32_t n, int32_t i) {
  return i < n && (z[i] == '*' || z[i] == '+' || z[i] == '?' || z[i] == '{');
}

/* Reads the literal character at z[*pi], if it is one: a character with no
 * special meaning, or an escaped one that stands for itself. Advances past it
 * and answers true; answers false, leaving *pi, for anything else. */
bool icuRegexpLiteral(const UChar *z, int32_t n, int32_t *pi, UChar32 *pc) {
  int32_t i = *pi;
  if (i >= n) return false;
  UChar32 c = z[i];
  if (c == '\\') {
    if (++i >= n) return false;
    c = z[i];
    switch (c) {
      case 'a': c = 0x07; break;
      case 'e': c = 0x1B; break;
      case 'f': c = 0x0C; break;
      case 'n': c = 0x0A; break;
      case 'r': c = 0x0D; break;
      case 't': c = 0x09; break;
      default:
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
    }
  } else if (c < 0x80 && strchr("\\^$.|?*+()[]{}", static_cast<int>(c)) != nullptr) {
    return false;
  }
  if (U16_IS_LEAD(c) && i + 1 < n && U16_IS_TRAIL(z[i + 1])) {
    c = U16_GET_SUPPLEMENTARY(c, z[i + 1]);
    i++;
  } else if (U16_IS_SURROGATE(c)) {
    return false;
  }
  *pi = i + 1;
  *pc = c;
  return true;
}

/* The reader of a pattern's source. */
struct RegexpReader {
  const UChar *z;
  int32_t n;
  int32_t i;
  int32_t nGroup;    /* capture groups seen */
  bool bCaseless;    /* (?i) in force */
  RegexpSet tmp;
};

/* Atoms hold groups, which hold alternations. */
bool icuRegexpAlternation(RegexpReader &r, RegexpInfo &info, int32_t depth);

bool icuRegexpAt(const RegexpReader &r, UChar c) { return r.i < r.n && r.z[r.i] == c; }
bool icuRegexpAsciiLetter(UChar c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool icuRegexpAt2(const RegexpReader &r, UChar c, UChar d) {
  return r.i + 1 < r.n && r.z[r.i] == c && r.z[r.i + 1] == d;
}

/* Skips a {...} that follows; false when it is not there or not closed. */
bool icuRegexpSkipBraces(RegexpReader &r) {
  if (!icuRegexpAt(r, '{')) return false;
  while (r.i < r.n && r.z[r.i] != '}') r.i++;
  if (r.i == r.n) return false;
  r.i++;
  return true;
}

/* A [...] set, nested sets and escapes included. */
bool icuRegexpSkipClass(RegexpReader &r) {
  r.i++;
  if (icuRegexpAt(r, '^')) r.i++;
  if (icuRegexpAt(r, ']')) return false;
  int32_t depth = 1;
  while (r.i < r.n) {
    const UChar c = r.z[r.i++];
    if (c == '\\') {
      if (r.i >= r.n || r.z[r.i] == 'Q' || r.z[r.i] == 'E') return false;
      const UChar e = r.z[r.i++];
      if ((e == 'p' || e == 'P' || e == 'N' || e == 'x') && icuRegexpAt(r, '{') && !icuRegexpSkipBraces(r)) {
        return false;
      }
    } else if (c == '[') {
      if (icuRegexpAt(r, ']')) return false;
      depth++;
    } else if (c == ']') {
      if (--depth == 0) return true;
    }
  }
  return false;
}

/* Flags after "(?": on, an optional minus, off; stops at ':' or ')'. */
bool icuRegexpReadFlags(RegexpReader &r, bool *pbCaseless) {
  bool bOn = true;
  for (; r.i < r.n; r.i++) {
    const UChar c = r.z[r.i];
    if (c == ':' || c == ')') return true;
    if (c == '-' && bOn) {
      bOn = false;
    } else if (c == 'i') {
      *pbCaseless = bOn;
    } else if (c != 's' && c != 'm' && c != 'w' && c != 'd') {
      return false; /* x changes the syntax itself */
    }
  }
  return false;
}

/* A decimal number at the cursor, capped far above any quantifier's use. */
bool icuRegexpReadNumber(RegexpReader &r, int32_t *pN) {
  if (!(r.i < r.n && r.z[r.i] >= '0' && r.z[r.i] <= '9')) return false;
  int32_t v = 0;
  while (r.i < r.n && r.z[r.i] >= '0' && r.z[r.i] <= '9') {
    v = v > 100000000 ? v : v * 10 + (r.z[r.i] - '0');
    r.i++;
  }
  *pN = v;
  return true;
}

/* A quantifier after an atom, if any, applied to info. */
bool icuRegexpQuantifier(RegexpReader &r, RegexpInfo &info) {
  if (r.i >= r.n) return true;
  int32_t nMin, nMax; /* nMax -1: no bound */
  const UChar c = r.z[r.i];
  if (c == '*') {
    nMin = 0, nMax = -1, r.i++;
  } else if (c == '+') {
    nMin = 1, nMax = -1, r.i++;
  } else if (c == '?') {
    nMin = 0, nMax = 1, r.i++;
  } else if (c == '{') {
    r.i++;
    if (!icuRegexpReadNumber(r, &nMin)) return false;
    nMax = nMin;
    if (icuRegexpAt(r, ',')) {
      r.i++;
      nMax = -1;
      if (!icuRegexpAt(r, '}') && !icuRegexpReadNumber(r, &nMax)) return false;
    }
    if (!icuRegexpAt(r, '}')) return false;
    r.i++;
  } else {
    return true;
  }
  if (icuRegexpAt(r, '?') || icuRegexpAt(r, '+')) r.i++;
  if (icuRegexpAtQuantifier(r.z, r.n, r.i)) return false;
  if (nMin == 1 && nMax == 1) return true;
  if (nMin >= 1) {
    icuRegexpLoosen(info);
  } else if (nMax == 1 && info.bExact) {
    RegexpLit empty;
    empty.n = 0;
    if (!icuRegexpSetAdd(info.exact, empty)) icuRegexpSetUnknown(info);
  } else {
    icuRegexpSetUnknown(info);
  }
  return true;
}

/* One atom into info; false to give up. *pbFlagsOnly: it was a (?flags)
 * setting, which takes no quantifier. */
bool icuRegexpAtom(RegexpReader &r, RegexpInfo &info, int32_t depth,
                   bool *pbFlagsOnly) {
  *pbFlagsOnly = false;
  const UChar c = r.z[r.i];
  if (c == '(') {
    if (depth + 1 >= REGEXP_DEPTH) return false;
    r.i++;
    bool bZeroWidth = false;
    const bool bSaved = r.bCaseless;
    if (icuRegexpAt(r, '?')) {
      r.i++;
      if (icuRegexpAt(r, ':') || icuRegexpAt(r, '>')) {
        r.i++;
      } else if (icuRegexpAt(r, '=') || icuRegexpAt(r, '!')) {
        r.i++, bZeroWidth = true;
      } else if (icuRegexpAt2(r, '<', '=') || icuRegexpAt2(r, '<', '!')) {
        r.i += 2, bZeroWidth = true;
      } else if (icuRegexpAt(r, '<')) {
        r.i++;
        if (!(r.i < r.n && icuRegexpAsciiLetter(r.z[r.i]))) return false;
        while (r.i < r.n && (icuRegexpAsciiLetter(r.z[r.i]) || (r.z[r.i] >= '0' && r.z[r.i] <= '9'))) {
          r.i++;
        }
        if (!icuRegexpAt(r, '>')) return false;
        r.i++;
        r.nGroup++;
      } else {
        bool bNew = r.bCaseless;
        if (!icuRegexpReadFlags(r, &bNew)) return false;
        if (r.z[r.i++] == ')') {
          r.bCaseless = bNew; /* to the end of the enclosing group */
          icuRegexpSetEmpty(info);
          *pbFlagsOnly = true;
          return true;
        }
        r.bCaseless = bNew;
      }
    } else {
      r.nGroup++;
    }
    if (!icuRegexpAlternation(r, info, depth + 1)) return false;
    if (!icuRegexpAt(r, ')')) return false;
    r.i++;
    r.bCaseless = bSaved;
    if (bZeroWidth) icuRegexpSetEmpty(info);
    return true;
  }
  if (c == '[') {
    icuRegexpSetUnknown(info);
    return icuRegexpSkipClass(r);
  }
  if (c == '.') {
    r.i++;
    icuRegexpSetUnknown(info);
    return true;
  }
  if (c == '^' || c == '$') {
    r.i++;
    icuRegexpSetEmpty(info);
    return true;
  }
  UChar32 ch;
  if (icuRegexpLiteral(r.z, r.n, &r.i, &ch)) {
    if (r.bCaseless) {
      icuRegexpSetUnknown(info);
    } else {
      info.bExact = true;
      info.nClause = 0;
      info.exact.n = 1;
      int32_t k = 0;
      U16_APPEND_UNSAFE(info.exact.a[0].a, k, ch);
      info.exact.a[0].n = k;
    }
    return true;
  }
  if (c != '\\' || r.i + 1 >= r.n) return false;
  const UChar e = r.z[r.i + 1];
  r.i += 2;
  switch (e) {
    case 'b': case 'B': case 'A': case 'z': case 'Z': case 'G':
      if (icuRegexpAt(r, '{')) return false;
      icuRegexpSetEmpty(info);
      return true;
    case 'd': case 'D': case 'w': case 'W': case 's': case 'S':
    case 'h': case 'H': case 'v': case 'V': case 'R': case 'X':
      icuRegexpSetUnknown(info);
      return true;
    case 'p': case 'P':
      icuRegexpSetUnknown(info);
      if (icuRegexpAt(r, '{')) return icuRegexpSkipBraces(r);
      if (r.i >= r.n) return false;
      r.i++;
      return true;
    case 'N': case 'x':
      icuRegexpSetUnknown(info);
      return icuRegexpSkipBraces(r);
    default:
      return false;
  }
}

/* A sequence up to '|', ')' or the end. Runs of exact pieces are gathered
 * before they join the rest, so that .*foo reads "foo", not f, o, o. */
bool icuRegexpSequence(RegexpReader &r, RegexpInfo &acc, int32_t depth) {
  RegexpInfo run, item;
  icuRegexpSetEmpty(acc);
  icuRegexpSetEmpty(run);
  while (r.i < r.n && r.z[r.i] != '|' && r.z[r.i] != ')') {
    bool bFlagsOnly;
    if (!icuRegexpAtom(r, item, depth, &bFlagsOnly)) return false;
    if (bFlagsOnly) {
      if (icuRegexpAtQuantifier(r.z, r.n, r.i)) return false;
      continue;
    }
    if (!icuRegexpQuantifier(r, item)) return false;
    if (item.bExact) {
      if (icuRegexpJoin(run, item, r.tmp)) continue;
      icuRegexpConcat(acc, run, r.tmp);
      run = item;
    } else {
      icuRegexpConcat(acc, run, r.tmp);
      icuRegexpConcat(acc, item, r.tmp);
      icuRegexpSetEmpty(run);
    }
  }
  icuRegexpConcat(acc, run, r.tmp);
  return true;
}

bool icuRegexpAlternation(RegexpReader &r, RegexpInfo &info, int32_t depth) {
  if (!icuRegexpSequence(r, info, depth)) return false;
  if (!icuRegexpAt(r, '|')) return true;
  RegexpInfo branch;
  while (icuRegexpAt(r, '|')) {
    r.i++;
    if (!icuRegexpSequence(r, branch, depth)) return false;
    icuRegexpAlternate(info, branch, r.tmp);
  }
  return true;
}

/* A pattern of literals and greedy or lazy .* only: its literals into the
 * cache. Leaves nPiece 0 for any other pattern. */
void icuRegexpReadChain(RegexpCache *pCache, const UChar *z, int32_t n) {
  int32_t nPiece = 0, nUnit = 0, i = 0;
  bool bInPiece = false, bDotSeen = false, bStart = false, bEnd = false;
  while (i < n) {
    UChar32 c;
    if (z[i] == '(' && i + 1 < n && z[i + 1] == '?') {
      for (i += 2; i < n && z[i] != ')'; i++) {
        if (z[i] != 's' && z[i] != 'm' && z[i] != 'w' && z[i] != 'd' && z[i] != '-') return;
      }
      if (i++ == n) return;
      continue;
    }
    if (z[i] == '.') {
      if (i + 1 >= n || z[i + 1] != '*') return;
      i += 2;
      if (i < n && z[i] == '?') i++;
      bInPiece = false;
      bDotSeen = true;
    } else if (icuRegexpLiteral(z, n, &i, &c)) {
      if (!bInPiece) {
        if (nPiece == REGEXP_PIECES) return;
        if (nPiece == 0) bStart = !bDotSeen;
        pCache->aPiece[nPiece++] = nUnit;
        bInPiece = true;
      }
      if (nUnit + U16_LENGTH(c) > REGEXP_CHAIN) return;
      U16_APPEND_UNSAFE(pCache->aChain, nUnit, c);
    } else {
      return;
    }
    if (icuRegexpAtQuantifier(z, n, i)) return;
  }
  bEnd = bInPiece;
  if (nPiece == 0) return;
  pCache->aPiece[nPiece] = nUnit;
  pCache->nPiece = nPiece;
  pCache->bStart = bStart;
  pCache->bEnd = bEnd;
}

/* X of a pattern .*X.* (see the prefilter's comment), opened alone into
 * pCache->pFind; nothing when the pattern has another shape. Called only for
 * a pattern the reader took whole, so no \Q, (?x) or comment is left to
 * hide a | or a bracket. */
void icuRegexpReadFind(RegexpCache *pCache, const UChar *z, int32_t n, int32_t nGroup) {
  int32_t i = 0;
  /* Inline flags before the leading .* apply to X too, and go with it. */
  while (i + 1 < n && z[i] == '(' && z[i + 1] == '?') {
    int32_t j = i + 2;
    while (j < n && (z[j] == 's' || z[j] == 'm' || z[j] == 'w' || z[j] == 'd' || z[j] == 'i' || z[j] == '-')) j++;
    if (j == i + 2 || j == n || z[j] != ')') return;
    i = j + 1;
  }
  const int32_t nFlags = i;
  if (i + 1 >= n || z[i] != '.' || z[i + 1] != '*') return;
  i += 2;
  if (i < n && z[i] == '?') i++;
  /* A possessive .*+ keeps the whole subject: not this shape. */
  if (i < n && (z[i] == '+' || z[i] == '*' || z[i] == '?' || z[i] == '{')) return;
  const int32_t iX = i;
  int32_t iEnd;
  if (n - iX >= 3 && z[n - 3] == '.' && z[n - 2] == '*' && z[n - 1] == '?') {
    iEnd = n - 3;
  } else if (n - iX >= 2 && z[n - 2] == '.' && z[n - 1] == '*') {
    iEnd = n - 2;
  } else {
    return;
  }
  if (iEnd == iX) return;
  /* X must stand alone: groups and sets closed within it, the trailing .*
   * neither escaped nor in a set, no | at its top level. */
  int32_t nDepth = 0, nSet = 0;
  for (int32_t k = iX; k < iEnd; k++) {
    const UChar c = z[k];
    if (c == '\\') {
      if (++k >= iEnd) return;
    } else if (nSet > 0) {
      if (c == '[') nSet++;
      if (c == ']') nSet--;
    } else if (c == '[') {
      nSet = 1;
      /* A ] first in a set, after an optional ^, is a member. */
      if (k + 1 < iEnd && z[k + 1] == '^') k++;
      if (k + 1 < iEnd && z[k + 1] == ']') k++;
    } else if (c == '(') {
      nDepth++;
    } else if (c == ')') {
      if (--nDepth < 0) return;
    } else if (c == '|' && nDepth == 0) {
      return;
    }
  }
  if (nDepth != 0 || nSet != 0) return;
  UChar aX[REGEXP_FIND];
  const int32_t nX = nFlags + iEnd - iX;
  if (nX > REGEXP_FIND) return;
  memcpy(aX, z, sizeof(UChar) * static_cast<size_t>(nFlags));
  memcpy(aX + nFlags, z + iX, sizeof(UChar) * static_cast<size_t>(iEnd - iX));
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression *pFind = uregex_open(aX, nX, 0, nullptr, &status);
  if (U_SUCCESS(status) && uregex_groupCount(pFind, &status) == nGroup && U_SUCCESS(status)) {
    pCache->pFind = pFind;
  } else if (pFind != nullptr) {
    uregex_close(pFind);
  }
}

/* Derives the prefilter of a pattern of n units; leaves it empty when the
 * pattern is beyond the reader. */
void icuRegexpPrepare(RegexpCache *pCache, const UChar *z, int32_t n) {
  pCache->nClause = 0;
  pCache->nPiece = 0;
  pCache->pFind = nullptr;
  UErrorCode status = U_ZERO_ERROR;
  /* Opened without flags today; were that to change, the reading would not hold. */
  if (uregex_flags(pCache->pExpr, &status) != 0 || U_FAILURE(status)) return;
  const int32_t nGroupIcu = uregex_groupCount(pCache->pExpr, &status);
  if (U_FAILURE(status)) return;

  /* Under 32 KiB of stack: the reader nests no deeper than REGEXP_DEPTH. */
  RegexpReader reader;
  reader.z = z;
  reader.n = n;
  reader.i = 0;
  reader.nGroup = 0;
  reader.bCaseless = false;
  RegexpInfo info;
  if (!icuRegexpAlternation(reader, info, 0) || reader.i != n || reader.nGroup != nGroupIcu) return;
  if (info.bExact) icuRegexpLoosen(info);
  for (int32_t k = 0; k < info.nClause; k++) pCache->aClause[k] = info.aClause[k];
  pCache->nClause = info.nClause;
  icuRegexpReadChain(pCache, z, n);
  if (pCache->nPiece == 0) icuRegexpReadFind(pCache, z, n, nGroupIcu);
}

/* Whether the m units at z and zLit agree; short, so no library call. */
inline bool icuRegexpSame(const UChar *z, const UChar *zLit, int32_t m) {
  for (int32_t k = 0; k < m; k++) {
    if (z[k] != zLit[k]) return false;
  }
  return true;
}

/* Where the m units at zLit first occur in z[iFrom, n), or -1. */
int32_t icuRegexpFind(const UChar *z, int32_t iFrom, int32_t n, const UChar *zLit, int32_t m) {
  const UChar first = zLit[0], last = zLit[m - 1];
  int32_t i = iFrom;
#if defined(__SSE2__)
  /* Eight candidate starts at a time, by the literal's first and last unit. */
  const __m128i vFirst = _mm_set1_epi16(static_cast<short>(first));
  const __m128i vLast = _mm_set1_epi16(static_cast<short>(last));
  for (; i + m - 1 + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(z + i + m - 1));
    unsigned bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(a, vFirst), _mm_cmpeq_epi16(b, vLast))));
    bits &= 0x5555u;
    while (bits != 0) {
      const int32_t k = __builtin_ctz(bits) / 2;
      if (icuRegexpSame(z + i + k + 1, zLit + 1, m - 2)) return i + k;
      bits &= bits - 1;
    }
  }
#endif
  for (; i + m <= n; i++) {
    if (z[i] == first && z[i + m - 1] == last && icuRegexpSame(z + i, zLit, m)) return i;
  }
  return -1;
}

/* False when the subject of n units lacks every literal of some clause. */
bool icuRegexpMayMatch(const RegexpCache *pCache, const UChar *z, int32_t n) {
  for (int32_t k = 0; k < pCache->nClause; k++) {
    const RegexpSet &s = pCache->aClause[k];
    bool bFound = false;
    for (int32_t j = 0; j < s.n && !bFound; j++) bFound = icuRegexpFind(z, 0, n, s.a[j].a, s.a[j].n) >= 0;
    if (!bFound) return false;
  }
  return true;
}

/* The units of a subject before its first U+0000, or -1 when a line
 * terminator comes before that. */
int32_t icuRegexpSingleLine(const UChar *z, int32_t nUnits) {
  int32_t n = 0;
  for (; n < nUnits; n++) {
    const UChar c = z[n];
    if (c <= 0x0D || c == 0x85 || (c | 1) == 0x2029) {
      if (c == 0) break;
      if (c >= 0x0A) return -1;
    }
  }
  return n;
}

/* The answer of a literals-and-.* pattern, 0 or 1, or -1 when the subject
 * holds a line terminator before its first U+0000 (ICU decides then). */
int icuRegexpChainAnswer(const RegexpCache *pCache, const UChar *z, int32_t nUnits) {
  const int32_t n = icuRegexpSingleLine(z, nUnits);
  if (n < 0) return -1;
  const UChar *zChain = pCache->aChain;
  const int32_t *aPiece = pCache->aPiece;
  int32_t iFirst = 0, iLast = pCache->nPiece, iPos = 0, iEnd = n;
  if (pCache->bStart) {
    const int32_t m = aPiece[1] - aPiece[0];
    if (m > n || !icuRegexpSame(z, zChain, m)) return 0;
    if (pCache->nPiece == 1 && pCache->bEnd) return m == n ? 1 : 0;
    iPos = m;
    iFirst = 1;
  }
  if (pCache->bEnd) {
    const int32_t m = aPiece[iLast] - aPiece[iLast - 1];
    if (m > iEnd - iPos || !icuRegexpSame(z + iEnd - m, zChain + aPiece[iLast - 1], m)) return 0;
    iEnd -= m;
    iLast--;
  }
  for (int32_t k = iFirst; k < iLast; k++) {
    const int32_t m = aPiece[k + 1] - aPiece[k];
    const int32_t at = icuRegexpFind(z, iPos, iEnd, zChain + aPiece[k], m);
    if (at < 0) return 0;
    iPos = at + m;
  }
  return 1;
}

/* regexp(PATTERN, STRING): 1 when the whole of STRING matches. */
void icuRegexpFunc(HostContext *p, int, HostValue **apArg) {
  UErrorCode status = U_ZERO_ERROR;

  /* A NULL string yields NULL before the pattern is looked at at all. */
  const UChar *zString = static_cast<const UChar *>(api()->arg_utf16(apArg[1]));
  if (zString == nullptr) return;

  auto *pCache = static_cast<RegexpCache *>(api()->get_arg_cache(p, 0));
  if (pCache == nullptr) {
    const UChar *zPattern = static_cast<const UChar *>(api()->arg_utf16(apArg[0]));
    if (zPattern == nullptr) return;
    URegularExpression *pExpr = uregex_open(zPattern, -1, 0, nullptr, &status);
    if (U_SUCCESS(status)) {
      pCache = static_cast<RegexpCache *>(api()->mem_resize(nullptr, sizeof(RegexpCache)));
      if (pCache == nullptr) {
        uregex_close(pExpr);
        api()->set_nomem_result(p);
        return;
      }
      pCache->pExpr = pExpr;
      /* ICU reads the pattern up to its first U+0000; so does the prefilter. */
      const int32_t nMax = api()->arg_utf16_bytes(apArg[0]) / 2;
      int32_t nPattern = 0;
      while (nPattern < nMax && zPattern[nPattern] != 0) nPattern++;
      icuRegexpPrepare(pCache, zPattern, nPattern);
      /* The host owns it from here on and may destroy it at once; only a
       * second look-up tells whether it is still there. */
      api()->set_arg_cache(p, 0, pCache, icuRegexpDelete);
      pCache = static_cast<RegexpCache *>(api()->get_arg_cache(p, 0));
    } else if (pExpr != nullptr) {
      uregex_close(pExpr);
    }
    if (pCache == nullptr) {
      icuFunctionError(p, "uregex_open", status);
      return;
    }
  }
  URegularExpression *pExpr = pCache->pExpr;
  const int32_t nUnits = api()->arg_utf16_bytes(apArg[1]) / 2;

  /* Rows the source alone answers never reach ICU. */
  if (pCache->nPiece > 0) {
    const int iAnswer = icuRegexpChainAnswer(pCache, zString, nUnits);
    if (iAnswer >= 0) {
      api()->set_int_result(p, iAnswer);
      return;
    }
  }
  if (!icuRegexpMayMatch(pCache, zString, nUnits)) {
    api()->set_int_result(p, 0);
    return;
  }

  /* A .*X.* pattern over one line: X searched for, on the same budget. */
  if (pCache->pFind != nullptr && icuRegexpSingleLine(zString, nUnits) >= 0) {
    URegularExpression *pFind = pCache->pFind;
    UErrorCode findStatus = U_ZERO_ERROR;
    uregex_setTimeLimit(pFind, icuRegexpBudget(nUnits), &findStatus);
    uregex_setText(pFind, zString, -1, &findStatus);
    const UBool bFound = uregex_find(pFind, 0, &findStatus);
    if (U_SUCCESS(findStatus)) {
      api()->set_int_result(p, bFound ? 1 : 0);
      return;
    }
  }

  /* Set on every row: the budget follows the row's subject. */
  uregex_setTimeLimit(pExpr, icuRegexpBudget(nUnits), &status);
  if (U_FAILURE(status)) {
    icuFunctionError(p, "uregex_setTimeLimit", status);
    return;
  }

  uregex_setText(pExpr, zString, -1, &status);
  if (U_FAILURE(status)) {
    icuFunctionError(p, "uregex_setText", status);
    return;
  }

  /* A match that outgrows its budget fails with U_REGEX_TIME_OUT; the
   * expression stays usable, and the next row starts afresh. */
  const UBool bMatch = uregex_matches(pExpr, 0, &status);
  if (U_FAILURE(status)) {
    icuFunctionError(p, "uregex_matches", status);
    return;
  }
  api()->set_int_result(p, bMatch ? 1 : 0);
}

/* ---------------------------------------------------------------------------
 * Case mapping
 */

/* Case mapping follows the language alone, and ICU's case functions take it
 * from a raw ID only where '_', '-' or the end follows it: given
 * "tr@collation=standard" they map by root rules. So they get the language,
 * taken out by ICU's parser into zLang (ULOC_LANG_CAPACITY bytes); a null
 * ID is ICU's default locale. An ID whose language ICU cannot take out, or
 * one too long for the buffer (no language with rules of its own is), maps
 * by root rules, as such an ID always did. */
void icuCaseLanguage(const char *zLocale, char *zLang) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_getLanguage(zLocale, zLang, ULOC_LANG_CAPACITY, &status);
  if (U_FAILURE(status) || n < 0 || n >= ULOC_LANG_CAPACITY) zLang[0] = '\0';
}

/* The languages whose case rules change ASCII letters: Turkish and
 * Azerbaijani map i to U+0130 and I to U+0131. Lithuanian adds a dot to i
 * and j only before combining accents, and final sigma and the Greek rules
 * concern Greek letters, so ASCII text maps by itself under every other
 * language. A test holds this list against every language ICU knows. */
constexpr char aAsciiCaseLanguage[][3] = {"tr", "az"};

/* Whether ICU's case functions, given the ID itself, read the language
 * its parser would: they do where two letters, in either case, stand before
 * its end, a '_' or a '-'. Spares the parse for the common names. */
inline bool icuCaseReadsLanguage(const char *zId) {
  const auto bLetter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  return bLetter(zId[0]) && bLetter(zId[1]) && (zId[2] == '\0' || zId[2] == '_' || zId[2] == '-');
}

/* The locale for ICU's case functions: the ID itself where they read its
 * language, else its language, taken out into zLang. */
const char *icuCaseId(const char *zId, char *zLang) {
  if (icuCaseReadsLanguage(zId)) return zId;
  icuCaseLanguage(zId, zLang);
  return zLang;
}

/* Whether the rules of ID zId may change ASCII letters; *pzCase is then its
 * icuCaseId, else null (found only when ICU is needed). Every language in
 * aAsciiCaseLanguage, and the three-letter codes the parser reads as them,
 * starts with t or a in either case, so only such IDs are looked at. */
bool icuCaseChangesAscii(const char *zId, char *zLang, const char **pzCase) {
  const char c = static_cast<char>(zId[0] | 0x20);
  *pzCase = nullptr;
  if (c != 't' && c != 'a') return false;
  *pzCase = icuCaseId(zId, zLang);
  /* Its language starts it: two letters, then the end, '_' or '-'. */
  const char *z = *pzCase;
  for (const char *zRules : aAsciiCaseLanguage) {
    if ((z[0] | 0x20) == zRules[0] && (z[1] | 0x20) == zRules[1] &&
        (z[2] == '\0' || z[2] == '_' || z[2] == '-')) {
      return true;
    }
  }
  return false;
}

/* Maps nUnits units of ASCII text unit by unit into zOut; false, with zOut
 * partly written, at the first unit outside ASCII. Letters of the source
 * case differ from their partners in bit 5 alone. */
bool icuCaseAscii(UChar *zOut, const UChar *zIn, int32_t nUnits, bool bToUpper) {
  const UChar cFirst = bToUpper ? u'a' : u'A';
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128i vHigh = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i vBefore = _mm_set1_epi16(static_cast<short>(cFirst - 1));
  const __m128i vAfter = _mm_set1_epi16(static_cast<short>(cFirst + 26));
  const __m128i vCase = _mm_set1_epi16(0x20);
  const __m128i vZero = _mm_setzero_si128();
  for (; nUnits - i >= 8; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(zIn + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, vHigh), vZero)) != 0xFFFF) return false;
    const __m128i bLetter = _mm_and_si128(_mm_cmpgt_epi16(v, vBefore), _mm_cmplt_epi16(v, vAfter));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(zOut + i),
                     _mm_xor_si128(v, _mm_and_si128(bLetter, vCase)));
  }
#endif
  for (; i < nUnits; i++) {
    const UChar c = zIn[i];
    if (c >= 0x80) return false;
    zOut[i] = static_cast<UChar>(c - cFirst) < 26 ? static_cast<UChar>(c ^ 0x20) : c;
  }
  return true;
}

/* upper(X[, LOCALE]) and lower(X[, LOCALE]): the direction comes from the
 * user data, non-null for upper. Works in UTF-16 for either registration. */
void icuCaseFunc16(HostContext *p, int nArg, HostValue **apArg) {
  assert(nArg == 1 || nArg == 2);
  const bool bToUpper = api()->function_user_data(p) != nullptr;
  const char *zLocale = nullptr;
  if (nArg == 2) {
    zLocale = reinterpret_cast<const char *>(api()->arg_utf8(apArg[1]));
  }

  const UChar *zInput = static_cast<const UChar *>(api()->arg_utf16(apArg[0]));
  if (zInput == nullptr) return;
  const int nInput = api()->arg_utf16_bytes(apArg[0]);
  int nOut = nInput; /* capacity, then result length, in bytes */
  if (nOut == 0) {
    api()->set_utf16_result(p, u"", 0, nullptr);
    return;
  }

  UChar *zOutput = nullptr;
  int nCapacity = 0; /* bytes at zOutput */
  /* ASCII text maps unit by unit, into the buffer ICU would have had first;
   * text with anything else goes to ICU whole, since its rules look at
   * neighbours (final sigma, the Lithuanian dot). */
  const int32_t nInputUnits = nInput / 2;
  char zLang[ULOC_LANG_CAPACITY];
  const char *zId = zLocale != nullptr ? zLocale : uloc_getDefault();
  const char *zCase = nullptr;
  if (nInputUnits > 0 && !icuCaseChangesAscii(zId, zLang, &zCase)) {
    zOutput = static_cast<UChar *>(api()->mem_resize(nullptr, nOut));
    if (zOutput == nullptr) {
      api()->set_nomem_result(p);
      return;
    }
    nCapacity = nOut;
    if (icuCaseAscii(zOutput, zInput, nInputUnits, bToUpper)) {
      api()->set_utf16_result(p, zOutput, nInputUnits * 2, xFree);
      return;
    }
  }

  if (zCase == nullptr) zCase = icuCaseId(zId, zLang);

  /* The first attempt offers the input's length, which fits whenever the
   * mapping keeps the length; an overflow reports the exact size needed. */
  for (int cnt = 0; cnt < 2; cnt++) {
    if (zOutput == nullptr || nCapacity < nOut) {
      UChar *zNew = static_cast<UChar *>(api()->mem_resize(zOutput, nOut));
      if (zNew == nullptr) {
        api()->mem_free(zOutput);
        api()->set_nomem_result(p);
        return;
      }
      zOutput = zNew;
      nCapacity = nOut;
    }

    UErrorCode status = U_ZERO_ERROR;
    const int32_t nUnits =
        bToUpper ? u_strToUpper(zOutput, nOut / 2, zInput, nInput / 2, zCase, &status)
                 : u_strToLower(zOutput, nOut / 2, zInput, nInput / 2, zCase, &status);
    /* Results of 2^31 bytes or more cannot be handed over by length. */
    if (nUnits > INT32_MAX / 2) {
      api()->mem_free(zOutput);
      api()->set_nomem_result(p);
      return;
    }
    nOut = nUnits * 2;

    /* Warnings are success; a result that fills the buffer exactly has no
     * terminator and is handed over by its length. */
    if (U_SUCCESS(status)) {
      api()->set_utf16_result(p, zOutput, nOut, xFree);
      return;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR) {
      api()->mem_free(zOutput);
      icuFunctionError(p, bToUpper ? "u_strToUpper" : "u_strToLower", status);
      return;
    }
    /* ICU has reported the full length, so the second attempt always fits. */
    assert(cnt == 0);
  }
  /* Not reached while ICU keeps its word; without assertions the buffer still
   * goes and the call still answers. */
  assert(false && "case mapping ended without a result");
  api()->mem_free(zOutput);
  icuFunctionError(p, bToUpper ? "u_strToUpper" : "u_strToLower", U_BUFFER_OVERFLOW_ERROR);
}

/* ---------------------------------------------------------------------------
 * Collation
 */

/* Compare callback of a registered collation: lengths come in bytes. */
int icuCollationColl(void *pCtx, int nLeft, const void *zLeft, int nRight,
                     const void *zRight) {
  const UCollationResult res =
      ucol_strcoll(static_cast<UCollator *>(pCtx), static_cast<const UChar *>(zLeft),
                   nLeft / 2, static_cast<const UChar *>(zRight), nRight / 2);
  switch (res) {
    case UCOL_LESS: return -1;
    case UCOL_EQUAL: return 0;
    case UCOL_GREATER: return 1;
  }
  assert(false && "ucol_strcoll answered outside LESS, EQUAL, GREATER");
  return 0;
}

/* Destructor of a registered collation's collator. */
void icuCollationDel(void *pCtx) { ucol_close(static_cast<UCollator *>(pCtx)); }

/* icu_load_collation(LOCALE, NAME[, STRENGTH]) */
void icuLoadCollation(HostContext *p, int nArg, HostValue **apArg) {
  auto *db = static_cast<HostConnection *>(api()->function_user_data(p));
  UErrorCode status = U_ZERO_ERROR;
  assert(nArg == 2 || nArg == 3);

  const char *zLocale = reinterpret_cast<const char *>(api()->arg_utf8(apArg[0]));
  const char *zName = reinterpret_cast<const char *>(api()->arg_utf8(apArg[1]));
  if (zLocale == nullptr || zName == nullptr) return;

  /* Warnings count as success: an unknown locale falls back to a parent or
   * the root collation. */
  UCollator *pUCollator = ucol_open(zLocale, &status);
  if (U_FAILURE(status)) {
    icuFunctionError(p, "ucol_open", status);
    return;
  }
  assert(p != nullptr);

  if (nArg == 3) {
    const char *zOption = reinterpret_cast<const char *>(api()->arg_utf8(apArg[2]));
    bool bFound = false;
    for (const IcuStrengthEntry &entry : aStrength) {
      if (api()->ascii_casecmp(zOption, entry.zKeyword) == 0) {
        ucol_setStrength(pUCollator, static_cast<UCollationStrength>(entry.eStrength));
        bFound = true;
        break;
      }
    }
    if (!bFound) {
      HostStrBuf *pStr = api()->strbuf_new(api()->context_connection(p));
      api()->strbuf_appendf(pStr, "unknown collation strength \"%s\" - should be one of:",
                            zOption);
      for (const IcuStrengthEntry &entry : aStrength) {
        api()->strbuf_appendf(pStr, " %s", entry.zKeyword);
      }
      api()->set_error_result(p, api()->strbuf_text(pStr), -1);
      api()->mem_free(api()->strbuf_finish(pStr));
      ucol_close(pUCollator);
      return;
    }
  }

  const int rc = api()->register_collation(db, zName, ENC_UTF16, pUCollator, icuCollationColl,
                                           icuCollationDel);
  if (rc != 0) {
    /* The host has not taken the collator and never destroys it. */
    ucol_close(pUCollator);
    api()->set_error_result(p, "Error registering collation function", -1);
  }
}

}  // namespace

/* ---------------------------------------------------------------------------
 * Registration table and entry point
 */

/* Registers the module's functions on one connection; stops at the first
 * code the host refuses with and returns it. */
int tabulon3IcuInit(HostConnection *db) {
  struct ScalarEntry {
    const char *zFuncName;
    unsigned char nFuncArg;
    unsigned int textFlags;
    unsigned char bWithConnection;
    HostScalarFn xCallback;
  };
  static constexpr ScalarEntry scalars[] = {
      {"icu_load_collation", 2, ENC_UTF8 | FLAG_DIRECTONLY, 1, icuLoadCollation},
      {"icu_load_collation", 3, ENC_UTF8 | FLAG_DIRECTONLY, 1, icuLoadCollation},
      {"regexp", 2, ENC_ANY | FLAG_DETERMINISTIC | FLAG_INNOCUOUS, 0, icuRegexpFunc},
      {"lower", 1, ENC_UTF16 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS, 0, icuCaseFunc16},
      {"lower", 2, ENC_UTF16 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS, 0, icuCaseFunc16},
      {"upper", 1, ENC_UTF16 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS, 1, icuCaseFunc16},
      {"upper", 2, ENC_UTF16 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS, 1, icuCaseFunc16},
      {"lower", 1, ENC_UTF8 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS, 0, icuCaseFunc16},
      {"lower", 2, ENC_UTF8 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS, 0, icuCaseFunc16},
      {"upper", 1, ENC_UTF8 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS, 1, icuCaseFunc16},
      {"upper", 2, ENC_UTF8 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS, 1, icuCaseFunc16},
      {"like", 2, ENC_UTF8 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS, 0, icuLikeFunc},
      {"like", 3, ENC_UTF8 | FLAG_DETERMINISTIC | FLAG_INNOCUOUS, 0, icuLikeFunc},
  };

  for (const ScalarEntry &row : scalars) {
    const int rc = api()->register_function(
        db, row.zFuncName, row.nFuncArg, static_cast<int>(row.textFlags),
        row.bWithConnection ? static_cast<void *>(db) : nullptr, row.xCallback, nullptr,
        nullptr);
    if (rc != 0) return rc;
  }
  return 0;
}

/* The module's one exported symbol. The error-message slot is never written:
 * every failure is a host code the host can explain itself. */
extern "C" __attribute__((visibility("default"))) int tabulon3_icu_init(
    HostConnection *db, char **pzErrMsg, const HostRoutines *pApi) {
  (void)pzErrMsg;
  tabulon3_api.store(pApi, std::memory_order_release);
  return tabulon3IcuInit(db);
}
