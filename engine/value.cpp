// SQL values, the UTF conversions between their two text forms, and the
// argument routines through which a function reads them.
#include "value.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace tabulon {

Value Value::integer(int64_t v) {
  Value r;
  r.type_ = ValueType::Integer;
  r.integer_ = v;
  return r;
}

Value Value::text(std::string_view utf8Bytes) {
  Value r;
  r.type_ = ValueType::Text;
  r.bytes_.assign(utf8Bytes.data(), utf8Bytes.size());
  return r;
}

Value Value::text_view(std::string_view utf8Bytes, bool terminated) {
  Value r;
  r.type_ = ValueType::Text;
  static const char kEmpty[1] = {0};
  r.view_ = utf8Bytes.data() ? utf8Bytes.data() : kEmpty;
  r.viewSize_ = utf8Bytes.size();
  r.viewTerminated_ = terminated || !utf8Bytes.data();
  return r;
}

Value Value::owned() const {
  if (!view_) return *this;
  return text(bytes());
}

Value Value::text16(std::u16string_view units) {
  Value r;
  r.type_ = ValueType::Text;
  r.isUtf16_ = true;
  r.units_.assign(units.data(), units.size());
  return r;
}

std::string Value::utf8() const {
  switch (type_) {
    case ValueType::Null:
      return std::string();
    case ValueType::Integer:
      return std::to_string(integer_);
    case ValueType::Text:
      break;
  }
  return isUtf16_ ? utf16_to_utf8(units_) : std::string(bytes());
}

std::u16string Value::utf16() const {
  switch (type_) {
    case ValueType::Null:
      return std::u16string();
    case ValueType::Integer: {
      std::string digits = std::to_string(integer_);
      return std::u16string(digits.begin(), digits.end());
    }
    case ValueType::Text:
      break;
  }
  return isUtf16_ ? units_ : utf8_to_utf16(bytes());
}

bool Value::equal_slow(const Value &o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case ValueType::Null:
      return true;
    case ValueType::Integer:
      return integer_ == o.integer_;
    case ValueType::Text:
      break;
  }
  // Texts of one form are settled inline; these two differ in form.
  return utf16() == o.utf16();
}

// Converting in one pass needs a buffer of the worst case: at most one UTF-16
// unit per UTF-8 byte, since a sequence of k bytes gives at most k units and
// every ill-formed byte at most one U+FFFD.
std::u16string utf8_to_utf16(std::string_view bytes) {
  std::u16string out(bytes.size(), u'\0');
  out.resize(utf8_to_utf16_into(bytes, &out[0]));
  return out;
}

// Measures first and then converts into a buffer of the exact size, since the
// worst case is three bytes a unit; ill-formed input becomes U+FFFD, and
// embedded NULs pass through since lengths are explicit.
std::string utf16_to_utf8(std::u16string_view units) {
  if (units.empty()) return std::string();
  if (units.size() > static_cast<size_t>(INT32_MAX) / 3) engine_abort("utf16_to_utf8: text too long");
  const auto srcLen = static_cast<int32_t>(units.size());
  const auto *src = reinterpret_cast<const UChar *>(units.data());
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8WithSub(nullptr, 0, &needed, src, srcLen, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    engine_abort("utf16_to_utf8: %s", u_errorName(status));
  }
  std::string out(static_cast<size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  // The std::string owns one more byte for its terminator.
  u_strToUTF8WithSub(&out[0], needed + 1, &needed, src, srcLen, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) engine_abort("utf16_to_utf8: %s", u_errorName(status));
  out.resize(static_cast<size_t>(needed));
  return out;
}

size_t utf8_to_utf16_into(std::string_view bytes, char16_t *out) {
  const size_t n = bytes.size();
  const auto *src = reinterpret_cast<const unsigned char *>(bytes.data());
  // ASCII, the common case, is widened here, sixteen bytes a step; ICU takes
  // over at the first byte that is not, which starts a sequence of its own.
  // Each step goes through a local copy, which out cannot alias, so the
  // compiler is free to widen it in vector registers.
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    unsigned char chunk[16];
    std::memcpy(chunk, src + i, 16);
    uint64_t low, high;
    std::memcpy(&low, chunk, 8);
    std::memcpy(&high, chunk + 8, 8);
    if ((low | high) & 0x8080808080808080ULL) break;
    for (size_t k = 0; k < 16; ++k) out[i + k] = chunk[k];
  }
  for (; i < n && src[i] < 0x80; ++i) out[i] = src[i];
  if (i == n) return n;
  if (n - i > static_cast<size_t>(INT32_MAX)) engine_abort("utf8_to_utf16: text too long");
  const auto srcLen = static_cast<int32_t>(n - i);
  UErrorCode status = U_ZERO_ERROR;
  int32_t written = 0;
  u_strFromUTF8WithSub(reinterpret_cast<UChar *>(out + i), srcLen, &written,
                       bytes.data() + i, srcLen, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) engine_abort("utf8_to_utf16: %s", u_errorName(status));
  return i + static_cast<size_t>(written);
}

size_t narrow_ascii_prefix(std::u16string_view units, char *out) {
  const size_t n = units.size();
  const char16_t *src = units.data();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen units a step: none above U+007F, then packed to bytes.
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 8));
    const __m128i over = _mm_and_si128(_mm_or_si128(a, b), high);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < n && src[i] < 0x80; ++i) out[i] = static_cast<char>(src[i]);
  return i;
}

size_t utf16_to_utf8_into(std::u16string_view units, char *out) {
  const size_t n = units.size();
  const char16_t *src = units.data();
  // ASCII units narrowed here, ICU from the first unit that is not (an
  // ASCII unit ends no surrogate pair).
  const size_t i = narrow_ascii_prefix(units, out);
  if (i == n) return n;
  if (n - i > static_cast<size_t>(INT32_MAX) / 3) engine_abort("utf16_to_utf8: text too long");
  const auto srcLen = static_cast<int32_t>(n - i);
  UErrorCode status = U_ZERO_ERROR;
  int32_t written = 0;
  u_strToUTF8WithSub(out + i, srcLen * 3, &written, reinterpret_cast<const UChar *>(src + i), srcLen, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) engine_abort("utf16_to_utf8: %s", u_errorName(status));
  return i + static_cast<size_t>(written);
}

[[noreturn]] void engine_abort(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("tabulon engine: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  std::fflush(stderr);
  std::abort();
}

void bad_value(HostValue *pValue, const char *routine) {
  engine_abort("%s: invalid argument value %p", routine, static_cast<void *>(pValue));
}

namespace {

int byte_length(size_t n, const char *routine) {
  if (n > static_cast<size_t>(INT_MAX)) engine_abort("%s: text too long", routine);
  return static_cast<int>(n);
}

// A text's own form is handed out in place (the value outlives the call); only
// the other form is converted, once per call. Without memory for the
// conversion the form is null and the call answers out of memory.
struct Form8 {
  const char *data;
  size_t size;
};
struct Form16 {
  const char16_t *data;
  size_t size;
};

void conversion_failed(HostValue *v) {
  if (v->ctx) v->ctx->outOfMemory = true;
}

// An integer's decimal digits, into buf; answers their count.
size_t integer_digits(int64_t i, char (&buf)[24]) {
  const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

Form8 utf8_form(HostValue *v) {
  std::string_view native;
  if (v->value->native_utf8(&native) && v->value->utf8_terminated()) {
    return {native.data(), native.size()};
  }
  ConvertedText<char> &form = v->utf8;
  if (!form.ready()) {
    if (v->value->native_utf8(&native)) {
      // Viewed bytes without a terminator: copied once for this call.
      char *out = form.reserve(native.size());
      if (!out) {
        conversion_failed(v);
        return {nullptr, 0};
      }
      if (!native.empty()) std::memcpy(out, native.data(), native.size());
      form.finish(native.size());
    } else if (const std::u16string *units = v->value->native_utf16()) {
      char *out = units->size() < SIZE_MAX / 3 ? form.reserve(units->size() * 3) : nullptr;
      if (!out) {
        conversion_failed(v);
        return {nullptr, 0};
      }
      form.finish(utf16_to_utf8_into(*units, out));
    } else {
      char digits[24];
      const size_t n = integer_digits(v->value->as_integer(), digits);
      char *out = form.reserve(n);
      if (!out) {
        conversion_failed(v);
        return {nullptr, 0};
      }
      std::memcpy(out, digits, n);
      form.finish(n);
    }
  }
  return {form.data(), form.size()};
}

// The conversion, once per call.
[[gnu::noinline]] Form16 converted_utf16_form(HostValue *v) {
  ConvertedText<char16_t> &form = v->utf16;
  std::string_view bytes;
  if (v->value->native_utf8(&bytes)) {
    char16_t *out = form.reserve(bytes.size());
    if (!out) {
      conversion_failed(v);
      return {nullptr, 0};
    }
    form.finish(utf8_to_utf16_into(bytes, out));
  } else {
    char digits[24];
    const size_t n = integer_digits(v->value->as_integer(), digits);
    char16_t *out = form.reserve(n);
    if (!out) {
      conversion_failed(v);
      return {nullptr, 0};
    }
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(digits[i]);
    form.finish(n);
  }
  return {form.data(), form.size()};
}

inline Form16 utf16_form(HostValue *v) {
  if (v->utf16.ready()) return {v->utf16.data(), v->utf16.size()};
  if (const std::u16string *native = v->value->native_utf16()) {
    return {native->c_str(), native->size()};
  }
  return converted_utf16_form(v);
}

}  // namespace

namespace routine {

int arg_utf8_bytes(HostValue *pValue) noexcept {
  HostValue *v = value_from(pValue, "arg_utf8_bytes");
  if (v->value->is_null()) return 0;
  return byte_length(utf8_form(v).size, "arg_utf8_bytes");
}

int arg_utf16_bytes(HostValue *pValue) noexcept {
  HostValue *v = value_from(pValue, "arg_utf16_bytes");
  if (v->value->is_null()) return 0;
  const size_t units = utf16_form(v).size;
  if (units > static_cast<size_t>(INT_MAX) / 2) engine_abort("arg_utf16_bytes: text too long");
  return static_cast<int>(units * 2);
}

const unsigned char *arg_utf8(HostValue *pValue) noexcept {
  HostValue *v = value_from(pValue, "arg_utf8");
  if (v->value->is_null()) return nullptr;
  return reinterpret_cast<const unsigned char *>(utf8_form(v).data);
}

const void *arg_utf16(HostValue *pValue) noexcept {
  HostValue *v = value_from(pValue, "arg_utf16");
  if (v->value->is_null()) return nullptr;
  return utf16_form(v).data;
}

}  // namespace routine
}  // namespace tabulon
