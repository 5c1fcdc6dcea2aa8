// SQL values as the engine hands them to functions: NULL, integers and texts.
// A text keeps the form it was made in (raw UTF-8 bytes, which may be
// ill-formed and may hold NUL bytes, or native UTF-16 units); the other form is
// derived on demand.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tabulon {

enum class ValueType { Null, Integer, Text };

class Value {
 public:
  Value() = default;  // NULL
  static Value null() { return Value(); }
  static Value integer(int64_t v);
  static Value text(std::string_view utf8Bytes);
  static Value text16(std::u16string_view units);

  ValueType type() const { return type_; }
  bool is_null() const { return type_ == ValueType::Null; }
  int64_t as_integer() const { return integer_; }
  // The text as UTF-8 bytes: raw bytes for a UTF-8 text, converted (U+FFFD
  // for lone surrogates) for a UTF-16 one, decimal digits for an integer,
  // empty for NULL.
  std::string utf8() const;
  // The text as native UTF-16: ill-formed UTF-8 converts with U+FFFD.
  std::u16string utf16() const;
  // The text's own form without a copy: non-null only for a text made in
  // that form.
  const std::string *native_utf8() const {
    return type_ == ValueType::Text && !isUtf16_ ? &bytes_ : nullptr;
  }
  const std::u16string *native_utf16() const {
    return type_ == ValueType::Text && isUtf16_ ? &units_ : nullptr;
  }

  // Same type and same content in the form each was made in; a UTF-8 and a
  // UTF-16 text are equal when their UTF-16 forms are. Inline for two texts
  // of one form, since the argument cache asks it of every row.
  bool operator==(const Value &o) const {
    if (type_ == ValueType::Text && o.type_ == ValueType::Text && isUtf16_ == o.isUtf16_) {
      return isUtf16_ ? units_.size() == o.units_.size() &&
                            std::memcmp(units_.data(), o.units_.data(), units_.size() * 2) == 0
                      : bytes_.size() == o.bytes_.size() &&
                            std::memcmp(bytes_.data(), o.bytes_.data(), bytes_.size()) == 0;
    }
    return equal_slow(o);
  }
  bool operator!=(const Value &o) const { return !(*this == o); }

 private:
  bool equal_slow(const Value &o) const;

  ValueType type_ = ValueType::Null;
  int64_t integer_ = 0;
  bool isUtf16_ = false;
  std::string bytes_;
  std::u16string units_;
};

// UTF conversions through ICU, replacing what is ill-formed with U+FFFD.
std::u16string utf8_to_utf16(std::string_view bytes);
std::string utf16_to_utf8(std::u16string_view units);

// The same conversions in one pass into a caller's buffer, which must hold
// the most the input can need: bytes.size() units, or units.size() * 3 bytes.
// Return the length written; no terminator is added.
size_t utf8_to_utf16_into(std::string_view bytes, char16_t *out);
size_t utf16_to_utf8_into(std::u16string_view units, char *out);

}  // namespace tabulon
