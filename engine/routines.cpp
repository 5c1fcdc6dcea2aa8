// The routine table handed to modules: one for the whole process, built once.
#include "routines.h"

#include <cstring>

#include "internal.h"

namespace tabulon {
namespace {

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
  t.strbuf_text = routine::strbuf_text;
  return t;
}

}  // namespace

const HostRoutines *host_routines() {
  // Initialised once, thread-safely, on first use.
  static const HostRoutines table = make_table();
  return &table;
}

}  // namespace tabulon
