// The shape of the shell's own scalar functions (length, substr, normalize,
// ...): plain functions over argument views. The SQL layer registers them on
// the connection, so they are looked up by name and argument count like the
// module's functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/value.h"
#include "sql/collation/collation_info.h"
#include "sql/common/slot.h"

namespace tabulon::sql {

// One argument of one call; it stays valid for that call only.
struct BuiltinArg {
  ValueType type = ValueType::Null;
  int64_t integer = 0;               // Integer
  std::string_view text;             // Text: UTF-8 bytes as they are (may be ill-formed); Real: its printed form
  const CollationInfo *collation = nullptr;  // COLLATE on this argument, null when none
  double real = 0;                   // Real
};

// State a built-in keeps at one call site across rows (a compiled
// transliterator, a string searcher); destroyed with the statement.
struct BuiltinState {
  virtual ~BuiltinState() = default;
};

// What a call answers. A text either views an argument (answered unchanged,
// no copy) or lives in buffer, which stays with the call site between rows so
// that its capacity is reused.
struct BuiltinResult {
  ValueType type = ValueType::Null;
  int64_t integer = 0;
  double real = 0;
  std::string_view text;
  std::string buffer;
  std::string error;     // non-empty: the call failed with this message
  bool nomem = false;    // the call ran out of memory

  void set_null() { type = ValueType::Null; }
  void set_integer(int64_t v) { type = ValueType::Integer; integer = v; }
  void set_real(double v) { type = ValueType::Real; real = v; }  // finite, or the call fails
  // text must outlive the call: an argument's text or buffer.
  void set_text(std::string_view t) { type = ValueType::Text; text = t; }
  // Fill buffer, then call this.
  void set_text_from_buffer() { set_text(buffer); }
  void set_error(std::string message) { error = std::move(message); }
};

struct BuiltinCall {
  std::unique_ptr<BuiltinState> &state;  // this call site's state, empty at first
  const BuiltinArg *args;
  int nArgs;
  BuiltinResult &result;  // reset to NULL before the call, buffer kept
};

using BuiltinFn = void (*)(BuiltinCall &call);

// Given the call's constant arguments (null where an argument is not a
// constant), whether calls on several threads at once would queue on a lock
// on every row.
using BuiltinSerializesFn = bool (*)(const Slot *const *constants, int nArgs);

struct BuiltinDef {
  const char *name;
  int minArgs;
  int maxArgs;
  BuiltinFn fn;
  bool deterministic;  // same arguments, same answer, no effect on the connection
  BuiltinSerializesFn serializes = nullptr;  // null: never
};

}  // namespace tabulon::sql
