// upper() and lower() in the module against ICU's case mapping called
// directly, on arbitrary bytes, through both registrations.
//
// Input layout:
//   byte 0   flags: bit 0 upper (else lower), bit 1 prefer the UTF-16
//            registrations, bit 2 text as UTF-16 units, bit 3 pass a locale
//            (two arguments), bits 4-6 all set: NULL locale, bits 5-7 all
//            set: NULL text
//   byte 1   locale length, modulo 33
//   then the locale, and the rest (up to 4096 bytes) as the text.
#include <unicode/uloc.h>
#include <unicode/ustring.h>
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

CallResult expected(bool upper, const Value &text, const char *locale) {
  CallResult r;
  if (text.is_null()) return r;
  const std::u16string in = text.utf16();
  r.kind = ResultKind::Text;
  if (in.empty()) {
    r.text_static = true;
    return r;
  }
  auto map = [&](UChar *dest, int32_t cap, UErrorCode *status) {
    const auto *src = reinterpret_cast<const UChar *>(in.data());
    const auto n = static_cast<int32_t>(in.size());
    return upper ? u_strToUpper(dest, cap, src, n, locale, status)
                 : u_strToLower(dest, cap, src, n, locale, status);
  };
  UErrorCode status = U_ZERO_ERROR;
  const int32_t needed = map(nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    r.kind = ResultKind::Error;
    r.error = std::string("ICU error: ") + (upper ? "u_strToUpper" : "u_strToLower") +
              "(): " + u_errorName(status);
    return r;
  }
  std::u16string out(static_cast<size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  map(reinterpret_cast<UChar *>(&out[0]), needed, &status);
  if (U_FAILURE(status)) fail("ICU failed on the second pass: %s", u_errorName(status));
  r.text16 = out;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  fuzz_support::Reader in{data, data + size};
  const unsigned flags = in.byte();
  const bool upper = flags & 1;
  const size_t nLocale = in.byte() % 33;
  const std::string localeBytes = in.take(nLocale);
  const std::string textBytes = in.take(4096);

  const bool withLocale = flags & 8;
  const bool nullLocale = (flags & 0x70) == 0x70;
  const Value text =
      (flags & 0xE0) == 0xE0 ? Value::null() : fuzz_support::text_value(textBytes, flags & 4);
  std::vector<Value> args{text};
  if (withLocale) args.push_back(nullLocale ? Value::null() : Value::text(localeBytes));

  // The module reads the locale as a C string, so it ends at a NUL byte, and
  // maps by the rules of its language: ICU's case functions, given a raw ID,
  // miss the language before an '@' ("tr@collation=standard"). An ID whose
  // language does not parse maps by root rules.
  char language[ULOC_LANG_CAPACITY] = "";
  const char *locale = nullptr;
  if (withLocale && !nullLocale) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uloc_getLanguage(localeBytes.c_str(), language, ULOC_LANG_CAPACITY, &status);
    if (U_FAILURE(status) || n < 0 || n >= ULOC_LANG_CAPACITY) language[0] = '\0';
    locale = language;
  }
  const CallResult want = expected(upper, text, locale);

  {
    tabulon::Connection conn;
    fuzz_support::open(conn);
    conn.set_preferred_text_rep((flags & 2) ? tabulon::TextRep::Utf16 : tabulon::TextRep::Utf8);
    const CallResult got = conn.call(upper ? "upper" : "lower", args);
    const bool same = got.kind == want.kind && got.text16 == want.text16 &&
                      got.error == want.error &&
                      (got.kind != ResultKind::Text || got.text_static == want.text_static);
    if (!same) {
      fail("%s() differs from ICU:\n  text: %s\n  locale: %s\n  module: %s\n  ICU: %s",
           upper ? "upper" : "lower", fuzz_support::hex(textBytes).c_str(),
           withLocale ? (nullLocale ? "NULL" : fuzz_support::hex(localeBytes).c_str()) : "none",
           tabulon::describe(got).c_str(), tabulon::describe(want).c_str());
    }
    fuzz_support::close_and_check(conn);
  }
  return 0;
}
