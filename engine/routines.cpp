// The routine table handed to modules: one for the whole process, built once.
#include "routines.h"

#include <cstring>

#include "internal.h"

namespace tabulon {
namespace {

// Every routine promises not to throw: a module's frames sit between the
// engine and the routine, and a module need not survive an exception.
template <typename R, typename... A>
constexpr bool is_noexcept(R (*)(A...) noexcept) { return true; }
// A noexcept function pointer converts to this type too, but the overload above matches it exactly
// and wins, so false is left for routines that lack the promise.
template <typename R, typename... A>
constexpr bool is_noexcept(R (*)(A...)) { return false; }
// A parameter list ending in a C ellipsis is a different function type that the two overloads
// above cannot match.
template <typename R, typename... A>
constexpr bool is_noexcept(R (*)(A..., ...) noexcept) { return true; }
template <typename R, typename... A>
constexpr bool is_noexcept(R (*)(A..., ...)) { return false; }

// Only the pointer's type is inspected, at compile time; no routine is called.
#define TABULON_NOEXCEPT_ROUTINE(name) \
  static_assert(is_noexcept(&routine::name), "routine " #name " must be noexcept")
// Nothing ties this list to make_table(): a routine assigned there but not listed here compiles
// with its promise unchecked.
TABULON_NOEXCEPT_ROUTINE(register_function);
TABULON_NOEXCEPT_ROUTINE(mem_free);
TABULON_NOEXCEPT_ROUTINE(get_arg_cache);
TABULON_NOEXCEPT_ROUTINE(mem_resize);
TABULON_NOEXCEPT_ROUTINE(set_error_result);
TABULON_NOEXCEPT_ROUTINE(set_int_result);
TABULON_NOEXCEPT_ROUTINE(set_utf16_result);
TABULON_NOEXCEPT_ROUTINE(set_arg_cache);
TABULON_NOEXCEPT_ROUTINE(format_into);
TABULON_NOEXCEPT_ROUTINE(function_user_data);
TABULON_NOEXCEPT_ROUTINE(arg_utf8_bytes);
TABULON_NOEXCEPT_ROUTINE(arg_utf16_bytes);
TABULON_NOEXCEPT_ROUTINE(arg_utf8);
TABULON_NOEXCEPT_ROUTINE(arg_utf16);
TABULON_NOEXCEPT_ROUTINE(register_collation);
TABULON_NOEXCEPT_ROUTINE(set_nomem_result);
TABULON_NOEXCEPT_ROUTINE(context_connection);
TABULON_NOEXCEPT_ROUTINE(ascii_casecmp);
TABULON_NOEXCEPT_ROUTINE(strbuf_new);
TABULON_NOEXCEPT_ROUTINE(strbuf_finish);
// Deduces A as HostStrBuf *, const char * and picks the ellipsis overload.
TABULON_NOEXCEPT_ROUTINE(strbuf_appendf);
TABULON_NOEXCEPT_ROUTINE(strbuf_text);
#undef TABULON_NOEXCEPT_ROUTINE

// Slots are filled by name, so the order here is free; a slot without an assignment stays null
// like the reserved ones.
HostRoutines make_table() {
  HostRoutines t;
  std::memset(&t, 0, sizeof t);  // reserved slots stay null
  t.register_function = routine::register_function;
  t.mem_free = routine::mem_free;
  t.get_arg_cache = routine::get_arg_cache;
  t.mem_resize = routine::mem_resize;
  t.set_error_result = routine::set_error_result;
  t.set_int_result = routine::set_int_result;
  t.set_utf16_result = routine::set_utf16_result;
  // Takes over the object in every case: one that cannot be kept has its destructor, if given, run
  // before the routine returns.
  t.set_arg_cache = routine::set_arg_cache;
  t.format_into = routine::format_into;
  t.function_user_data = routine::function_user_data;
  t.arg_utf8_bytes = routine::arg_utf8_bytes;
  t.arg_utf16_bytes = routine::arg_utf16_bytes;
  t.arg_utf8 = routine::arg_utf8;
  t.arg_utf16 = routine::arg_utf16;
  t.register_collation = routine::register_collation;
  t.set_nomem_result = routine::set_nomem_result;
  t.context_connection = routine::context_connection;
  t.ascii_casecmp = routine::ascii_casecmp;
  t.strbuf_new = routine::strbuf_new;
  t.strbuf_finish = routine::strbuf_finish;
  t.strbuf_appendf = routine::strbuf_appendf;
  // Marks the block as handed out, so later growth keeps it and the pointer lasts until
  // strbuf_finish.
  t.strbuf_text = routine::strbuf_text;
  return t;
}

}  // namespace

const HostRoutines *host_routines() {
  // Initialised once, thread-safely, on first use.
  static const HostRoutines table = make_table();
  // The static never moves, so each call yields the same address.
  return &table;
}

}  // namespace tabulon
