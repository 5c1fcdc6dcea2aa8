// Internal structures of the engine, shared by its source files only.
//
// The opaque handles of the routine table are defined here as plain structs
// that carry a magic word, so that a module handing back a foreign or stale
// pointer is caught at once instead of corrupting engine state.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "call_result.h"
#include "connection.h"
#include "host/tabulon3_host.h"
#include "loader.h"
#include "sanitizer.h"
#include "value.h"

namespace tabulon {
struct ConnectionState;
struct CallSite;
struct FunctionDef;

// An argument's form that its value was not made in, converted for one call:
// NUL-terminated in a block sized for the most the conversion can need, so
// that one pass converts it. Under AddressSanitizer the unused tail is
// poisoned, so a read past the terminator is caught as on an exact block.
template <typename Unit>
class ConvertedText {
 public:
  // Texts up to this many units are converted into the pool (see
  // keep_pool), whose capacity stays from call to call; longer ones get a
  // block of their own, so that one long text does not pin its size for the
  // statement.
  static constexpr size_t kPooledUnits = size_t{1} << 16;

  ConvertedText() = default;
  ConvertedText(const ConvertedText &) = delete;
  ConvertedText &operator=(const ConvertedText &) = delete;
  ~ConvertedText() {
    release();
    delete[] pool_;
  }

  // Drops this call's conversion: a block of its own is freed, the pool
  // kept. Size and capacity are set again by the next conversion.
  void release() noexcept {
    if (!data_) return;
    if (!pooled_) {
      asan_unpoison(data_, cap_ * sizeof(Unit));
      delete[] data_;
    }
    data_ = nullptr;
    pooled_ = false;
  }

  // Keeps a block of its own for conversions from call to call, as a call
  // site's handles do. Not under AddressSanitizer, where the exact block
  // catches an over-read.
  void keep_pool() noexcept { pooling_ = !kAsan; }

  bool ready() const { return data_ != nullptr; }
  // Room for maxUnits and the terminator, once per call; null when there is
  // no memory for it.
  Unit *reserve(size_t maxUnits) noexcept {
    if (maxUnits >= SIZE_MAX / sizeof(Unit) - 1) return nullptr;
    const size_t need = maxUnits + 1;
    if (pooling_ && need <= kPooledUnits) {
      if (need > poolCap_) grow_pool(need);
      if (need <= poolCap_) {
        data_ = pool_;
        cap_ = need;
        pooled_ = true;
        return data_;
      }
      // No memory to grow it: a block of its own instead.
    }
    data_ = new (std::nothrow) Unit[need];
    cap_ = data_ ? need : 0;
    return data_;
  }
  void finish(size_t size) noexcept {
    size_ = size;
    data_[size] = Unit(0);
    if (!pooled_) asan_poison(data_ + size + 1, (cap_ - size - 1) * sizeof(Unit));
  }
  const Unit *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void grow_pool(size_t need) noexcept {
    // Room for any ordinary line at first, doubled from there.
    size_t cap = poolCap_ ? poolCap_ : 1024;
    while (cap < need) cap *= 2;  // kPooledUnits is a power of two: no overshoot
    Unit *grown = new (std::nothrow) Unit[cap];
    if (!grown) return;
    delete[] pool_;
    pool_ = grown;
    poolCap_ = cap;
  }

  Unit *data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  bool pooled_ = false;   // data_ is pool_
  bool pooling_ = false;  // see keep_pool
  Unit *pool_ = nullptr;
  size_t poolCap_ = 0;
};

// A reusable block that the texts handed to a compare callback are converted
// or copied into, grown when a longer pair comes and otherwise kept, so that
// comparing makes no allocation of its own.
class CompareScratch {
 public:
  CompareScratch() = default;
  CompareScratch(const CompareScratch &) = delete;
  CompareScratch &operator=(const CompareScratch &) = delete;
  ~CompareScratch() {
    asan_unpoison(block_, cap_);
    delete[] block_;
  }
  // At least bytes of room, the earlier content dropped; null when it cannot
  // grow. Under AddressSanitizer the rest of the block is poisoned until the
  // next call, so that it reads as past the end.
  char *room(size_t bytes) noexcept {
    asan_unpoison(block_, cap_);
    if (bytes > cap_) {
      const size_t cap = bytes < 256 ? 256 : bytes + bytes / 2;
      char *grown = new (std::nothrow) char[cap];
      if (!grown) return nullptr;
      delete[] block_;
      block_ = grown;
      cap_ = cap;
    }
    asan_poison(block_ + bytes, cap_ - bytes);
    return block_;
  }

 private:
  char *block_ = nullptr;
  size_t cap_ = 0;
};
}  // namespace tabulon

// ---- The opaque handles -----------------------------------------------------

struct HostConnection {
  static constexpr uint32_t kMagic = 0x434f4e4eu;  // "CONN"
  uint32_t magic = kMagic;
  tabulon::ConnectionState *state = nullptr;
};

// One argument of one call. A text's own form is handed out in place; the
// other form is converted on first request and kept until the call returns,
// so pointers handed out for one form stay valid when the other is asked for.
struct HostValue {
  static constexpr uint32_t kMagic = 0x56414c55u;  // "VALU"
  uint32_t magic = kMagic;
  const tabulon::Value *value = nullptr;
  // The call the value belongs to, told when a conversion finds no memory.
  HostContext *ctx = nullptr;
  tabulon::ConvertedText<char> utf8;
  tabulon::ConvertedText<char16_t> utf16;
};

// One call of a scalar function.
struct HostContext {
  static constexpr uint32_t kMagic = 0x43545854u;  // "CTXT"
  static constexpr uint32_t kDead = 0x44454144u;   // "DEAD"
  uint32_t magic = kMagic;
  tabulon::ConnectionState *conn = nullptr;
  const tabulon::FunctionDef *fn = nullptr;
  tabulon::CallSite *site = nullptr;
  const tabulon::Value *args = nullptr;  // nArgs of them
  size_t nArgs = 0;
  // Where the call's answer goes: the caller's own result, so that nothing is
  // moved when the call returns.
  tabulon::CallResult *result = nullptr;
  // A UTF-16 result buffer the host owns until the call ends or a later result
  // replaces it.
  void *pendingBuffer = nullptr;
  HostDestructorFn pendingDestroy = nullptr;
  // Set when a routine serving the call ran out of memory in a way the module
  // cannot see (an argument that could not be converted, a string builder that
  // could not grow): the call then answers out of memory, whatever it set.
  bool outOfMemory = false;
  // A result routine has run in this call: a later one replaces its answer.
  bool resultSet = false;
};

// A string builder. Its text lives in host-heap blocks, each headed by a link
// to the block it outgrew: a text strbuf_text handed out stays valid until
// finish even when later appends move the text on.
struct HostStrBuf {
  static constexpr uint32_t kMagic = 0x53545242u;  // "STRB"
  uint32_t magic = kMagic;
  tabulon::ConnectionState *conn = nullptr;
  char *block = nullptr;  // the current block: link, then the text
  size_t len = 0;         // text bytes, without the terminator
  size_t cap = 0;         // text bytes the block holds, the terminator's too
  bool exposed = false;   // strbuf_text handed the current block out
  bool failed = false;    // an append found no memory; the text is cut short
};

namespace tabulon {

// ---- Connections and their registries ----------------------------------------

struct FunctionDef {
  std::string name;  // as registered
  std::string key;   // ASCII-lowered name
  int nArg = 0;
  int rep = 0;       // flags & ENC_ANY
  int flags = 0;
  void *userData = nullptr;
  HostScalarFn xFunc = nullptr;
  const void *native = nullptr;  // a native function's definition, with no xFunc
};

struct CollationDef {
  std::string name;
  int rep = 0;
  void *arg = nullptr;
  HostCompareFn compare = nullptr;
  HostDestructorFn destroy = nullptr;
};

struct CacheEntry {
  bool used = false;
  void *object = nullptr;
  HostDestructorFn destroy = nullptr;
  Value snapshot;  // the argument's value when the object was attached
};

// The handles a call site hands the module: made with the site and reset for
// each call, so that a row costs a few stores rather than building them.
struct CallFrame {
  static constexpr size_t kInlineArgs = 4;
  // A call of the site is running: a nested one builds handles of its own.
  bool busy = false;
  HostContext ctx;
  HostValue *values = nullptr;  // one per argument: inline, or heap
  HostValue **argv = nullptr;   // the values, then a null
  HostValue inlineValues[kInlineArgs];
  HostValue *inlineArgv[kInlineArgs + 1];
  std::unique_ptr<HostValue[]> heapValues;
  std::unique_ptr<HostValue *[]> heapArgv;
};

// What a call reads of its site comes first, so that a row's call touches
// few cache lines of it; the rest is read when a cache or a message needs it.
struct CallSite {
  ConnectionState *conn = nullptr;  // null once the statement is finalised
  HostScalarFn xFunc = nullptr;     // the function's, or null for a native one
  int flags = 0;                    // the function's
  int nArg = 0;
  bool topLevel = true;  // the statement's, see Statement::set_top_level
  // Bit i: argument i (< 64) has a cached object that must be checked
  // against the argument's value on each call (it is not a constant).
  uint64_t watched = 0;
  std::vector<CacheEntry> cache;  // by argument index
  CallFrame frame;

  std::shared_ptr<const FunctionDef> fn;
  // Per argument: nonzero when the caller promised the same value on every
  // call, so that its cached object needs no check against it.
  std::vector<char> constant;

  // Whether argument i's cached object is checked on each call, after its
  // entry or constant flag changed.
  void update_watch(size_t i) {
    if (i >= 64) return;
    const uint64_t bit = uint64_t{1} << i;
    if (cache[i].used && !constant[i]) {
      watched |= bit;
    } else {
      watched &= ~bit;
    }
  }
};

struct ConnectionState {
  HostConnection handle;
  bool closed = false;
  TextRep preferred = TextRep::Utf8;

  // Lowered name -> registrations of that name.
  std::unordered_map<std::string, std::vector<std::shared_ptr<const FunctionDef>>> functions;
  std::vector<RegistrationAttempt> log;
  std::vector<std::unique_ptr<CollationDef>> collations;  // in registration order
  std::vector<LoadedModule> modules;
  std::unordered_set<Statement::Impl *> statements;  // open ones
  // The call running on this connection, if any, for the routines that reach
  // it only through the connection.
  HostContext *activeCall = nullptr;
  CompareScratch compareScratch;

  HostStats stats;
  uint64_t collationGeneration = 0;  // counts changes to the collation registry

  // Fault knobs: counters of calls until the refusal, 0 when disarmed.
  int refuseFunctionIn = 0;
  int refuseFunctionCode = 0;
  int refuseCollationIn = 0;
  int refuseCollationCode = 0;
  bool cacheDropsAtOnce = false;

  ConnectionState() { handle.state = this; }

  // The best registration for a call of name with nArg arguments, or null.
  std::shared_ptr<const FunctionDef> find_function(std::string_view name, int nArg) const;
  CollationDef *find_collation(std::string_view name) const;
  // Runs a cached object's destructor and accounts for it; the entry is left
  // empty.
  void destroy_cached(CacheEntry &entry);
  // Destroys a dropped collation's context and accounts for it.
  void destroy_collation(CollationDef &def);
  // Destroys the statement's cached objects and detaches it from the
  // connection; later calls on it answer an error.
  static void finalize_statement(Statement::Impl *impl);
};

// Validates a handle from a module; aborts with a message naming the routine
// on a pointer the engine never gave out.
ConnectionState *connection_from(HostConnection *pConn, const char *routine);
// The checks run on every routine call, so their passing path is inline and
// only the abort is out of line.
[[noreturn]] void bad_context(HostContext *pCtx, const char *routine);
[[noreturn]] void bad_value(HostValue *pValue, const char *routine);
inline HostContext *context_from(HostContext *pCtx, const char *routine) {
  if (!pCtx || pCtx->magic != HostContext::kMagic) bad_context(pCtx, routine);
  return pCtx;
}
inline HostValue *value_from(HostValue *pValue, const char *routine) {
  if (!pValue || pValue->magic != HostValue::kMagic || !pValue->value) bad_value(pValue, routine);
  return pValue;
}

[[noreturn]] void engine_abort(const char *fmt, ...);

// ASCII-only lowering, for registry keys.
std::string ascii_lower(std::string_view s);

// Runs the call site's function over one row of nArgs arguments. Out of
// memory anywhere in the engine is the call's out-of-memory result.
CallResult invoke(ConnectionState &conn, CallSite &site, bool topLevel, const Value *args,
                  size_t nArgs) noexcept;

// Ends a call's pending UTF-16 result buffer, if any, through its destructor.
void release_pending_result(HostContext &ctx) noexcept;
// Makes r the out-of-memory result.
void set_out_of_memory(CallResult &r) noexcept;

// The engine's calls into a module. Whatever a callback lets escape ends the
// process here instead of unwinding through engine state half changed.
inline void call_destructor(HostDestructorFn destroy, void *p) noexcept { destroy(p); }
inline int call_compare(HostCompareFn compare, void *arg, int nLeft, const void *pLeft,
                        int nRight, const void *pRight) noexcept {
  return compare(arg, nLeft, pLeft, nRight, pRight);
}
inline void call_scalar(HostScalarFn fn, HostContext *ctx, int nArg, HostValue **argv) noexcept {
  fn(ctx, nArg, argv);
}

// ---- The formatter ------------------------------------------------------------

// Where the formatter writes. A sink that runs out of room drops the rest and
// keeps its own record of it; nothing here throws.
class FormatSink {
 public:
  virtual void append(const char *s, size_t n) noexcept = 0;
  void fill(char c, size_t n) noexcept;

 protected:
  ~FormatSink() = default;
};

// Writes to out what the format gives. Directives: %s (null writes "(NULL)"),
// %d %i %u %x %X %c %p %%, with the length modifiers l, ll, z and h, the flags
// - and 0, and a width and precision (digits or *).
void format_to(FormatSink &out, const char *fmt, va_list ap) noexcept;

// ---- The routines, in the shapes of the table ------------------------------------

namespace routine {
int register_function(HostConnection *, const char *, int, int, void *, HostScalarFn,
                      HostScalarFn, HostFinalFn) noexcept;
void mem_free(void *) noexcept;
void *get_arg_cache(HostContext *, int) noexcept;
void *mem_resize(void *, int) noexcept;
void set_error_result(HostContext *, const char *, int) noexcept;
void set_int_result(HostContext *, int) noexcept;
void set_utf16_result(HostContext *, const void *, int, HostDestructorFn) noexcept;
void set_arg_cache(HostContext *, int, void *, HostDestructorFn) noexcept;
char *format_into(int, char *, const char *, ...) noexcept;
void *function_user_data(HostContext *) noexcept;
int arg_utf8_bytes(HostValue *) noexcept;
int arg_utf16_bytes(HostValue *) noexcept;
const unsigned char *arg_utf8(HostValue *) noexcept;
const void *arg_utf16(HostValue *) noexcept;
int register_collation(HostConnection *, const char *, int, void *, HostCompareFn,
                       HostDestructorFn) noexcept;
void set_nomem_result(HostContext *) noexcept;
HostConnection *context_connection(HostContext *) noexcept;
int ascii_casecmp(const char *, const char *) noexcept;
HostStrBuf *strbuf_new(HostConnection *) noexcept;
char *strbuf_finish(HostStrBuf *) noexcept;
void strbuf_appendf(HostStrBuf *, const char *, ...) noexcept;
char *strbuf_text(HostStrBuf *) noexcept;
}  // namespace routine

}  // namespace tabulon
