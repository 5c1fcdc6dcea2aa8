// What a call answers: the result routines of a call context, and the
// readable form of a result for test messages.
#include "call_result.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "internal.h"

namespace tabulon {
namespace {

// Control bytes escaped as \xNN, everything else as is, so that well-formed
// UTF-8 and patterns full of backslashes read naturally.
void append_quoted(std::string &out, const std::string &s) {
  out += '\'';
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\'';
}

// Replacing a result drops what the previous one held. Clearing keeps the
// strings' capacity, so nothing here allocates or throws.
void clear_result(HostContext &ctx) noexcept {
  // The call began with its result cleared; the first answer has nothing to
  // drop.
  if (!ctx.resultSet) {
    ctx.resultSet = true;
    return;
  }
  release_pending_result(ctx);
  CallResult &r = *ctx.result;
  r.kind = ResultKind::Null;
  r.integer = 0;
  r.text16.clear();
  r.text.clear();
  r.text_static = false;
  r.error.clear();
}

}  // namespace

std::string describe(const CallResult &r) {
  std::string out;
  switch (r.kind) {
    case ResultKind::Null:
      return "Null";
    case ResultKind::Integer:
      return "Integer " + std::to_string(r.integer);
    case ResultKind::Text:
      out = "Text ";
      append_quoted(out, r.text);
      if (r.text_static) out += " (static)";
      return out;
    case ResultKind::Error:
      out = "Error ";
      append_quoted(out, r.error);
      return out;
    case ResultKind::NoMem:
      return "NoMem";
  }
  return "?";
}

void bad_context(HostContext *pCtx, const char *routine) {
  if (!pCtx) engine_abort("%s: null call context", routine);
  if (pCtx->magic == HostContext::kDead) {
    engine_abort("%s: call context %p used after its call returned", routine,
                 static_cast<void *>(pCtx));
  }
  engine_abort("%s: invalid call context %p", routine, static_cast<void *>(pCtx));
}

// Out of memory drops a host-owned buffer at once: nothing holds it any more.
void destroy_result_buffer(HostContext &ctx, void *p, HostDestructorFn destroy) noexcept {
  if (ctx.conn) ++ctx.conn->stats.result_destructor_calls;
  call_destructor(destroy, p);
}

void release_pending_result(HostContext &ctx) noexcept {
  if (!ctx.pendingBuffer) return;
  void *p = ctx.pendingBuffer;
  HostDestructorFn destroy = ctx.pendingDestroy;
  ctx.pendingBuffer = nullptr;
  ctx.pendingDestroy = nullptr;
  destroy_result_buffer(ctx, p, destroy);
}

void set_out_of_memory(CallResult &r) noexcept {
  r.kind = ResultKind::NoMem;
  r.integer = 0;
  r.text16.clear();
  r.text.clear();
  r.text_static = false;
  r.error = "out of memory";  // short enough for the string's own storage
}

namespace routine {

void set_int_result(HostContext *pCtx, int iValue) noexcept {
  HostContext &ctx = *context_from(pCtx, "set_int_result");
  clear_result(ctx);
  ctx.result->kind = ResultKind::Integer;
  ctx.result->integer = iValue;
}

void set_error_result(HostContext *pCtx, const char *zText, int nBytes) noexcept {
  HostContext &ctx = *context_from(pCtx, "set_error_result");
  // Copy before clearing: the text may live in the result being replaced.
  std::string message;
  try {
    if (zText) {
      message.assign(zText, nBytes < 0 ? std::strlen(zText) : static_cast<size_t>(nBytes));
    }
  } catch (const std::bad_alloc &) {
    clear_result(ctx);
    set_out_of_memory(*ctx.result);
    return;
  }
  clear_result(ctx);
  ctx.result->kind = ResultKind::Error;
  ctx.result->error = std::move(message);
}

void set_nomem_result(HostContext *pCtx) noexcept {
  HostContext &ctx = *context_from(pCtx, "set_nomem_result");
  clear_result(ctx);
  set_out_of_memory(*ctx.result);
}

void set_utf16_result(HostContext *pCtx, const void *pText, int nBytes,
                      HostDestructorFn xDestroy) noexcept {
  HostContext &ctx = *context_from(pCtx, "set_utf16_result");
  if (pText && pText == ctx.pendingBuffer) {
    // The pending buffer handed over again: still one buffer to destroy once,
    // so it is taken off the result it replaces, not destroyed with it.
    ctx.pendingBuffer = nullptr;
    ctx.pendingDestroy = nullptr;
  } else if (pText && xDestroy && ctx.conn) {
    ++ctx.conn->stats.result_buffers_handed;
  }
  if (!pText) {  // no text is SQL NULL
    clear_result(ctx);
    return;
  }
  const auto *u = static_cast<const char16_t *>(pText);
  size_t n;
  if (nBytes < 0) {
    n = 0;
    while (u[n]) ++n;
  } else {
    n = static_cast<size_t>(nBytes) / 2;  // an odd last byte is no unit
  }
  // Copied before the result is cleared (the text may lie in the buffer of
  // a result it replaces), into the result's own strings moved out, so that
  // their capacity from an earlier call (a row loop's result is the same
  // object row after row) is used again.
  CallResult &r = *ctx.result;
  std::u16string units = std::move(r.text16);
  std::string utf8 = std::move(r.text);
  try {
    units.assign(u, n);
    if (n > SIZE_MAX / 3) throw std::bad_alloc();
    // Room for ASCII first, the common case; three bytes a unit past it.
    utf8.resize(n);
    const size_t ascii = n ? narrow_ascii_prefix(units, &utf8[0]) : 0;
    if (ascii < n) {
      utf8.resize(ascii + (n - ascii) * 3);
      utf8.resize(ascii + utf16_to_utf8_into(std::u16string_view(units).substr(ascii), &utf8[ascii]));
    }
  } catch (const std::bad_alloc &) {
    clear_result(ctx);
    set_out_of_memory(*ctx.result);
    // The host owns the buffer from the hand-over, so it goes now.
    if (xDestroy) destroy_result_buffer(ctx, const_cast<void *>(pText), xDestroy);
    return;
  }
  clear_result(ctx);
  r.kind = ResultKind::Text;
  r.text16 = std::move(units);
  r.text = std::move(utf8);
  r.text_static = xDestroy == nullptr;
  if (xDestroy) {
    // Held until the call ends or a later result replaces it, as the buffer
    // would be while the value travels on through a statement.
    ctx.pendingBuffer = const_cast<void *>(pText);
    ctx.pendingDestroy = xDestroy;
  }
}

void *function_user_data(HostContext *pCtx) noexcept {
  HostContext &ctx = *context_from(pCtx, "function_user_data");
  return ctx.fn ? ctx.fn->userData : nullptr;
}

HostConnection *context_connection(HostContext *pCtx) noexcept {
  HostContext &ctx = *context_from(pCtx, "context_connection");
  return ctx.conn ? &ctx.conn->handle : nullptr;
}

}  // namespace routine
}  // namespace tabulon
