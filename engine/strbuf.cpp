// The string builder. Its text grows in host-heap blocks, so an append that
// finds no memory fails like any other host-heap request: the builder keeps
// what it has, and the call it serves answers out of memory. Creating one
// never fails: without memory for a builder, a shared builder that holds no
// text and takes no appends stands in.
#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>

#include "heap.h"
#include "internal.h"

namespace tabulon {
namespace {

// Ahead of the text in every block: the block it outgrew, when the text was
// handed out before, or null.
constexpr size_t kLinkBytes = 16;

char *&link_of(char *block) { return *reinterpret_cast<char **>(block); }
char *text_of(char *block) { return block + kLinkBytes; }

HostStrBuf g_outOfMemory;  // the stand-in, never written: told apart by its address
char g_emptyText[1] = {'\0'};

HostStrBuf *strbuf_from(HostStrBuf *p, const char *routine) {
  if (!p || p->magic != HostStrBuf::kMagic) {
    engine_abort("%s: invalid string builder %p", routine, static_cast<void *>(p));
  }
  return p;
}

// The call this builder serves answers out of memory.
void mark_failed(HostStrBuf &b) {
  b.failed = true;
  if (b.conn && b.conn->activeCall) b.conn->activeCall->outOfMemory = true;
}

// Room for need text bytes (the terminator's included); false when the heap
// refused, with the builder as it was.
bool reserve(HostStrBuf &b, size_t need) {
  if (need <= b.cap) return true;
  size_t cap = b.cap < 64 ? 64 : b.cap;
  while (cap < need) cap *= 2;
  if (cap + kLinkBytes > static_cast<size_t>(INT_MAX)) return false;
  const int bytes = static_cast<int>(cap + kLinkBytes);
  char *grown;
  if (b.block && !b.exposed) {
    grown = static_cast<char *>(heap_resize(b.block, bytes));
    if (!grown) return false;
  } else {
    // A text handed out must outlive the growth: the old block is kept,
    // linked from the new one.
    grown = static_cast<char *>(heap_resize(nullptr, bytes));
    if (!grown) return false;
    link_of(grown) = b.block;
    if (b.block) std::memcpy(text_of(grown), text_of(b.block), b.len + 1);
  }
  b.block = grown;
  b.cap = cap;
  b.exposed = false;
  return true;
}

// The formatter's sink for one append.
class BuilderSink final : public FormatSink {
 public:
  explicit BuilderSink(HostStrBuf &b) : b_(b) {}
  void append(const char *s, size_t n) noexcept override {
    if (b_.failed || n == 0) return;
    if (n >= SIZE_MAX / 4 - b_.len || !reserve(b_, b_.len + n + 1)) {
      mark_failed(b_);
      return;
    }
    std::memcpy(text_of(b_.block) + b_.len, s, n);
    b_.len += n;
    text_of(b_.block)[b_.len] = '\0';
  }

 private:
  HostStrBuf &b_;
};

void release_blocks(char *block) {
  while (block) {
    char *older = link_of(block);
    heap_free(block);
    block = older;
  }
}

}  // namespace

namespace routine {

HostStrBuf *strbuf_new(HostConnection *pConn) noexcept {
  ConnectionState *conn = pConn ? connection_from(pConn, "strbuf_new") : nullptr;
  auto *b = new (std::nothrow) HostStrBuf;
  if (b) {
    b->conn = conn;
    if (reserve(*b, 1)) {
      text_of(b->block)[0] = '\0';
      return b;
    }
    delete b;
  }
  if (conn && conn->activeCall) conn->activeCall->outOfMemory = true;
  return &g_outOfMemory;
}

void strbuf_appendf(HostStrBuf *pBuf, const char *zFormat, ...) noexcept {
  HostStrBuf *b = strbuf_from(pBuf, "strbuf_appendf");
  if (b == &g_outOfMemory || b->failed) return;
  BuilderSink out(*b);
  va_list ap;
  va_start(ap, zFormat);
  format_to(out, zFormat, ap);
  va_end(ap);
}

char *strbuf_text(HostStrBuf *pBuf) noexcept {
  HostStrBuf *b = strbuf_from(pBuf, "strbuf_text");
  if (!b->block) return g_emptyText;
  b->exposed = true;
  return text_of(b->block);
}

char *strbuf_finish(HostStrBuf *pBuf) noexcept {
  if (!pBuf) return nullptr;
  HostStrBuf *b = strbuf_from(pBuf, "strbuf_finish");
  if (b == &g_outOfMemory) return nullptr;
  char *out = nullptr;
  if (!b->failed) {
    out = static_cast<char *>(heap_resize(nullptr, static_cast<int>(b->len + 1)));
    if (out) {
      std::memcpy(out, text_of(b->block), b->len + 1);
    } else {
      mark_failed(*b);
    }
  }
  release_blocks(b->block);
  b->magic = 0;
  delete b;
  return out;
}

}  // namespace routine
}  // namespace tabulon
