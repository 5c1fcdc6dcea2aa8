// Statements, their call sites, the argument cache, and running one call.
#include <climits>
#include <new>

#include "internal.h"

namespace tabulon {

struct Statement::Impl {
  ConnectionState *conn = nullptr;  // null once finalised or the connection closed
  bool topLevel = true;
  // Held by pointer so that a call context's site pointer survives new sites.
  std::vector<std::unique_ptr<CallSite>> sites;
};

void ConnectionState::destroy_cached(CacheEntry &entry) {
  if (!entry.used) return;
  void *object = entry.object;
  HostDestructorFn destroy = entry.destroy;
  entry = CacheEntry();
  --stats.live_cached_objects;
  if (destroy) {
    ++stats.cache_destructor_calls;
    call_destructor(destroy, object);
  }
}

void ConnectionState::finalize_statement(Statement::Impl *impl) {
  ConnectionState *conn = impl->conn;
  if (!conn) return;
  conn->statements.erase(impl);
  impl->conn = nullptr;
  for (auto &site : impl->sites) {
    site->conn = nullptr;
    site->watched = 0;
    for (auto &entry : site->cache) conn->destroy_cached(entry);
  }
}

namespace {

// The site's handles, idle until a call: a module that kept one from an
// earlier call is caught as before.
void prepare_frame(CallSite &site) {
  const auto n = static_cast<size_t>(site.nArg);
  CallFrame &frame = site.frame;
  frame.ctx.magic = HostContext::kDead;
  frame.ctx.site = &site;
  frame.values = frame.inlineValues;
  frame.argv = frame.inlineArgv;
  if (n > CallFrame::kInlineArgs) {
    frame.heapValues.reset(new HostValue[n]);
    frame.heapArgv.reset(new HostValue *[n + 1]);
    frame.values = frame.heapValues.get();
    frame.argv = frame.heapArgv.get();
  }
  for (size_t i = 0; i < CallFrame::kInlineArgs; ++i) frame.inlineValues[i].magic = 0;
  for (size_t i = 0; i < n; ++i) {
    HostValue &v = frame.values[i];
    v.magic = 0;
    v.ctx = &frame.ctx;
    v.utf8.keep_pool();
    v.utf16.keep_pool();
    frame.argv[i] = &v;
  }
  frame.argv[n] = nullptr;
}

}  // namespace

Statement::Statement(Connection &conn) : impl_(std::make_unique<Impl>()) {
  ConnectionState &s = *conn.state_;
  if (s.closed) return;
  impl_->conn = &s;
  s.statements.insert(impl_.get());
}

Statement::~Statement() { finalize(); }

int Statement::add_call_site(std::string_view name, int nArg) {
  if (!impl_->conn || nArg < 0) return -1;
  auto fn = impl_->conn->find_function(name, nArg);
  if (!fn) return -1;
  auto site = std::make_unique<CallSite>();
  site->conn = impl_->conn;
  site->xFunc = fn->xFunc;
  site->flags = fn->flags;
  site->topLevel = impl_->topLevel;
  site->fn = std::move(fn);
  site->nArg = nArg;
  site->cache.resize(static_cast<size_t>(nArg));
  site->constant.resize(static_cast<size_t>(nArg), 0);
  prepare_frame(*site);
  impl_->sites.push_back(std::move(site));
  return static_cast<int>(impl_->sites.size() - 1);
}

CallResult Statement::call(int site, const std::vector<Value> &args) {
  return call(site, args.data(), args.size());
}

CallResult Statement::call(int site, const Value *args, size_t nArgs) {
  const bool siteExists = site >= 0 && static_cast<size_t>(site) < impl_->sites.size();
  CallSite *cs = siteExists ? impl_->sites[static_cast<size_t>(site)].get() : nullptr;
  if (impl_->conn && cs && nArgs == static_cast<size_t>(cs->nArg)) {
    return invoke(*impl_->conn, *cs, impl_->topLevel, args, nArgs);
  }
  CallResult r;
  try {
    r.kind = ResultKind::Error;
    if (!impl_->conn) {
      r.error = "statement is finalized";
    } else if (!cs) {
      r.error = "no such call site: " + std::to_string(site);
    } else {
      r.error = "wrong number of arguments to function " + cs->fn->name + "()";
    }
  } catch (const std::bad_alloc &) {
    set_out_of_memory(r);
  }
  return r;
}

bool Statement::set_constant_argument(int site, int arg) {
  if (site < 0 || static_cast<size_t>(site) >= impl_->sites.size()) return false;
  CallSite &cs = *impl_->sites[static_cast<size_t>(site)];
  if (arg < 0 || arg >= cs.nArg) return false;
  cs.constant[static_cast<size_t>(arg)] = 1;
  cs.update_watch(static_cast<size_t>(arg));
  return true;
}

void Statement::set_top_level(bool on) {
  impl_->topLevel = on;
  for (auto &site : impl_->sites) site->topLevel = on;
}

void Statement::finalize() { ConnectionState::finalize_statement(impl_.get()); }

namespace {

// The argument handles of one call. For up to kInlineArgs arguments they live
// on the stack, and only as many as the call has are constructed.
class ArgHandles {
 public:
  static constexpr size_t kInlineArgs = 8;

  // ready() tells whether there was memory for them.
  ArgHandles(const Value *args, size_t n, HostContext *ctx) noexcept {
    if (n > kInlineArgs) {
      heapSlots_.reset(new (std::nothrow) Slot[n]);
      heapArgv_.reset(new (std::nothrow) HostValue *[n + 1]);
      if (!heapSlots_ || !heapArgv_) return;
      slots_ = heapSlots_.get();
      argv_ = heapArgv_.get();
    }
    for (; n_ < n; ++n_) {
      // Default-initialised: the members set themselves, with no zeroing first.
      HostValue *v = new (&slots_[n_].value) HostValue;
      v->value = &args[n_];
      v->ctx = ctx;
      argv_[n_] = v;
    }
    argv_[n] = nullptr;
    ready_ = true;
  }
  ~ArgHandles() {
    for (size_t i = 0; i < n_; ++i) argv_[i]->~HostValue();
  }
  ArgHandles(const ArgHandles &) = delete;
  ArgHandles &operator=(const ArgHandles &) = delete;

  bool ready() const { return ready_; }
  HostValue **argv() { return argv_; }
  // Catches a module that keeps a value past its call.
  void expire() {
    for (size_t i = 0; i < n_; ++i) argv_[i]->magic = 0;
  }

 private:
  // Storage that constructs nothing by itself.
  union Slot {
    Slot() {}
    ~Slot() {}
    HostValue value;
  };
  size_t n_ = 0;  // constructed so far
  bool ready_ = false;
  Slot inline_[kInlineArgs];
  HostValue *inlineArgv_[kInlineArgs + 1];
  std::unique_ptr<Slot[]> heapSlots_;
  std::unique_ptr<HostValue *[]> heapArgv_;
  Slot *slots_ = inline_;
  HostValue **argv_ = inlineArgv_;
};

// Whether an argument still has the value a cached object was made from. A
// comparison that finds no memory answers no: the object is made again.
bool same_value(const Value &a, const Value &b) noexcept {
  try {
    return a == b;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// Sets the connection's running call for the call's duration.
class ActiveCall {
 public:
  ActiveCall(ConnectionState &conn, HostContext *ctx) : conn_(conn), outer_(conn.activeCall) {
    conn.activeCall = ctx;
  }
  ~ActiveCall() { conn_.activeCall = outer_; }
  ActiveCall(const ActiveCall &) = delete;
  ActiveCall &operator=(const ActiveCall &) = delete;

 private:
  ConnectionState &conn_;
  HostContext *outer_;
};

// A call refused before it runs. Out of the row path's way: the compiler keeps
// the string building out of the frame that every call sets up.
[[gnu::noinline, gnu::cold]] void refuse_call(CallResult &result, const FunctionDef &fn,
                                              bool topLevel) noexcept {
  try {
    result.kind = ResultKind::Error;
    if (!topLevel && (fn.flags & FLAG_DIRECTONLY)) {
      result.error = "unsafe use of " + fn.name + "()";
    } else {
      // A native function: its caller runs it itself, through native_function().
      result.error = "function " + fn.name + "() cannot be called through a call site";
    }
  } catch (const std::bad_alloc &) {
    set_out_of_memory(result);
  }
}

// Runs the module's function with the call's handles; the context is dead
// afterwards, so that a module keeping it past its call is caught.
void run_scalar(ConnectionState &conn, const FunctionDef &fn, HostContext &ctx, HostValue **argv,
                size_t nArgs, CallResult &result) noexcept {
  {
    ActiveCall active(conn, &ctx);
    call_scalar(fn.xFunc, &ctx, static_cast<int>(nArgs), argv);
  }
  release_pending_result(ctx);
  if (ctx.outOfMemory) set_out_of_memory(result);
  ctx.magic = HostContext::kDead;
}

// Destroys the cached objects whose arguments no longer have the value they
// were made from.
[[gnu::noinline]] void drop_changed_caches(ConnectionState &conn, CallSite &site, const Value *args,
                                           size_t nArgs) noexcept {
  for (uint64_t w = site.watched; w; w &= w - 1) {
    const auto i = static_cast<size_t>(__builtin_ctzll(w));
    CacheEntry &entry = site.cache[i];
    if (i >= nArgs || !same_value(args[i], entry.snapshot)) {
      conn.destroy_cached(entry);
      site.update_watch(i);
    }
  }
  for (size_t i = 64; i < site.cache.size(); ++i) {
    CacheEntry &entry = site.cache[i];
    if (entry.used && (i >= nArgs || (!site.constant[i] && !same_value(args[i], entry.snapshot)))) {
      conn.destroy_cached(entry);
    }
  }
}

// A call nested in a running one of the same site: handles of its own.
[[gnu::noinline]] void invoke_nested(ConnectionState &conn, CallSite &site, const FunctionDef &fn,
                                     const Value *args, size_t nArgs, CallResult &result) noexcept {
  HostContext ctx;
  ctx.conn = &conn;
  ctx.fn = &fn;
  ctx.site = &site;
  ctx.args = args;
  ctx.nArgs = nArgs;
  ctx.result = &result;
  ArgHandles values(args, nArgs, &ctx);
  if (!values.ready()) {
    set_out_of_memory(result);
    return;
  }
  run_scalar(conn, fn, ctx, values.argv(), nArgs, result);
  values.expire();
}

// The body of every call, inline in the statement's own call path.
[[gnu::always_inline]] inline void invoke_site(ConnectionState &conn, CallSite &site, bool topLevel,
                                               const Value *args, size_t nArgs,
                                               CallResult &result) noexcept {
  // The caller's strings keep their capacity for the next call.
  result.kind = ResultKind::Null;
  result.integer = 0;
  result.text16.clear();
  result.text.clear();
  result.text_static = false;
  result.error.clear();
  // An object cached for an argument outlives a row only while that argument
  // keeps the value it was made from; only the watched ones can change.
  if (site.watched || site.cache.size() > 64) drop_changed_caches(conn, site, args, nArgs);
  if ((!topLevel && (site.flags & FLAG_DIRECTONLY)) || !site.xFunc) {
    refuse_call(result, *site.fn, topLevel);
    return;
  }
  const FunctionDef &fn = *site.fn;
  CallFrame &frame = site.frame;
  if (frame.busy || nArgs != static_cast<size_t>(site.nArg)) {
    invoke_nested(conn, site, fn, args, nArgs, result);
    return;
  }
  // The site's own handles, reset for this call.
  frame.busy = true;
  HostContext &ctx = frame.ctx;
  ctx.magic = HostContext::kMagic;
  ctx.conn = &conn;
  ctx.fn = &fn;
  ctx.args = args;
  ctx.nArgs = nArgs;
  ctx.result = &result;
  ctx.outOfMemory = false;
  ctx.resultSet = false;
  HostValue *values = frame.values;
  for (size_t i = 0; i < nArgs; ++i) {
    values[i].magic = HostValue::kMagic;
    values[i].value = &args[i];
  }
  run_scalar(conn, fn, ctx, frame.argv, nArgs, result);
  for (size_t i = 0; i < nArgs; ++i) {
    values[i].magic = 0;
    values[i].utf8.release();
    values[i].utf16.release();
  }
  frame.busy = false;
}

}  // namespace

CallResult invoke(ConnectionState &conn, CallSite &site, bool topLevel, const Value *args,
                  size_t nArgs) noexcept {
  // The one result of the call, returned in place.
  CallResult result;
  invoke_site(conn, site, topLevel, args, nArgs, result);
  return result;
}

void Statement::call_into(int site, const Value *args, size_t nArgs, CallResult *result) {
  const bool siteExists = site >= 0 && static_cast<size_t>(site) < impl_->sites.size();
  CallSite *cs = siteExists ? impl_->sites[static_cast<size_t>(site)].get() : nullptr;
  if (impl_->conn && cs && nArgs == static_cast<size_t>(cs->nArg)) {
    invoke_site(*impl_->conn, *cs, impl_->topLevel, args, nArgs, *result);
    return;
  }
  *result = call(site, args, nArgs);
}

CallSite *Statement::site_handle(int site) {
  if (site < 0 || static_cast<size_t>(site) >= impl_->sites.size()) return nullptr;
  return impl_->sites[static_cast<size_t>(site)].get();
}

namespace {

// A call through a handle that cannot be made, answered as Statement::call
// answers it.
[[gnu::noinline, gnu::cold]] void refuse_handle_call(const CallSite *site, CallResult &result) noexcept {
  try {
    result = CallResult();
    result.kind = ResultKind::Error;
    if (!site) {
      result.error = "no such call site";
    } else if (!site->conn) {
      result.error = "statement is finalized";
    } else {
      result.error = "wrong number of arguments to function " + site->fn->name + "()";
    }
  } catch (const std::bad_alloc &) {
    set_out_of_memory(result);
  }
}

}  // namespace

void Statement::call_into(CallSite *site, const Value *args, size_t nArgs, CallResult *result) {
  if (site && site->conn && nArgs == static_cast<size_t>(site->nArg)) {
    invoke_site(*site->conn, *site, site->topLevel, args, nArgs, *result);
    return;
  }
  refuse_handle_call(site, *result);
}

namespace routine {

void *get_arg_cache(HostContext *pCtx, int iArg) noexcept {
  HostContext &ctx = *context_from(pCtx, "get_arg_cache");
  if (!ctx.site || iArg < 0 || static_cast<size_t>(iArg) >= ctx.site->cache.size()) return nullptr;
  const CacheEntry &entry = ctx.site->cache[static_cast<size_t>(iArg)];
  return entry.used ? entry.object : nullptr;
}

void set_arg_cache(HostContext *pCtx, int iArg, void *pObject, HostDestructorFn xDestroy) noexcept {
  HostContext &ctx = *context_from(pCtx, "set_arg_cache");
  ConnectionState &conn = *ctx.conn;
  ++conn.stats.set_arg_cache_calls;
  // The value the object is kept for, copied first: without memory for the
  // copy the object cannot be kept either.
  bool keep = ctx.site && iArg >= 0 && static_cast<size_t>(iArg) < ctx.site->cache.size() &&
              !conn.cacheDropsAtOnce;
  Value snapshot;
  if (keep) {
    try {
      // Owned: the argument may view a row's bytes that the next row replaces.
      snapshot = ctx.args[static_cast<size_t>(iArg)].owned();
    } catch (const std::bad_alloc &) {
      keep = false;
    }
  }
  if (!keep) {
    // Nowhere to keep it: the host owns it all the same, so it goes now.
    if (xDestroy) {
      ++conn.stats.cache_destructor_calls;
      call_destructor(xDestroy, pObject);
    }
    return;
  }
  CacheEntry &entry = ctx.site->cache[static_cast<size_t>(iArg)];
  if (entry.used && entry.object == pObject && entry.destroy == xDestroy) {
    // The object the cache already owns: destroying it would leave it dangling.
    entry.snapshot = std::move(snapshot);
    return;
  }
  CacheEntry old = std::move(entry);
  entry = CacheEntry();
  entry.used = true;
  entry.object = pObject;
  entry.destroy = xDestroy;
  entry.snapshot = std::move(snapshot);
  ++conn.stats.live_cached_objects;
  ctx.site->update_watch(static_cast<size_t>(iArg));
  conn.destroy_cached(old);
}

}  // namespace routine
}  // namespace tabulon
