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

#include <atomic>

#include <unicode/ucol.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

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

/* Answers 1 when the whole of zString matches the whole of zPattern.
 *
 * Iterative with one retry point, the pattern just after the latest % run:
 * every pattern item consumes a fixed number of string characters, so once
 * the rest after a % has failed at every later string position, no choice an
 * earlier % could make would start it anywhere not already tried. That keeps
 * the work within pattern length times string length and the stack constant.
 * The rest after the last % consumes a known number of characters and must
 * end with the string, so it is tried at that one position only. */
int icuLikeCompare(const unsigned char *zPattern, const unsigned char *zString,
                   const UChar32 uEscape) {
  static constexpr uint32_t MATCH_ALL = 0x25; /* % */
  static constexpr uint32_t MATCH_ONE = 0x5F; /* _ */
  const uint32_t uEsc = static_cast<uint32_t>(uEscape);
  const unsigned char *zRetryPattern = nullptr; /* just after the latest % run */
  const unsigned char *zRetryString = nullptr;  /* where that rest was last tried */
  bool bAfterEscape = false;

  /* Counts the string characters the pattern from z consumes, reading it
   * exactly as the loop below does; false when a % comes first. */
  const auto bFixedTail = [uEsc](const unsigned char *z, long *pnChar) {
    bool bEscaped = false;
    long nChar = 0;
    for (;;) {
      const uint32_t c = icuLikeRead(&z);
      if (c == 0) break;
      if (c == MATCH_ALL && !bEscaped && c != uEsc) return false;
      if (c == uEsc && !bEscaped) {
        bEscaped = true;
        continue;
      }
      nChar++;
      bEscaped = false;
    }
    *pnChar = nChar;
    return true;
  };

  for (;;) {
    const uint32_t uPattern = icuLikeRead(&zPattern);
    bool bMatched;
    if (uPattern == 0) {
      /* The pattern has ended (a lead byte of no payload followed by nothing
       * but 0x80 bytes also reads 0 and ends it). */
      if (*zString == 0) return 1;
      bMatched = false;
    } else if (uPattern == MATCH_ALL && !bAfterEscape && uPattern != uEsc) {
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
      /* The rest is never tried against the empty rest of the string, and no
       * earlier % can help once this one runs out of string. */
      if (*zString == 0) return 0;
      long nTail;
      if (bFixedTail(zPattern, &nTail)) {
        /* Only the position that leaves exactly nTail characters can match,
         * and never the empty rest of the string. */
        long nLeft = 0;
        for (const unsigned char *z = zString; *z != 0; z = icuLikeSkip(z)) nLeft++;
        if (nTail == 0 || nLeft < nTail) return 0;
        for (; nLeft > nTail; nLeft--) zString = icuLikeSkip(zString);
        zRetryPattern = nullptr;
        continue;
      }
      zRetryPattern = zPattern;
      zRetryString = zString;
      continue;
    } else if (uPattern == MATCH_ONE && !bAfterEscape && uPattern != uEsc) {
      bMatched = *zString != 0;
      if (bMatched) zString = icuLikeSkip(zString);
    } else if (uPattern == uEsc && !bAfterEscape) {
      /* Exact, unfolded comparison: the escape only marks what follows. */
      bAfterEscape = true;
      continue;
    } else {
      /* At the end of the string this reads 0 and steps past the
       * terminator; no pattern character matches it, so the cursor is
       * never used there. */
      const uint32_t uString = icuLikeRead(&zString);
      bMatched = uString != 0 && icuLikeFold(uString) == icuLikeFold(uPattern);
      bAfterEscape = false;
    }
    if (bMatched) continue;

    /* Mismatch: try the rest after the latest % one character further on. */
    if (zRetryPattern == nullptr) return 0;
    zRetryString = icuLikeSkip(zRetryString);
    /* A plain ASCII literal first in the rest fails at once against any
     * ASCII byte that folds differently, so step over those without a try.
     * Non-ASCII string characters are tried, since some fold to ASCII. */
    const uint32_t uFirst = *zRetryPattern;
    if (uFirst < 0x80 && uFirst != uEsc) {
      const unsigned char cLower = static_cast<unsigned char>(icuLikeFold(uFirst));
      const unsigned char cUpper =
          (cLower >= 'a' && cLower <= 'z') ? static_cast<unsigned char>(cLower - 0x20) : cLower;
      /* Bytes 0x01 to 0x7F only: the terminator and non-ASCII stop the scan. */
      for (unsigned char c = *zRetryString;
           static_cast<unsigned char>(c - 1) < 0x7F && c != cLower && c != cUpper;
           c = *zRetryString) {
        zRetryString++;
      }
    }
    if (*zRetryString == 0) return 0;
    zPattern = zRetryPattern;
    zString = zRetryString;
    bAfterEscape = false;
  }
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

/* Destructor of a compiled expression held in the host's argument cache. */
void icuRegexpDelete(void *p) { uregex_close(static_cast<URegularExpression *>(p)); }

/* regexp(PATTERN, STRING): 1 when the whole of STRING matches. */
void icuRegexpFunc(HostContext *p, int, HostValue **apArg) {
  UErrorCode status = U_ZERO_ERROR;

  /* A NULL string yields NULL before the pattern is looked at at all. */
  const UChar *zString = static_cast<const UChar *>(api()->arg_utf16(apArg[1]));
  if (zString == nullptr) return;

  auto *pExpr = static_cast<URegularExpression *>(api()->get_arg_cache(p, 0));
  if (pExpr == nullptr) {
    const UChar *zPattern = static_cast<const UChar *>(api()->arg_utf16(apArg[0]));
    if (zPattern == nullptr) return;
    pExpr = uregex_open(zPattern, -1, 0, nullptr, &status);
    if (U_SUCCESS(status)) {
      /* The host owns it from here on and may destroy it at once; only a
       * second look-up tells whether it is still there. */
      api()->set_arg_cache(p, 0, pExpr, icuRegexpDelete);
      pExpr = static_cast<URegularExpression *>(api()->get_arg_cache(p, 0));
    } else if (pExpr != nullptr) {
      uregex_close(pExpr);
      pExpr = nullptr;
    }
    if (pExpr == nullptr) {
      icuFunctionError(p, "uregex_open", status);
      return;
    }
  }

  uregex_setText(pExpr, zString, -1, &status);
  if (U_FAILURE(status)) {
    icuFunctionError(p, "uregex_setText", status);
    return;
  }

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
  /* The first attempt offers the input's length, which fits whenever the
   * mapping keeps the length; an overflow reports the exact size needed. */
  for (int cnt = 0; cnt < 2; cnt++) {
    UChar *zNew = static_cast<UChar *>(api()->mem_resize(zOutput, nOut));
    if (zNew == nullptr) {
      api()->mem_free(zOutput);
      api()->set_nomem_result(p);
      return;
    }
    zOutput = zNew;

    UErrorCode status = U_ZERO_ERROR;
    const int32_t nUnits =
        bToUpper ? u_strToUpper(zOutput, nOut / 2, zInput, nInput / 2, zLocale, &status)
                 : u_strToLower(zOutput, nOut / 2, zInput, nInput / 2, zLocale, &status);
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
  struct StrengthEntry {
    const char *zKeyword;
    int32_t eStrength;
  };
  /* Keyword order is also the order of the list in the error message. The
   * spelling of QUARTERNARY is the accepted keyword. */
  static constexpr StrengthEntry aStrength[] = {
      {"PRIMARY", UCOL_PRIMARY},         {"SECONDARY", UCOL_SECONDARY},
      {"TERTIARY", UCOL_TERTIARY},       {"DEFAULT", UCOL_DEFAULT_STRENGTH},
      {"QUARTERNARY", UCOL_QUATERNARY},  {"IDENTICAL", UCOL_IDENTICAL},
  };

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
    for (const StrengthEntry &entry : aStrength) {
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
      for (const StrengthEntry &entry : aStrength) {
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
