// The reference for like(): the plain recursive matcher, written for clarity
// and not for speed. The tests, the fuzz target and the benchmark hold the
// module's iterative matcher against it.
//
// It sees the arguments exactly as the module does: each text is
// NUL-terminated (matching stops at the first NUL byte) while its byte count
// is the whole of it, embedded NULs included.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace like_oracle {

// One argument as the module receives it: the text (null for SQL NULL) and
// the byte count the host reports for it (0 for NULL).
struct Arg {
  const unsigned char *z = nullptr;
  int nBytes = 0;
};

inline Arg arg(const std::optional<std::string> &s) {
  if (!s) return Arg{};
  return Arg{reinterpret_cast<const unsigned char *>(s->c_str()), static_cast<int>(s->size())};
}

enum class Kind { Null, Int, Error };

struct Outcome {
  Kind kind = Kind::Null;
  int value = 0;      // Int: 0 or 1
  std::string error;  // Error: the message

  static Outcome null() { return Outcome{}; }
  static Outcome integer(int v) { return Outcome{Kind::Int, v, {}}; }
  static Outcome fail(const char *z) { return Outcome{Kind::Error, 0, z}; }

  bool operator==(const Outcome &o) const {
    return kind == o.kind && value == o.value && error == o.error;
  }
  bool operator!=(const Outcome &o) const { return !(*this == o); }
};

inline std::string describe(const Outcome &o) {
  switch (o.kind) {
    case Kind::Null: return "NULL";
    case Kind::Int: return "Integer " + std::to_string(o.value);
    case Kind::Error: return "Error '" + o.error + "'";
  }
  return "?";
}

constexpr const char *kTooComplex = "LIKE or GLOB pattern too complex";
constexpr const char *kBadEscape = "ESCAPE expression must be a single character";

namespace detail {

// Payload bits of a lead byte 0xC0..0xFF.
constexpr unsigned char kTrans1[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
    0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
    0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
    0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x01, 0x02, 0x03,
    0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// Lenient read: a lead byte takes every continuation byte after it, the
// value wrapping at 32 bits; at the terminator it reads 0 and steps past it.
inline uint32_t read(const unsigned char **pz) {
  uint32_t c = *(*pz)++;
  if (c >= 0xC0) {
    c = kTrans1[c - 0xC0];
    while ((**pz & 0xC0) == 0x80) c = (c << 6) + (0x3F & *(*pz)++);
  }
  return c;
}

inline void skip(const unsigned char **pz) {
  if (*(*pz)++ >= 0xC0) {
    while ((**pz & 0xC0) == 0x80) (*pz)++;
  }
}

inline uint32_t fold(uint32_t c) {
  return static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace detail

// 1 when the whole of zString matches the whole of zPattern. Recurses once per
// % run and tries every string position for it.
inline int compare(const unsigned char *zPattern, const unsigned char *zString, int32_t uEscape) {
  constexpr uint32_t MATCH_ALL = 0x25;
  constexpr uint32_t MATCH_ONE = 0x5F;
  const uint32_t uEsc = static_cast<uint32_t>(uEscape);
  bool bAfterEscape = false;
  uint32_t uPattern;
  while ((uPattern = detail::read(&zPattern)) != 0) {
    if (uPattern == MATCH_ALL && !bAfterEscape && uPattern != uEsc) {
      unsigned char c;
      while ((c = *zPattern) == MATCH_ALL || c == MATCH_ONE) {
        if (c == MATCH_ONE) {
          if (*zString == 0) return 0;
          detail::skip(&zString);
        }
        zPattern++;
      }
      if (*zPattern == 0) return 1;
      while (*zString != 0) {
        if (compare(zPattern, zString, uEscape)) return 1;
        detail::skip(&zString);
      }
      return 0;
    } else if (uPattern == MATCH_ONE && !bAfterEscape && uPattern != uEsc) {
      if (*zString == 0) return 0;
      detail::skip(&zString);
    } else if (uPattern == uEsc && !bAfterEscape) {
      bAfterEscape = true;
    } else {
      const uint32_t uString = detail::read(&zString);
      if (detail::fold(uString) != detail::fold(uPattern)) return 0;
      bAfterEscape = false;
    }
  }
  return *zString == 0 ? 1 : 0;
}

// The whole call: nArg is 2 or 3; escape is looked at only for 3.
inline Outcome like(int nArg, Arg pattern, Arg string, Arg escape = Arg{}) {
  if (pattern.nBytes > 50000) return Outcome::fail(kTooComplex);
  int32_t uEscape = 0;
  if (nArg == 3) {
    if (escape.z == nullptr) return Outcome::null();
    int32_t i = 0;
    U8_NEXT(escape.z, i, escape.nBytes, uEscape);
    if (i != escape.nBytes) return Outcome::fail(kBadEscape);
  }
  if (pattern.z == nullptr || string.z == nullptr) return Outcome::null();
  return Outcome::integer(compare(pattern.z, string.z, uEscape));
}

}  // namespace like_oracle
