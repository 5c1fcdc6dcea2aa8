// regexp() in the module against ICU called directly, on arbitrary bytes.
//
// Input layout:
//   byte 0   flags: bit 0 pattern as UTF-16 units, bit 1 subject as UTF-16
//            units, bit 2 run the row a second time (the cached expression),
//            bits 3-5 all set: NULL pattern, bits 5-7 all set: NULL subject
//   byte 1   pattern length, modulo 129
//   then the pattern, and the rest (up to 256 bytes) as the subject.
//
// The direct run has a time limit below the module's match budget (at least
// 1,000 units): inputs whose match takes ICU more steps than that are
// skipped, which keeps each input fast, and every other input must answer
// the same through the module, except that a row on which ICU runs out of
// backtracking memory may be answered by the module without ICU.
#include <unicode/uregex.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

namespace {

using fuzz_support::fail;
using tabulon::CallResult;
using tabulon::ResultKind;
using tabulon::Value;

// In ICU's units of 10000 match steps: a few milliseconds.
constexpr int32_t kTimeLimit = 200;

struct Expected {
  bool skip = false;
  bool matchFailed = false;  // ICU ran out of its backtracking memory
  CallResult result;
};

Expected expected(const Value &pattern, const Value &subject) {
  Expected e;
  if (subject.is_null() || pattern.is_null()) return e;  // NULL
  const std::u16string pat = pattern.utf16();
  const std::u16string subj = subject.utf16();
  UErrorCode status = U_ZERO_ERROR;
  URegularExpression *re =
      uregex_open(reinterpret_cast<const UChar *>(pat.c_str()), -1, 0, nullptr, &status);
  if (U_FAILURE(status)) {
    if (re) uregex_close(re);
    e.result.kind = ResultKind::Error;
    e.result.error = std::string("ICU error: uregex_open(): ") + u_errorName(status);
    return e;
  }
  uregex_setTimeLimit(re, kTimeLimit, &status);
  uregex_setText(re, reinterpret_cast<const UChar *>(subj.c_str()), -1, &status);
  const UBool m = uregex_matches(re, 0, &status);
  uregex_close(re);
  if (status == U_REGEX_TIME_OUT) {
    e.skip = true;
  } else if (U_FAILURE(status)) {
    e.matchFailed = true;
    e.result.kind = ResultKind::Error;
    e.result.error = std::string("ICU error: uregex_matches(): ") + u_errorName(status);
  } else {
    e.result.kind = ResultKind::Integer;
    e.result.integer = m ? 1 : 0;
  }
  return e;
}

bool same(const CallResult &a, const CallResult &b) {
  if (a.kind != b.kind) return false;
  if (a.kind == ResultKind::Integer) return a.integer == b.integer;
  if (a.kind == ResultKind::Error) return a.error == b.error;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  fuzz_support::Reader in{data, data + size};
  const unsigned flags = in.byte();
  const size_t nPattern = in.byte() % 129;
  const std::string patternBytes = in.take(nPattern);
  const std::string subjectBytes = in.take(256);

  const Value pattern = (flags & 0x38) == 0x38
                            ? Value::null()
                            : fuzz_support::text_value(patternBytes, flags & 1);
  const Value subject = (flags & 0xE0) == 0xE0
                            ? Value::null()
                            : fuzz_support::text_value(subjectBytes, flags & 2);

  const Expected want = expected(pattern, subject);
  if (want.skip) return 0;

  {
    tabulon::Connection conn;
    fuzz_support::open(conn);
    tabulon::Statement st(conn);
    const int site = st.add_call_site("regexp", 2);
    if (site < 0) fail("regexp/2 is not registered");
    const int rounds = (flags & 4) ? 2 : 1;
    for (int i = 0; i < rounds; i++) {
      const CallResult got = st.call(site, {pattern, subject});
      // A row the module answers from the pattern's source alone (a literal
      // it needs is missing) never reaches ICU's failure.
      const bool answeredFromSource = want.matchFailed && got.kind == ResultKind::Integer;
      if (!answeredFromSource && !same(got, want.result)) {
        fail("regexp() differs from ICU on round %d:\n  pattern: %s\n  subject: %s\n  module: "
             "%s\n  ICU: %s",
             i + 1, fuzz_support::hex(patternBytes).c_str(),
             fuzz_support::hex(subjectBytes).c_str(), tabulon::describe(got).c_str(),
             tabulon::describe(want.result).c_str());
      }
    }
    st.finalize();
    fuzz_support::close_and_check(conn);
  }
  return 0;
}
