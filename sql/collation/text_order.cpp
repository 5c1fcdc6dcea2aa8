/*
 * Binds a COLLATE name to byte order or to a connection's collation, and compares texts and slots
 * under it. bind makes the choice, and a null conn_ then stands for byte order. Comparisons use
 * the callback that resolve last fetched and do not look for registry changes, so callers refresh
 * first. The conversion buffers belong to the object, so two threads must not compare through one
 * TextOrder at once.
 */
#include "sql/collation/text_order.h"

#include <climits>

#include "sql/collation/value_order.h"
#include "sql/common/ascii.h"

namespace tabulon::sql {
namespace {

bool is_binary(const std::string &name) { return ascii_iequal(name, "binary"); }

// Into a buffer kept for the next call: grows, never shrinks.
std::u16string_view to_utf16(std::string_view bytes, std::u16string &buffer) {
  // One unit per byte is enough: a three-byte character becomes one unit, a four-byte one two.
  if (buffer.size() < bytes.size()) buffer.resize(bytes.size());
  return std::u16string_view(buffer.data(), utf8_to_utf16_into(bytes, buffer.data()));
}

}  // namespace

bool TextOrder::bind(Connection &conn, const std::string &name, std::string *error) {
  name_ = name;
  if (!conn.has_collation(name) && is_binary(name)) {
    conn_ = nullptr;
    return true;
  }
  conn_ = &conn;
  return resolve(error);
}

bool TextOrder::resolve(std::string *error) {
  generation_ = conn_->collation_generation();
  if (!conn_->collation_ref(name_, &ref_)) {
    *error = "no such collation sequence: " + name_;
    return false;
  }
  return true;
}

int TextOrder::compare_utf8(std::string_view a, std::string_view b) {
  if (!conn_) return compare_bytes(a, b);
  // The callback takes byte counts as int, and n bytes of UTF-8 may become 2n of UTF-16: INT_MAX /
  // 2 doubled is 2147483646, which still fits.
  if (a.size() > INT_MAX / 2 || b.size() > INT_MAX / 2) return compare_bytes(a, b);
  if (!ref_.utf16) return compare_prepared(a.data(), a.size(), b.data(), b.size());
  const std::u16string_view l = to_utf16(a, left_);
  // Needs a buffer of its own, as the one call below reads both views.
  const std::u16string_view r = to_utf16(b, right_);
  return compare_prepared(l.data(), l.size() * 2, r.data(), r.size() * 2);
}

int compare_slots(const Slot &a, const Slot &b, TextOrder &order) {
  // Comes before the type check, so that an integer and a real go to compare_numbers and not to
  // the ranks of their types.
  if (is_number(a.type) && is_number(b.type)) return compare_numbers(a, b);
  if (a.type != b.type) return compare_ranks(a.type, b.type);
  switch (a.type) {
    case ValueType::Null: return 0;
    case ValueType::Integer:
    case ValueType::Real: break;  // numbers, compared above
    case ValueType::Text: return order.compare_utf8(a.text, b.text);
  }
  return 0;
}

}  // namespace tabulon::sql
