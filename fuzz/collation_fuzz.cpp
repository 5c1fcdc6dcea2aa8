// icu_load_collation() with a locale and a strength keyword from the input,
// then comparisons under the collation it registered, against an ICU
// collator opened directly.
//
// Input layout:
//   byte 0   flags: bit 0 pass a strength keyword (three arguments), bits
//            1-3 all set: NULL keyword, bits 4-6 all set: NULL locale, bit 7
//            compare the texts as UTF-16 units
//   byte 1   locale length (up to 255: long locales make ICU fail)
//   byte 2   keyword length, modulo 17
//   then the locale, the keyword, and the rest split at NUL bytes into up
//   to 8 texts (each up to 64 bytes), compared each with the next.
#include <unicode/ucol.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

using fuzz_support::fail;
using tabulon::CallResult;
using tabulon::ResultKind;
using tabulon::Value;

struct Keyword {
  const char *name;
  UCollationStrength strength;
};
const Keyword kKeywords[] = {
    {"PRIMARY", UCOL_PRIMARY},         {"SECONDARY", UCOL_SECONDARY},
    {"TERTIARY", UCOL_TERTIARY},       {"DEFAULT", UCOL_DEFAULT_STRENGTH},
    {"QUARTERNARY", UCOL_QUATERNARY},  {"IDENTICAL", UCOL_IDENTICAL},
};

bool ascii_equal_ignoring_case(const char *a, const char *b) {
  for (;; a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  fuzz_support::Reader in{data, data + size};
  const unsigned flags = in.byte();
  const size_t nLocale = in.byte();
  const size_t nKeyword = in.byte() % 17;
  const std::string localeBytes = in.take(nLocale);
  const std::string keywordBytes = in.take(nKeyword);
  std::vector<std::string> texts;
  while (in.p < in.end && texts.size() < 8) {
    std::string t;
    while (in.p < in.end && *in.p != 0 && t.size() < 64) t.push_back(static_cast<char>(*in.p++));
    if (in.p < in.end && *in.p == 0) in.p++;
    texts.push_back(t);
  }

  const bool withKeyword = flags & 1;
  const bool nullKeyword = (flags & 0x0E) == 0x0E;
  const bool nullLocale = (flags & 0x70) == 0x70;
  const bool utf16Texts = flags & 0x80;

  std::vector<Value> args{nullLocale ? Value::null() : Value::text(localeBytes),
                          Value::text("fz")};
  if (withKeyword) args.push_back(nullKeyword ? Value::null() : Value::text(keywordBytes));

  // What the call should answer, and the collator it should have registered.
  // The module reads each argument as a C string, up to its first NUL byte.
  CallResult want;
  UCollator *oracle = nullptr;
  if (!nullLocale) {
    UErrorCode status = U_ZERO_ERROR;
    oracle = ucol_open(localeBytes.c_str(), &status);
    if (U_FAILURE(status)) {
      if (oracle) ucol_close(oracle);
      oracle = nullptr;
      want.kind = ResultKind::Error;
      want.error = std::string("ICU error: ucol_open(): ") + u_errorName(status);
    } else if (withKeyword) {
      const Keyword *found = nullptr;
      if (!nullKeyword) {
        for (const Keyword &k : kKeywords) {
          if (ascii_equal_ignoring_case(keywordBytes.c_str(), k.name)) {
            found = &k;
            break;
          }
        }
      }
      if (found) {
        ucol_setStrength(oracle, found->strength);
      } else {
        ucol_close(oracle);
        oracle = nullptr;
        want.kind = ResultKind::Error;
        want.error = "unknown collation strength \"" +
                     std::string(nullKeyword ? "(NULL)" : keywordBytes.c_str()) +
                     "\" - should be one of:";
        for (const Keyword &k : kKeywords) want.error += std::string(" ") + k.name;
      }
    }
  }

  {
    tabulon::Connection conn;
    fuzz_support::open(conn);
    const CallResult got = conn.call("icu_load_collation", args);
    if (got.kind != want.kind || got.error != want.error) {
      fail("icu_load_collation() answered unexpectedly:\n  locale: %s\n  keyword: %s\n  "
           "module: %s\n  expected: %s",
           nullLocale ? "NULL" : fuzz_support::hex(localeBytes).c_str(),
           !withKeyword ? "none" : nullKeyword ? "NULL" : fuzz_support::hex(keywordBytes).c_str(),
           tabulon::describe(got).c_str(), tabulon::describe(want).c_str());
    }
    if (conn.has_collation("fz") != (oracle != nullptr)) {
      fail("collation registered: %d, expected %d", conn.has_collation("fz"), oracle != nullptr);
    }
    if (oracle) {
      for (size_t i = 0; i + 1 < texts.size(); i++) {
        const Value a = fuzz_support::text_value(texts[i], utf16Texts);
        const Value b = fuzz_support::text_value(texts[i + 1], utf16Texts);
        const std::u16string ua = a.utf16(), ub = b.utf16();
        const int direct =
            sign(ucol_strcoll(oracle, reinterpret_cast<const UChar *>(ua.data()),
                              static_cast<int32_t>(ua.size()),
                              reinterpret_cast<const UChar *>(ub.data()),
                              static_cast<int32_t>(ub.size())));
        int forward = 99, backward = 99;
        if (!conn.compare("fz", a, b, &forward) || !conn.compare("fz", b, a, &backward)) {
          fail("the registered collation is gone");
        }
        if (forward != direct || backward != -direct) {
          fail("compare differs from ICU:\n  left: %s\n  right: %s\n  module: %d and %d back, "
               "ICU: %d",
               fuzz_support::hex(texts[i]).c_str(), fuzz_support::hex(texts[i + 1]).c_str(),
               forward, backward, direct);
        }
      }
      ucol_close(oracle);
    }
    fuzz_support::close_and_check(conn);
  }
  return 0;
}
