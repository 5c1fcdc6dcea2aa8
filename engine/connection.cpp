// Connections: the function registry, module loading, closing, and the
// register_function routine.
#include "connection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "heap.h"
#include "internal.h"
#include "routines.h"

namespace tabulon {
namespace {

// Keeps a connection's function registry and ties the lifetime of loaded modules to it. Module
// registrations enter through register_function, which logs the attempt and hands it to
// install_function; native ones come straight from register_native_function; both end in
// add_function_def, under a lower-cased key. Lookups go through find_function, which picks one
// definition by argument count and text form. State lives in a ConnectionState, reached from a
// module's handle by connection_from. Once close has marked it closed, registering, loading and
// calling are refused.
constexpr int kMaxArgs = 127;
constexpr size_t kMaxNameBytes = 255;

// Expects a value already masked with ENC_ANY, so behaviour flags cannot make a valid form fail
// here.
bool valid_rep(int rep) { return rep == ENC_UTF8 || rep == ENC_UTF16 || rep == ENC_ANY; }

// Being noexcept, it ends the process if the entry point throws, rather than letting the exception
// unwind into load_module.
int call_init(HostModuleInitFn init, HostConnection *conn, char **message) noexcept {
  return init(conn, message, host_routines());
}

// Adds a registration, replacing one of the same name, count and text form;
// may throw std::bad_alloc, having then changed nothing.
void add_function_def(ConnectionState &s, std::shared_ptr<FunctionDef> def) {
  // Indexing creates an empty list for a new key, which the failure path below has to take out
  // again.
  auto &defs = s.functions[def->key];
  for (auto &old : defs) {
    // A variadic definition (-1) is replaced only by another variadic one. Assigning over the old
    // pointer needs no new room.
    if (old->nArg == def->nArg && old->rep == def->rep) {
      // Statements prepared earlier keep the definition they resolved.
      old = std::move(def);
      return;
    }
  }
  // Copied first, because def is given up to push_back and the key is still needed if that throws.
  const std::string key = def->key;
  try {
    defs.push_back(std::move(def));
  } catch (const std::bad_alloc &) {
    // A key left with an empty list would make Connection::call report a wrong argument count for
    // a name that has no registration.
    if (defs.empty()) s.functions.erase(key);
    throw;
  }
}

// Validates and installs one registration; may throw std::bad_alloc, having
// then changed nothing.
int install_function(ConnectionState &s, const char *zName, int nArg, int flags, void *pUserData,
                     HostScalarFn xFunc, HostScalarFn xStep, HostFinalFn xFinal) {
  const int rep = flags & ENC_ANY;
  // The countdown runs before validation, so misused calls count too. With 2 armed, the next call
  // lowers it to 1 and goes on, and the one after reaches 0 and gets the code.
  if (s.refuseFunctionIn > 0 && --s.refuseFunctionIn == 0) return s.refuseFunctionCode;
  // The null test must stay ahead of strlen. The name limit counts bytes, not characters, and -1
  // is the variadic count.
  if (s.closed || !zName || std::strlen(zName) > kMaxNameBytes || nArg < -1 || nArg > kMaxArgs ||
      !valid_rep(rep) || !xFunc || xStep || xFinal) {
    // Only scalar functions exist here; aggregates are refused as misuse.
    return HOST_MISUSE;
  }
  auto def = std::make_shared<FunctionDef>();
  def->name = zName;
  def->key = ascii_lower(zName);
  def->nArg = nArg;
  def->rep = rep;
  def->flags = flags;
  def->userData = pUserData;
  def->xFunc = xFunc;
  add_function_def(s, std::move(def));
  return HOST_OK;
}

}  // namespace

// Only A to Z change, whatever the locale; bytes of multi-byte UTF-8 characters pass through, so
// names differing in the case of non-ASCII letters stay distinct.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The null test comes first because the magic is read through the handle itself.
ConnectionState *connection_from(HostConnection *pConn, const char *routine) {
  if (!pConn || pConn->magic != HostConnection::kMagic || !pConn->state) {
    engine_abort("%s: invalid connection handle %p", routine, static_cast<void *>(pConn));
  }
  return pConn->state;
}

// The shared pointer returned keeps the definition alive even if the registry replaces or drops it
// afterwards.
std::shared_ptr<const FunctionDef> ConnectionState::find_function(std::string_view name,
                                                                  int nArg) const {
  auto it = functions.find(ascii_lower(name));
  if (it == functions.end()) return nullptr;
  const int pref = static_cast<int>(preferred);
  std::shared_ptr<const FunctionDef> best;
  int bestScore = -1;
  for (const auto &def : it->second) {
    if (def->nArg != nArg && def->nArg != -1) continue;
    // An exact argument count beats a variadic one; then the preferred text
    // representation beats one that serves both, which beats the other one.
    int score = (def->nArg == nArg ? 8 : 0) + (def->rep == pref ? 3 : def->rep == ENC_ANY ? 2 : 1);
    // With UTF-8 preferred and two arguments, a two-argument UTF-16 definition scores 8 + 1 = 9
    // and a variadic UTF-8 one 0 + 3 = 3, so the first wins. Ties do not arise, since
    // add_function_def keeps one definition per count and text form.
    if (score > bestScore) {
      best = def;
      bestScore = score;
    }
  }
  return best;
}

Connection::Connection() : state_(std::make_unique<ConnectionState>()) {}

Connection::~Connection() { close(); }

void Connection::close() {
  ConnectionState &s = *state_;
  if (s.closed) return;
  // Set before any module code runs, so a destructor that calls register_function gets HOST_MISUSE
  // instead of adding to a registry being torn down.
  s.closed = true;
  // Cached objects and collation contexts are destroyed by module code, so all
  // of that happens before the modules go.
  while (!s.statements.empty()) ConnectionState::finalize_statement(*s.statements.begin());
  // The list is moved out first, so the loop walks a local vector that callbacks cannot reach
  // through the connection.
  std::vector<std::unique_ptr<CollationDef>> collations = std::move(s.collations);
  s.collations.clear();
  for (auto &c : collations) s.destroy_collation(*c);
  collations.clear();
  // Definitions hold callbacks into the libraries, so they go before the unloading.
  s.functions.clear();
  // Last loaded, first unloaded.
  for (auto it = s.modules.rbegin(); it != s.modules.rend(); ++it) unload_library(*it);
  s.modules.clear();
}

HostConnection *Connection::handle() { return &state_->handle; }

int Connection::load_module(const std::string &path, std::string *error) {
  ConnectionState &s = *state_;
  // Messages are best effort: without memory for one, the code alone tells.
  auto explain = [error](auto &&make) {
    if (!error) return;
    // The message is built by make inside this try, so running out of memory while joining strings
    // is caught as well.
    try {
      *error = make();
    } catch (const std::bad_alloc &) {
      error->clear();
    }
  };
  if (s.closed) {
    explain([&] { return "cannot load module '" + path + "': connection is closed"; });
    return HOST_MISUSE;
  }
  LoadedModule module;
  try {
    // Room first, so that a library once open is always kept.
    s.modules.reserve(s.modules.size() + 1);
    if (!load_library(path, &module, error)) return HOST_ERROR;
  } catch (const std::bad_alloc &) {
    // Clears whatever text error held, leaving the code to speak.
    explain([] { return std::string(); });
    return HOST_NOMEM;
  }
  // Kept until close even when the entry point fails: what it registered
  // before failing points into the library.
  s.modules.push_back(module);
  char *moduleMessage = nullptr;
  const int rc = call_init(module.init, &s.handle, &moduleMessage);
  if (rc != 0) {
    explain([&] {
      std::string message =
          "module '" + path + "' failed to initialise: code " + std::to_string(rc);
      if (moduleMessage) message += std::string(": ") + moduleMessage;
      return message;
    });
  }
  // The message must come from the host heap: heap_free aborts on a pointer it did not allocate,
  // and ignores null.
  heap_free(moduleMessage);
  return rc;
}

void Connection::set_preferred_text_rep(TextRep rep) { state_->preferred = rep; }

CallResult Connection::call(std::string_view name, const std::vector<Value> &args) {
  CallResult r;
  try {
    if (state_->closed) {
      r.kind = ResultKind::Error;
      r.error = "connection is closed";
      return r;
    }
    Statement stmt(*this);
    int site = stmt.add_call_site(name, static_cast<int>(args.size()));
    if (site < 0) {
      r.kind = ResultKind::Error;
      // A known name means only the count was wrong: calling a function registered for one
      // argument with two lands here.
      r.error = state_->functions.count(ascii_lower(name))
                    ? "wrong number of arguments to function " + std::string(name) + "()"
                    : "no such function: " + std::string(name);
      return r;
    }
    r = stmt.call(site, args);
    // The early return and the exception path skip this line and rely on the Statement destructor
    // to finalise.
    stmt.finalize();
  } catch (const std::bad_alloc &) {
    set_out_of_memory(r);
  }
  return r;
}

bool Connection::has_function(std::string_view name, int nArg) const {
  return state_->find_function(name, nArg) != nullptr;
}

bool Connection::same_callback(std::string_view name, int nArgA, int nArgB) const {
  const auto a = state_->find_function(name, nArgA);
  const auto b = state_->find_function(name, nArgB);
  // The xFunc test keeps out native definitions, which are registered without a callback and would
  // otherwise compare equal.
  return a && b && a->xFunc && a->xFunc == b->xFunc && a->userData == b->userData;
}

int Connection::function_flags(std::string_view name, int nArg) const {
  const auto fn = state_->find_function(name, nArg);
  // Zero means found with none of these flags set, unlike -1.
  return fn ? fn->flags & (FLAG_DETERMINISTIC | FLAG_DIRECTONLY | FLAG_INNOCUOUS) : -1;
}

std::vector<int> Connection::function_arities(std::string_view name) const {
  std::vector<int> counts;
  auto it = state_->functions.find(ascii_lower(name));
  if (it == state_->functions.end()) return counts;
  for (const auto &def : it->second) counts.push_back(def->nArg);
  std::sort(counts.begin(), counts.end());
  // One count can appear once per text form: 2, -1, 2 sorts to -1, 2, 2 and ends as -1, 2. Unique
  // drops only neighbours, hence the sort.
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

int Connection::register_native_function(std::string_view name, int nArg, int flags,
                                         const void *native) {
  ConnectionState &s = *state_;
  // This path bypasses install_function, so it neither uses up an armed refusal nor appears in the
  // registration log.
  if (s.closed || name.empty() || name.size() > kMaxNameBytes || nArg < -1 || nArg > kMaxArgs ||
      !native) {
    return HOST_MISUSE;
  }
  try {
    auto def = std::make_shared<FunctionDef>();
    def->name = std::string(name);
    def->key = ascii_lower(name);
    def->nArg = nArg;
    def->rep = ENC_UTF8;
    // Encoding bits from the caller are replaced, so flags agrees with rep.
    def->flags = (flags & ~ENC_ANY) | ENC_UTF8;
    def->native = native;
    add_function_def(s, std::move(def));
  } catch (const std::bad_alloc &) {
    return HOST_NOMEM;
  }
  return HOST_OK;
}

const void *Connection::native_function(std::string_view name, int nArg) const {
  auto fn = state_->find_function(name, nArg);
  return fn ? fn->native : nullptr;
}

// The reference is to the live log; a later register_function call may move its entries.
const std::vector<RegistrationAttempt> &Connection::registration_log() const { return state_->log; }

HostStats Connection::stats() const { return state_->stats; }

void Connection::refuse_function_registration(int k, int code) {
  state_->refuseFunctionIn = k > 0 ? k : 0;
  state_->refuseFunctionCode = code;
}

void Connection::refuse_collation_registration(int k, int code) {
  state_->refuseCollationIn = k > 0 ? k : 0;
  state_->refuseCollationCode = code;
}

void Connection::set_cache_drops_at_once(bool on) { state_->cacheDropsAtOnce = on; }

ConnectionState &Connection::state() { return *state_; }

namespace routine {

// Memory failures become return codes because no exception may leave this noexcept routine.
int register_function(HostConnection *pConn, const char *zName, int nArg, int flags,
                      void *pUserData, HostScalarFn xFunc, HostScalarFn xStep,
                      HostFinalFn xFinal) noexcept {
  ConnectionState &s = *connection_from(pConn, "register_function");
  RegistrationAttempt attempt;
  attempt.nArg = nArg;
  attempt.flags = flags;
  attempt.userData = pUserData;
  attempt.xFunc = xFunc;
  attempt.xStep = xStep;
  attempt.xFinal = xFinal;
  try {
    // The log's room comes first, so that an installed function is logged.
    s.log.reserve(s.log.size() + 1);
    // Only the log turns a null name into an empty one; install_function still receives the null
    // and refuses it.
    attempt.name = zName ? zName : "";
  } catch (const std::bad_alloc &) {
    return HOST_NOMEM;  // nothing installed, and no room to log the attempt
  }
  try {
    attempt.code = install_function(s, zName, nArg, flags, pUserData, xFunc, xStep, xFinal);
  } catch (const std::bad_alloc &) {
    attempt.code = HOST_NOMEM;
  }
  const int code = attempt.code;
  // Cannot run out of memory, as the room was reserved above.
  s.log.push_back(std::move(attempt));
  return code;
}

}  // namespace routine
}  // namespace tabulon
