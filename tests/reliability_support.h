// Shared by the fault-sweep, threads and hostile-input tests: a connection
// with the module loaded, and expected results that can be compared with what
// a call answered and named in a failure message.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "call_result.h"
#include "connection.h"
#include "value.h"

namespace tabulon::reliability {

// Loads the module built alongside the tests into conn; fails the test when
// the module is missing or refuses.
inline ::testing::AssertionResult load_icu(Connection &conn) {
  std::string error;
  const int rc = conn.load_module(TABULON3_ICU_BUILD_MODULE, &error);
  if (rc != 0) {
    return ::testing::AssertionFailure() << "load_module answered " << rc << ": " << error;
  }
  return ::testing::AssertionSuccess();
}

// What a call should answer.
struct Want {
  ResultKind kind = ResultKind::Null;
  int64_t integer = 0;
  std::u16string text16;  // Text
  std::string error;      // Error: the exact message
};

inline Want Null() { return Want{}; }
inline Want Int(int64_t v) { return Want{ResultKind::Integer, v, {}, {}}; }
inline Want Text16(std::u16string units) {
  return Want{ResultKind::Text, 0, std::move(units), {}};
}
inline Want Text(std::string_view utf8) { return Text16(utf8_to_utf16(utf8)); }
inline Want Error(std::string message) {
  return Want{ResultKind::Error, 0, {}, std::move(message)};
}
inline Want NoMem() { return Want{ResultKind::NoMem, 0, {}, {}}; }

inline bool matches(const CallResult &r, const Want &w) {
  if (r.kind != w.kind) return false;
  switch (w.kind) {
    case ResultKind::Integer: return r.integer == w.integer;
    case ResultKind::Text: return r.text16 == w.text16;
    case ResultKind::Error: return r.error == w.error;
    default: return true;
  }
}

inline std::string describe(const Want &w) {
  CallResult r;
  r.kind = w.kind;
  r.integer = w.integer;
  r.text16 = w.text16;
  r.text = utf16_to_utf8(w.text16);
  r.error = w.error;
  return tabulon::describe(r);
}

inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out.append(s);
  return out;
}

inline std::u16string repeat16(std::u16string_view s, size_t n) {
  std::u16string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out.append(s);
  return out;
}

}  // namespace tabulon::reliability
