// A database connection of our host engine: its function and collation
// registries, the modules loaded into it, and the fault knobs tests turn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "call_result.h"
#include "host/tabulon3_host.h"
#include "value.h"

namespace tabulon {

class Statement;
struct ConnectionState;
struct CallSite;

// One register_function call as the module made it, refused ones included.
struct RegistrationAttempt {
  std::string name;
  int nArg = 0;
  int flags = 0;
  void *userData = nullptr;
  HostScalarFn xFunc = nullptr;
  HostScalarFn xStep = nullptr;
  HostFinalFn xFinal = nullptr;
  int code = 0;  // what the engine answered
};

// Counters of what the engine did with objects a module handed it.
struct HostStats {
  long set_arg_cache_calls = 0;
  long cache_destructor_calls = 0;      // destructors of cached objects run
  long live_cached_objects = 0;
  long result_buffers_handed = 0;       // buffers set as results with a destructor
  long result_destructor_calls = 0;     // destructors of result buffers run
  long collation_registrations = 0;     // register_collation calls accepted
  long collation_destructor_calls = 0;
  long live_collations = 0;
};

enum class TextRep { Utf8 = ENC_UTF8, Utf16 = ENC_UTF16 };

class Connection {
 public:
  Connection();
  ~Connection();  // close()
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Finalises open statements (destroying their cached objects), destroys
  // every registered collation, drops the function registry, then unloads the
  // modules. Idempotent.
  void close();

  HostConnection *handle();

  // Loads a module by path and calls its entry point tabulon3_icu_init. Returns
  // the entry point's code; when the file or the symbol is missing, returns
  // HOST_ERROR with *error naming the path.
  int load_module(const std::string &path, std::string *error);

  // Which registration a call takes when both a UTF-8 and a UTF-16 one exist.
  void set_preferred_text_rep(TextRep rep);

  // One call in a statement of its own.
  CallResult call(std::string_view name, const std::vector<Value> &args);

  bool has_function(std::string_view name, int nArg) const;
  // Whether calls of name with nArgA and with nArgB arguments reach one
  // module callback with one user data (the module then tells the two forms
  // apart by the argument count alone).
  bool same_callback(std::string_view name, int nArgA, int nArgB) const;
  // The behaviour flags (FLAG_DETERMINISTIC, FLAG_DIRECTONLY, FLAG_INNOCUOUS)
  // of the registration a call of name with nArg arguments resolves to, or -1
  // when there is none.
  int function_flags(std::string_view name, int nArg) const;
  // The argument counts under which name is registered, ascending; -1 for a
  // variadic registration.
  std::vector<int> function_arities(std::string_view name) const;

  // Native functions: registered by the program that embeds the engine, found
  // by name and argument count like a module's, and called by that program
  // itself with its own argument form (no host values, no UTF-16). The engine
  // keeps native as an opaque pointer. Registered as UTF-8 with the given
  // flags; a later registration of the same name, count and text form, from a
  // module or natively, replaces it.
  int register_native_function(std::string_view name, int nArg, int flags, const void *native);
  // The native definition that a call of name with nArg arguments resolves
  // to, or null when it resolves to a module's function or to none.
  const void *native_function(std::string_view name, int nArg) const;
  const std::vector<RegistrationAttempt> &registration_log() const;

  // Collations. compare() answers false when no such collation exists. Texts
  // the collation cannot read in place are converted into a block the
  // connection keeps and only ever grows, so comparing allocates nothing once
  // it has seen texts of the size; std::bad_alloc when it cannot grow.
  bool has_collation(std::string_view name) const;
  bool compare(std::string_view collation, const Value &left, const Value &right,
               int *result);
  // The same for texts already in native UTF-16. A collation that takes
  // UTF-16 reads them in place (copied, under AddressSanitizer, so that an
  // over-read is caught); one that takes UTF-8 gets them converted.
  bool compare16(std::string_view collation, std::u16string_view left,
                 std::u16string_view right, int *result);
  // A registered collation's compare callback, for callers that hold their
  // texts in the form it takes and compare many of them in place. Valid
  // until the collation registry changes (collation_generation() moves).
  struct CollationRef {
    bool utf16 = false;  // takes native UTF-16; else UTF-8
    void *arg = nullptr;
    HostCompareFn compare = nullptr;
  };
  bool collation_ref(std::string_view name, CollationRef *out) const;
  uint64_t collation_generation() const;
  // Stable sort of UTF-8 texts through the collation's compare callback.
  bool sort(std::string_view collation, std::vector<std::string> &texts);

  HostStats stats() const;

  // Fault knobs.
  // The k-th register_function call from now (1 = the next) answers code and
  // registers nothing; 0 disarms.
  void refuse_function_registration(int k, int code);
  // Same for register_collation.
  void refuse_collation_registration(int k, int code);
  // set_arg_cache destroys the object at once instead of keeping it.
  void set_cache_drops_at_once(bool on);

  ConnectionState &state();

 private:
  friend class Statement;
  std::unique_ptr<ConnectionState> state_;
};

// A prepared statement: a set of call sites evaluated over many rows. Each
// call site has its own argument cache: an object attached for argument i
// stays while that argument keeps its value, and is destroyed when the value
// changes, when the statement is finalised, or when the connection closes.
class Statement {
 public:
  explicit Statement(Connection &conn);
  ~Statement();  // finalize()
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  // Returns the call site's index, or -1 when the connection has no function
  // of that name and argument count.
  int add_call_site(std::string_view name, int nArg);
  // Runs a call site over one row. The arguments stay the caller's: they are
  // read during the call and neither copied nor kept.
  CallResult call(int site, const std::vector<Value> &args);
  CallResult call(int site, const Value *args, size_t nArgs);
  // The same into *result, whose strings keep their capacity from call to
  // call, so that a row loop does not allocate for each result.
  void call_into(int site, const Value *args, size_t nArgs, CallResult *result);
  // A call site resolved once, for a row loop that calls it on every row
  // (null for no such site); valid while the statement lives, and refused
  // like any call once it is finalised.
  CallSite *site_handle(int site);
  static void call_into(CallSite *site, const Value *args, size_t nArgs, CallResult *result);
  // The caller's promise that argument arg of site has the same value on
  // every call (a constant of the statement): an object cached for it is
  // kept without comparing the value each row. False for no such argument.
  bool set_constant_argument(int site, int arg);
  // A top-level statement permits FLAG_DIRECTONLY functions; a nested one
  // (as from a trigger or view) does not and answers an error.
  void set_top_level(bool on);
  void finalize();

 private:
  friend struct ConnectionState;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tabulon
