// Shared by the tests: a connection with the module built alongside them
// loaded, the check that closing it leaves nothing behind, fixtures built on
// the two, and expected results that can be compared with what a call
// answered and named in a failure message.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/call_result.h"
#include "engine/connection.h"
#include "engine/heap.h"
#include "engine/value.h"

namespace tabulon::test_support {

// Sanitizer builds run some sweeps on a sample, and the sanitizer adds
// module constructors of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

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

// Stats of a closed connection: every object the module attached to an
// argument, every collator it registered and every result buffer it handed
// over was destroyed, exactly once.
inline void expect_all_destroyed(const HostStats &s) {
  EXPECT_EQ(s.live_cached_objects, 0);
  EXPECT_EQ(s.cache_destructor_calls, s.set_arg_cache_calls);
  EXPECT_EQ(s.live_collations, 0);
  EXPECT_EQ(s.collation_destructor_calls, s.collation_registrations);
  EXPECT_EQ(s.result_destructor_calls, s.result_buffers_handed);
}

// Closes conn and checks that nothing the module was handed outlives it, and
// that the host heap is back at blocksBefore.
inline void expect_closed_clean(Connection &conn, long blocksBefore = 0) {
  conn.close();
  expect_all_destroyed(conn.stats());
  EXPECT_EQ(heap_outstanding_blocks(), blocksBefore) << "host heap blocks left over";
}

// A connection with the module loaded, closed and checked after each test.
template <class Base = ::testing::Test>
class IcuTest : public Base {
 protected:
  void SetUp() override { ASSERT_TRUE(load_icu(conn_)); }
  void TearDown() override { expect_closed_clean(conn_); }

  Connection conn_;
};

// Arguments made in UTF-8 under a UTF-8 preference, and in UTF-16 under a
// UTF-16 one.
struct TextForm {
  const char *name;
  bool utf16Values;
  TextRep preferred;
};

inline auto BothTextForms() {
  return ::testing::Values(TextForm{"utf8", false, TextRep::Utf8},
                           TextForm{"utf16", true, TextRep::Utf16});
}

inline std::string TextFormName(const ::testing::TestParamInfo<TextForm> &info) {
  return info.param.name;
}

// IcuTest run once per text form.
class TextFormTest : public IcuTest<::testing::TestWithParam<TextForm>> {
 protected:
  void SetUp() override {
    IcuTest::SetUp();
    if (HasFatalFailure()) return;
    conn_.set_preferred_text_rep(GetParam().preferred);
  }

  // The text in the test's form; nullopt is SQL NULL.
  Value Text(const std::optional<std::string> &utf8) const {
    if (!utf8) return Value::null();
    if (GetParam().utf16Values) return Value::text16(utf8_to_utf16(*utf8));
    return Value::text(*utf8);
  }
};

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

}  // namespace tabulon::test_support
