// SQL values, the UTF conversions between their two text forms, and the
// argument routines through which a function reads them.
#include "value.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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
  return isUtf16_ ? utf16_to_utf8(units_) : bytes_;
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
  return isUtf16_ ? units_ : utf8_to_utf16(bytes_);
}

bool Value::operator==(const Value &o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case ValueType::Null:
      return true;
    case ValueType::Integer:
      return integer_ == o.integer_;
    case ValueType::Text:
      break;
  }
  if (isUtf16_ == o.isUtf16_) return isUtf16_ ? units_ == o.units_ : bytes_ == o.bytes_;
  return utf16() == o.utf16();
}

// Both conversions measure first and then convert into a buffer of the exact
// size; ill-formed input becomes U+FFFD, and embedded NULs pass through since
// lengths are explicit.
std::u16string utf8_to_utf16(std::string_view bytes) {
  if (bytes.empty()) return std::u16string();
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) engine_abort("utf8_to_utf16: text too long");
  const auto srcLen = static_cast<int32_t>(bytes.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8WithSub(nullptr, 0, &needed, bytes.data(), srcLen, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    engine_abort("utf8_to_utf16: %s", u_errorName(status));
  }
  std::u16string out(static_cast<size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar *>(&out[0]), needed + 1, &needed, bytes.data(),
                       srcLen, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) engine_abort("utf8_to_utf16: %s", u_errorName(status));
  out.resize(static_cast<size_t>(needed));
  return out;
}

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

HostValue *value_from(HostValue *pValue, const char *routine) {
  if (!pValue || pValue->magic != HostValue::kMagic || !pValue->value) {
    engine_abort("%s: invalid argument value %p", routine, static_cast<void *>(pValue));
  }
  return pValue;
}

namespace {

int byte_length(size_t n, const char *routine) {
  if (n > static_cast<size_t>(INT_MAX)) engine_abort("%s: text too long", routine);
  return static_cast<int>(n);
}

// A text's own form is handed out in place (the value outlives the call); only
// the other form is converted, once per call.
const std::string &utf8_form(HostValue *v) {
  if (const std::string *native = v->value->native_utf8()) return *native;
  if (!v->haveUtf8) {
    v->utf8 = v->value->utf8();
    v->haveUtf8 = true;
  }
  return v->utf8;
}

const std::u16string &utf16_form(HostValue *v) {
  if (const std::u16string *native = v->value->native_utf16()) return *native;
  if (!v->haveUtf16) {
    v->utf16 = v->value->utf16();
    v->haveUtf16 = true;
  }
  return v->utf16;
}

}  // namespace

namespace routine {

int arg_utf8_bytes(HostValue *pValue) {
  HostValue *v = value_from(pValue, "arg_utf8_bytes");
  if (v->value->is_null()) return 0;
  return byte_length(utf8_form(v).size(), "arg_utf8_bytes");
}

int arg_utf16_bytes(HostValue *pValue) {
  HostValue *v = value_from(pValue, "arg_utf16_bytes");
  if (v->value->is_null()) return 0;
  const std::u16string &u = utf16_form(v);
  if (u.size() > static_cast<size_t>(INT_MAX) / 2) engine_abort("arg_utf16_bytes: text too long");
  return static_cast<int>(u.size() * 2);
}

const unsigned char *arg_utf8(HostValue *pValue) {
  HostValue *v = value_from(pValue, "arg_utf8");
  if (v->value->is_null()) return nullptr;
  return reinterpret_cast<const unsigned char *>(utf8_form(v).c_str());
}

const void *arg_utf16(HostValue *pValue) {
  HostValue *v = value_from(pValue, "arg_utf16");
  if (v->value->is_null()) return nullptr;
  return utf16_form(v).c_str();
}

}  // namespace routine
}  // namespace tabulon
