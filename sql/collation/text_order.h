// How the texts of one comparison, sort key or grouping key are ordered: by
// their bytes, or through a collation registered on the connection, whose
// compare callback is called on the texts where they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/connection.h"
#include "sql/common/slot.h"

namespace tabulon::sql {

class TextOrder {
 public:
  TextOrder() = default;  // byte order

  // Resolves COLLATE name: BINARY is the byte order unless the connection
  // registered a collation of that name. False with *error when there is no
  // such collation.
  bool bind(Connection &conn, const std::string &name, std::string *error);

  bool is_bytes() const { return conn_ == nullptr; }
  bool wants_utf16() const { return ref_.utf16; }
  const std::string &name() const { return name_; }

  // Follows a registry change (a collation loaded again under its name);
  // false with *error when the collation is gone.
  bool refresh(std::string *error) {
    if (!conn_ || conn_->collation_generation() == generation_) return true;
    return resolve(error);
  }

  // Two UTF-8 texts; a UTF-16 collation gets them converted into buffers
  // that are kept from call to call.
  int compare_utf8(std::string_view a, std::string_view b);
  // Texts already in the collation's form: UTF-16 units when wants_utf16(),
  // else UTF-8 bytes.
  int compare_prepared(const void *a, size_t aBytes, const void *b, size_t bBytes) const {
    static const char16_t kEmpty[1] = {0};
    return ref_.compare(ref_.arg, static_cast<int>(aBytes), a ? a : kEmpty,
                        static_cast<int>(bBytes), b ? b : kEmpty);
  }

 private:
  bool resolve(std::string *error);

  Connection *conn_ = nullptr;
  std::string name_;
  Connection::CollationRef ref_;
  uint64_t generation_ = 0;
  std::u16string left_, right_;
};

// The order of two values: NULL before integers before texts; integers by
// value; texts by order.
int compare_slots(const Slot &a, const Slot &b, TextOrder &order);

inline int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace tabulon::sql
