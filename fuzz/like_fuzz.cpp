// like() in the module against the recursive reference, on arbitrary bytes.
//
// Input layout:
//   byte 0   flags: bits 0-1 the escape (0 none, 1 SQL NULL, 2-3 a text);
//            bits 2-3 both set: NULL pattern; bits 4-5 both set: NULL string;
//            bits 6-7 a stretch factor r of 1, 2, 4 or 8
//   byte 1   pattern length, modulo 65
//   byte 2   escape length, modulo 8
//   then the pattern, the escape, and the rest (up to 32 bytes) as the string.
// Stretching repeats the string r times and appends r - 1 copies of the
// pattern without its % bytes, so that segments grow past 64 items and
// literal runs get long, the shapes the matcher's searches treat apart.
// Any difference in outcome aborts with the three arguments in hex.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "like_oracle.h"

namespace {

using Text = std::optional<std::string>;

like_oracle::Outcome FromCall(const tabulon::CallResult &r) {
  switch (r.kind) {
    case tabulon::ResultKind::Null: return like_oracle::Outcome::null();
    case tabulon::ResultKind::Integer:
      return like_oracle::Outcome::integer(static_cast<int>(r.integer));
    case tabulon::ResultKind::Error: return like_oracle::Outcome::fail(r.error.c_str());
    default: return like_oracle::Outcome::fail(("unexpected " + tabulon::describe(r)).c_str());
  }
}

void PrintHex(const char *label, const Text &t) {
  std::fprintf(stderr, "  %s:", label);
  if (!t) {
    std::fprintf(stderr, " NULL\n");
    return;
  }
  std::fprintf(stderr, " %s(%zu bytes)\n", fuzz_support::hex(*t).c_str(), t->size());
}

tabulon::Value ToValue(const Text &t) {
  return t ? tabulon::Value::text(*t) : tabulon::Value::null();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  fuzz_support::Reader in{data, data + size};
  const unsigned flags = in.byte();
  const size_t nPattern = in.byte() % 65;
  const size_t nEscape = in.byte() % 8;

  Text pattern = in.take(nPattern);
  const unsigned escapeMode = flags & 3;
  Text escape;
  if (escapeMode >= 2) escape = in.take(nEscape);
  Text string = in.take(32);
  const int nStretch = 1 << ((flags >> 6) & 3);
  if (nStretch > 1) {
    std::string plain;
    for (char c : *pattern) {
      if (c != '%') plain += c;
    }
    const std::string once = *string;
    for (int i = 1; i < nStretch; i++) {
      *pattern += plain;
      *string += once;
    }
  }
  if ((flags & 0x0C) == 0x0C) pattern.reset();
  if ((flags & 0x30) == 0x30) string.reset();

  // The reference tries every split at every % run: keep it fast. Only the
  // part before a NUL takes part in matching; 0xA5 counts as the last byte
  // of an overlong %.
  if (pattern) {
    int nAll = 0;
    for (char c : *pattern) {
      if (c == '\0') break;
      if (c == '%' || c == '\xA5') nAll++;
    }
    if (nAll > (nStretch > 1 ? 3 : 6)) return 0;
  }

  const int nArg = escapeMode == 0 ? 2 : 3;
  const like_oracle::Outcome want = like_oracle::like(
      nArg, like_oracle::arg(pattern), like_oracle::arg(string), like_oracle::arg(escape));

  std::vector<tabulon::Value> args{ToValue(pattern), ToValue(string)};
  if (nArg == 3) args.push_back(ToValue(escape));
  const like_oracle::Outcome got = FromCall(fuzz_support::kept_connection().call("like", std::move(args)));

  if (got != want) {
    std::fprintf(stderr, "like() differs from the reference:\n");
    PrintHex("pattern", pattern);
    PrintHex("string", string);
    if (nArg == 3) PrintHex("escape", escape);
    std::fprintf(stderr, "  module: %s\n  reference: %s\n", like_oracle::describe(got).c_str(),
                 like_oracle::describe(want).c_str());
    std::abort();
  }
  return 0;
}
