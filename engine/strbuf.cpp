// The string builder. The builder itself is allocated outside the host heap so
// that creating one never fails, even under an injected heap fault; only the
// finished text comes from the host heap, since the caller frees it there.
#include <climits>
#include <cstdarg>
#include <cstring>

#include "heap.h"
#include "internal.h"

namespace tabulon {
namespace {

HostStrBuf *strbuf_from(HostStrBuf *p, const char *routine) {
  if (!p || p->magic != HostStrBuf::kMagic) {
    engine_abort("%s: invalid string builder %p", routine, static_cast<void *>(p));
  }
  return p;
}

void reserve(HostStrBuf &b, size_t need) {
  if (need <= b.cap) return;
  size_t cap = b.cap < 64 ? 64 : b.cap;
  while (cap < need) cap *= 2;
  std::unique_ptr<char[]> grown(new char[cap]);
  if (b.buf) std::memcpy(grown.get(), b.buf.get(), b.len + 1);
  // A buffer strbuf_text handed out must outlive the growth.
  if (b.exposed && b.buf) b.retired.push_back(std::move(b.buf));
  b.exposed = false;
  b.buf = std::move(grown);
  b.cap = cap;
}

}  // namespace

namespace routine {

HostStrBuf *strbuf_new(HostConnection *pConn) {
  auto *b = new HostStrBuf;
  if (pConn) b->conn = connection_from(pConn, "strbuf_new");
  reserve(*b, 1);
  b->buf[0] = '\0';
  return b;
}

void strbuf_appendf(HostStrBuf *pBuf, const char *zFormat, ...) {
  HostStrBuf *b = strbuf_from(pBuf, "strbuf_appendf");
  std::string piece;
  va_list ap;
  va_start(ap, zFormat);
  format_append(piece, zFormat, ap);
  va_end(ap);
  if (piece.empty()) return;
  reserve(*b, b->len + piece.size() + 1);
  std::memcpy(b->buf.get() + b->len, piece.data(), piece.size());
  b->len += piece.size();
  b->buf[b->len] = '\0';
}

char *strbuf_text(HostStrBuf *pBuf) {
  HostStrBuf *b = strbuf_from(pBuf, "strbuf_text");
  b->exposed = true;
  return b->buf.get();
}

char *strbuf_finish(HostStrBuf *pBuf) {
  if (!pBuf) return nullptr;
  HostStrBuf *b = strbuf_from(pBuf, "strbuf_finish");
  char *out = nullptr;
  if (b->len < static_cast<size_t>(INT_MAX)) {
    out = static_cast<char *>(heap_resize(nullptr, static_cast<int>(b->len + 1)));
    if (out) std::memcpy(out, b->buf.get(), b->len + 1);
  }
  b->magic = 0;
  delete b;
  return out;
}

}  // namespace routine
}  // namespace tabulon
