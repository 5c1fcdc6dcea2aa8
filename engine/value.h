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
  // A UTF-8 text that views bytes the caller keeps alive and unchanged while
  // the value is in use: a row's text reaches a function without a copy.
  // terminated: a NUL byte follows the bytes, so they can be handed out as
  // they are; otherwise the host copies them when a function asks.
  static Value text_view(std::string_view utf8Bytes, bool terminated);
  // The same in place, keeping this value's storage for later use: what a
  // row loop does to an argument once per row.
  void set_text_view(std::string_view utf8Bytes, bool terminated) {
    type_ = ValueType::Text;
    isUtf16_ = false;
    view_ = utf8Bytes.data() ? utf8Bytes.data() : "";
    viewSize_ = utf8Bytes.size();
    viewTerminated_ = terminated || !utf8Bytes.data();
  }
  void set_integer(int64_t v) {
    type_ = ValueType::Integer;
    integer_ = v;
    view_ = nullptr;
  }
  void set_null() {
    type_ = ValueType::Null;
    view_ = nullptr;
  }

  ValueType type() const { return type_; }
  bool is_null() const { return type_ == ValueType::Null; }
  int64_t as_integer() const { return integer_; }
  // The text as UTF-8 bytes: raw bytes for a UTF-8 text, converted (U+FFFD
  // for lone surrogates) for a UTF-16 one, decimal digits for an integer,
  // empty for NULL.
  std::string utf8() const;
  // The text as native UTF-16: ill-formed UTF-8 converts with U+FFFD.
  std::u16string utf16() const;
  // The text's own form without a copy: true (and *out set) only for a text
  // made in that form.
  bool native_utf8(std::string_view *out) const {
    if (type_ != ValueType::Text || isUtf16_) return false;
    *out = bytes();
    return true;
  }
  // A NUL byte follows the UTF-8 bytes of a text made in that form.
  bool utf8_terminated() const { return !view_ || viewTerminated_; }
  bool is_view() const { return view_ != nullptr; }
  // A copy that owns its bytes, for keeping past the viewed bytes' life.
  Value owned() const;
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
                      : bytes() == o.bytes();
    }
    return equal_slow(o);
  }
  bool operator!=(const Value &o) const { return !(*this == o); }

 private:
  bool equal_slow(const Value &o) const;
  std::string_view bytes() const {
    return view_ ? std::string_view(view_, viewSize_) : std::string_view(bytes_);
  }

  // What a row loop sets and a call reads comes first, in one cache line.
  ValueType type_ = ValueType::Null;
  bool isUtf16_ = false;
  bool viewTerminated_ = false;
  const char *view_ = nullptr;  // text_view: the caller's bytes
  size_t viewSize_ = 0;
  int64_t integer_ = 0;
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
// The ASCII units at the front of units narrowed into out (room for as many
// bytes as units); returns how many there were.
size_t narrow_ascii_prefix(std::u16string_view units, char *out);

}  // namespace tabulon
