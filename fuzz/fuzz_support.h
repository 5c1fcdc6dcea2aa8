// Shared by the fuzz targets: a fresh connection per input with the module
// loaded (a kept connection holds the library loaded, so that each load is
// cheap), the checks every input ends with, and reading the input's fields.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/call_result.h"
#include "engine/connection.h"
#include "engine/heap.h"
#include "engine/value.h"

namespace fuzz_support {

[[noreturn]] inline void fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::abort();
}

inline void load(tabulon::Connection &conn) {
  std::string error;
  if (conn.load_module(TABULON3_ICU_BUILD_MODULE, &error) != 0) {
    fail("cannot load the module: %s", error.c_str());
  }
}

// A connection with the module loaded that lives as long as the process.
inline tabulon::Connection &kept_connection() {
  static tabulon::Connection *keeper = [] {
    auto *c = new tabulon::Connection;
    load(*c);
    return c;
  }();
  return *keeper;
}

// A connection for one input.
inline void open(tabulon::Connection &conn) {
  (void)kept_connection();
  load(conn);
}

// Closes the input's connection and checks that nothing the module handed
// the host, and no host block, outlives it.
inline void close_and_check(tabulon::Connection &conn) {
  conn.close();
  const tabulon::HostStats s = conn.stats();
  if (s.live_cached_objects != 0 || s.cache_destructor_calls != s.set_arg_cache_calls ||
      s.live_collations != 0 || s.collation_destructor_calls != s.collation_registrations) {
    fail("objects left after close: cached %ld live (%ld attached, %ld destroyed), collations "
         "%ld live (%ld registered, %ld destroyed)",
         s.live_cached_objects, s.set_arg_cache_calls, s.cache_destructor_calls,
         s.live_collations, s.collation_registrations, s.collation_destructor_calls);
  }
  if (tabulon::heap_outstanding_blocks() != 0) {
    fail("%ld host blocks outstanding after the input", tabulon::heap_outstanding_blocks());
  }
}

// Bytes as a text value: UTF-8 bytes as they are (ill-formed ones included)
// or, when asked, as native UTF-16 units taken two bytes at a time.
inline tabulon::Value text_value(const std::string &bytes, bool asUtf16) {
  if (!asUtf16) return tabulon::Value::text(bytes);
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return tabulon::Value::text16(units);
}

inline std::string hex(const std::string &bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Splits the input into fields: Reader::take(n) hands out up to n bytes.
struct Reader {
  const uint8_t *p;
  const uint8_t *end;
  uint8_t byte() { return p < end ? *p++ : 0; }
  std::string take(size_t n) {
    const size_t left = static_cast<size_t>(end - p);
    if (n > left) n = left;
    std::string s(reinterpret_cast<const char *>(p), n);
    p += n;
    return s;
  }
};

}  // namespace fuzz_support
