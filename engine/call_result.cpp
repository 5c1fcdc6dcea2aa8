// What a call answers: the result routines of a call context, and the
// readable form of a result for test messages.
#include "call_result.h"

#include <climits>
#include <cstdio>
#include <cstring>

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

// Replacing a result drops what the previous one held.
void clear_result(HostContext &ctx) {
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

HostContext *context_from(HostContext *pCtx, const char *routine) {
  if (!pCtx) engine_abort("%s: null call context", routine);
  if (pCtx->magic == HostContext::kDead) {
    engine_abort("%s: call context %p used after its call returned", routine,
                 static_cast<void *>(pCtx));
  }
  if (pCtx->magic != HostContext::kMagic) {
    engine_abort("%s: invalid call context %p", routine, static_cast<void *>(pCtx));
  }
  return pCtx;
}

void release_pending_result(HostContext &ctx) {
  if (!ctx.pendingBuffer) return;
  void *p = ctx.pendingBuffer;
  HostDestructorFn destroy = ctx.pendingDestroy;
  ctx.pendingBuffer = nullptr;
  ctx.pendingDestroy = nullptr;
  if (ctx.conn) ++ctx.conn->stats.result_destructor_calls;
  destroy(p);
}

namespace routine {

void set_int_result(HostContext *pCtx, int iValue) {
  HostContext &ctx = *context_from(pCtx, "set_int_result");
  clear_result(ctx);
  ctx.result->kind = ResultKind::Integer;
  ctx.result->integer = iValue;
}

void set_error_result(HostContext *pCtx, const char *zText, int nBytes) {
  HostContext &ctx = *context_from(pCtx, "set_error_result");
  // Copy before clearing: the text may live in the result being replaced.
  std::string message;
  if (zText) {
    size_t n = nBytes < 0 ? std::strlen(zText) : static_cast<size_t>(nBytes);
    message.assign(zText, n);
  }
  clear_result(ctx);
  ctx.result->kind = ResultKind::Error;
  ctx.result->error = std::move(message);
}

void set_nomem_result(HostContext *pCtx) {
  HostContext &ctx = *context_from(pCtx, "set_nomem_result");
  clear_result(ctx);
  ctx.result->kind = ResultKind::NoMem;
  ctx.result->error = "out of memory";
}

void set_utf16_result(HostContext *pCtx, const void *pText, int nBytes, HostDestructorFn xDestroy) {
  HostContext &ctx = *context_from(pCtx, "set_utf16_result");
  std::u16string units;
  if (pText) {
    const auto *u = static_cast<const char16_t *>(pText);
    size_t n;
    if (nBytes < 0) {
      n = 0;
      while (u[n]) ++n;
    } else {
      n = static_cast<size_t>(nBytes) / 2;  // an odd last byte is no unit
    }
    units.assign(u, n);
  }
  clear_result(ctx);
  if (!pText) return;  // no text is SQL NULL
  ctx.result->kind = ResultKind::Text;
  ctx.result->text16 = std::move(units);
  ctx.result->text = utf16_to_utf8(ctx.result->text16);
  ctx.result->text_static = xDestroy == nullptr;
  if (xDestroy) {
    // Held until the call ends or a later result replaces it, as the buffer
    // would be while the value travels on through a statement.
    ctx.pendingBuffer = const_cast<void *>(pText);
    ctx.pendingDestroy = xDestroy;
  }
}

void *function_user_data(HostContext *pCtx) {
  HostContext &ctx = *context_from(pCtx, "function_user_data");
  return ctx.fn ? ctx.fn->userData : nullptr;
}

HostConnection *context_connection(HostContext *pCtx) {
  HostContext &ctx = *context_from(pCtx, "context_connection");
  return ctx.conn ? &ctx.conn->handle : nullptr;
}

}  // namespace routine
}  // namespace tabulon
