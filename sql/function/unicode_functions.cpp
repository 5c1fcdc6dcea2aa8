#include "sql/function/unicode_functions.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unistr.h>
#include <unicode/usearch.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <new>
#include <utility>
#include <vector>

#include "sql/common/ascii.h"
#include "sql/collation/collation_catalog.h"

namespace tabulon::sql {
namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// An argument's text: its own bytes, or an integer written into scratch.
// False for NULL.
bool arg_text(const BuiltinArg &arg, std::string &scratch, std::string_view *out) {
  switch (arg.type) {
    case ValueType::Null:
      return false;
    case ValueType::Integer:
      scratch = std::to_string(arg.integer);
      *out = scratch;
      return true;
    case ValueType::Real:  // its printed form, held by the call site
    case ValueType::Text:
      *out = arg.text;
      return true;
  }
  return false;
}

// Answers text, the argument's text or a prefix of it, unchanged: as a view
// of the argument, or, for an integer argument written into a local, as a
// copy.
void answer_unchanged(BuiltinResult &result, const BuiltinArg &arg, std::string_view text) {
  if (arg.type == ValueType::Text) {
    result.set_text(arg.text.substr(0, text.size()));
  } else {
    result.buffer.assign(text.data(), text.size());
    result.set_text_from_buffer();
  }
}

std::string icu_error(const char *routine, UErrorCode status) {
  return std::string("ICU error: ") + routine + "(): " + u_errorName(status);
}

// ICU takes lengths as int32_t.
bool too_long(std::string_view s, BuiltinResult &result, const char *function) {
  if (s.size() <= static_cast<size_t>(INT32_MAX) / 2) return false;
  result.set_error(std::string(function) + ": text too long");
  return true;
}

// Well-formed UTF-8 into a UnicodeString, reusing its storage.
void load_utf16(std::string_view utf8, icu::UnicodeString &out) {
  const int32_t capacity = static_cast<int32_t>(utf8.size()) + 1;
  char16_t *buf = out.getBuffer(capacity);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(buf, capacity, &length, utf8.data(), static_cast<int32_t>(utf8.size()),
                       0xFFFD, nullptr, &status);
  out.releaseBuffer(U_SUCCESS(status) ? length : 0);
}

void append_utf8(const icu::UnicodeString &s, std::string &out) {
  icu::StringByteSink<std::string> sink(&out);
  s.toUTF8(sink);
}

// Calls transform on each well-formed run of text and copies each ill-formed
// sequence (a maximal subpart, as ICU's decoder delimits it) to out as is.
template <class Transform>
void for_each_run(std::string_view text, std::string &out, Transform &&transform) {
  const char *s = text.data();
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t start = 0, i = 0;
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    const int32_t at = i;
    UChar32 c;
    // ICU's macro narrows ints internally.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
    U8_NEXT(s, i, n, c);
#pragma GCC diagnostic pop
    if (c < 0) {
      if (at > start) transform(text.substr(start, at - start));
      out.append(s + at, static_cast<size_t>(i - at));
      start = i;
    }
  }
  if (start < n) transform(text.substr(start));
}

// ---- normalize, is_normalized ----

struct NormalForm {
  const char *name;
  const icu::Normalizer2 *(*instance)(UErrorCode &);
  bool keepsAscii;  // ASCII text is in the form already
};

const NormalForm kForms[] = {
    {"NFC", &icu::Normalizer2::getNFCInstance, true},
    {"NFD", &icu::Normalizer2::getNFDInstance, true},
    {"NFKC", &icu::Normalizer2::getNFKCInstance, true},
    {"NFKD", &icu::Normalizer2::getNFKDInstance, true},
    {"NFKC_Casefold", &icu::Normalizer2::getNFKCCasefoldInstance, false},
};

// Scratch strings kept at a call site so that rows reuse their storage.
struct Utf16Scratch : BuiltinState {
  icu::UnicodeString a, b;
  std::u16string kept;
};

Utf16Scratch &scratch_of(BuiltinCall &call) {
  if (!call.state) call.state.reset(new Utf16Scratch);
  return *static_cast<Utf16Scratch *>(call.state.get());
}

// The form named by the second argument (NFC when absent). False with the
// result set (NULL or an error) when there is none to use.
bool form_of(BuiltinCall &call, const char *function, const NormalForm **form) {
  *form = &kForms[0];
  if (call.nArgs < 2) return true;
  const BuiltinArg &arg = call.args[1];
  if (arg.type == ValueType::Null) return false;
  if (arg.type == ValueType::Text) {
    for (const NormalForm &f : kForms) {
      if (ascii_iequal(arg.text, f.name)) {
        *form = &f;
        return true;
      }
    }
  }
  std::string given;
  std::string_view name;
  arg_text(arg, given, &name);
  call.result.set_error(std::string(function) + ": unknown normalization form '" +
                        std::string(name) +
                        "' - should be one of: NFC NFD NFKC NFKD NFKC_Casefold");
  return false;
}

const icu::Normalizer2 *normalizer_of(const NormalForm &form, BuiltinResult &result) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *n = form.instance(status);
  if (U_FAILURE(status)) {
    result.set_error(icu_error("Normalizer2::getInstance", status));
    return nullptr;
  }
  return n;
}

// Whether text is in the form: one quick-check scan over the UTF-8 bytes.
bool in_form(const icu::Normalizer2 &n, const NormalForm &form, std::string_view text,
             UErrorCode &status) {
  if (form.keepsAscii && is_ascii(text)) return true;
  return n.isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            status);
}

// Receives ICU's normalized output. While ICU hands back the source's own
// bytes in order, nothing is copied and the answer is a view of the source;
// the first change copies the prefix so far and appends from then on.
class ViewOrCopySink : public icu::ByteSink {
 public:
  ViewOrCopySink(std::string_view source, std::string &buffer) : source_(source), buffer_(buffer) {}
  void Append(const char *bytes, int32_t n) override {
    if (n <= 0) return;
    if (!copying_) {
      if (bytes == source_.data() + viewed_ && static_cast<size_t>(n) <= source_.size() - viewed_) {
        viewed_ += static_cast<size_t>(n);
        return;
      }
      copying_ = true;
      buffer_.assign(source_.data(), viewed_);
    }
    buffer_.append(bytes, static_cast<size_t>(n));
  }
  bool copying() const { return copying_; }
  size_t viewed() const { return viewed_; }

 private:
  std::string_view source_;
  std::string &buffer_;
  size_t viewed_ = 0;
  bool copying_ = false;
};

void normalize_fn(BuiltinCall &call) {
  BuiltinResult &result = call.result;
  std::string number;
  std::string_view text;
  const NormalForm *form;
  if (!arg_text(call.args[0], number, &text) || !form_of(call, "normalize", &form)) return;
  if (too_long(text, result, "normalize")) return;
  if (form->keepsAscii && is_ascii(text)) {
    answer_unchanged(result, call.args[0], text);
    return;
  }
  const icu::Normalizer2 *n = normalizer_of(*form, result);
  if (!n) return;
  // One pass: text already in the form is spanned by ICU's quick check and
  // comes back as the argument's own bytes.
  UErrorCode status = U_ZERO_ERROR;
  ViewOrCopySink sink(text, result.buffer);
  n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                   nullptr, status);
  if (U_FAILURE(status)) {
    result.set_error(icu_error("Normalizer2::normalizeUTF8", status));
    return;
  }
  if (sink.copying()) {
    result.set_text_from_buffer();
  } else {
    answer_unchanged(result, call.args[0], text.substr(0, sink.viewed()));
  }
}

void is_normalized_fn(BuiltinCall &call) {
  BuiltinResult &result = call.result;
  std::string scratch;
  std::string_view text;
  const NormalForm *form;
  if (!arg_text(call.args[0], scratch, &text) || !form_of(call, "is_normalized", &form)) return;
  if (too_long(text, result, "is_normalized")) return;
  const icu::Normalizer2 *n = normalizer_of(*form, result);
  if (!n) return;
  UErrorCode status = U_ZERO_ERROR;
  const bool yes = in_form(*n, *form, text, status);
  if (U_FAILURE(status)) {
    result.set_error(icu_error("Normalizer2::isNormalized", status));
    return;
  }
  result.set_integer(yes ? 1 : 0);
}

// ---- strip_accents ----

void strip_accents_fn(BuiltinCall &call) {
  BuiltinResult &result = call.result;
  std::string number;
  std::string_view text;
  if (!arg_text(call.args[0], number, &text)) return;
  if (is_ascii(text)) {
    answer_unchanged(result, call.args[0], text);
    return;
  }
  if (too_long(text, result, "strip_accents")) return;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    result.set_error(icu_error("Normalizer2::getInstance", status));
    return;
  }
  Utf16Scratch &scratch = scratch_of(call);
  result.buffer.clear();
  for_each_run(text, result.buffer, [&](std::string_view run) {
    load_utf16(run, scratch.a);
    nfd->normalize(scratch.a, scratch.b, status);
    const char16_t *units = scratch.b.getBuffer();
    const int32_t n = scratch.b.length();
    scratch.kept.clear();
    for (int32_t i = 0; i < n;) {
      const int32_t at = i;
      UChar32 c;
      U16_NEXT(units, i, n, c);
      if (u_charType(c) != U_NON_SPACING_MARK) {
        scratch.kept.append(units + at, static_cast<size_t>(i - at));
      }
    }
    scratch.a.setTo(scratch.kept.data(), static_cast<int32_t>(scratch.kept.size()));
    nfc->normalize(scratch.a, scratch.b, status);
    append_utf8(scratch.b, result.buffer);
  });
  if (U_FAILURE(status)) {
    result.set_error(icu_error("Normalizer2::normalize", status));
    return;
  }
  result.set_text_from_buffer();
}

// ---- transliterate ----

struct TransliteratorState : BuiltinState {
  std::string id;
  std::unique_ptr<icu::Transliterator> transliterator;
  icu::UnicodeString text;
};

void transliterate_fn(BuiltinCall &call) {
  BuiltinResult &result = call.result;
  std::string number, idScratch;
  std::string_view text, id;
  if (!arg_text(call.args[0], number, &text) || !arg_text(call.args[1], idScratch, &id)) {
    return;
  }
  if (too_long(text, result, "transliterate") || too_long(id, result, "transliterate")) return;
  if (!call.state) call.state.reset(new TransliteratorState);
  auto &state = *static_cast<TransliteratorState *>(call.state.get());
  if (!state.transliterator || state.id != id) {
    state.transliterator.reset();
    UParseError parseError;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString id16 =
        icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())));
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance(id16, UTRANS_FORWARD, parseError, status));
    if (U_FAILURE(status) || !t) {
      result.set_error("transliterate: " + icu_error("Transliterator::createInstance", status) +
                       " for the ID '" + std::string(id) + "'");
      return;
    }
    state.transliterator = std::move(t);
    state.id.assign(id.data(), id.size());
  }
  std::string &dest = result.buffer;
  dest.clear();
  for_each_run(text, dest, [&](std::string_view run) {
    load_utf16(run, state.text);
    state.transliterator->transliterate(state.text);
    append_utf8(state.text, dest);
  });
  result.set_text_from_buffer();
}

// A transliterator's class, for telling the parts that lock apart: ICU's
// classes are internal, but each instance reports its class's ID.
UClassID class_of(const char *id) {
  UParseError parseError;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Transliterator> t(
      icu::Transliterator::createInstance(icu::UnicodeString(id, -1, US_INV), UTRANS_FORWARD, parseError, status));
  return U_SUCCESS(status) && t ? t->getDynamicClassID() : nullptr;
}

struct LockFreeClasses {
  std::vector<UClassID> leaves;  // transform text without a lock
  UClassID compound = nullptr;   // runs its parts in turn, locking nothing itself
  LockFreeClasses() {
    for (const char *id : {"NFD", "Any-Lower", "Any-Upper", "Any-Title", "Null", "Any-Remove", "Any-Hex",
                           "Hex-Any", "Any-Name", "Name-Any"}) {
      if (UClassID c = class_of(id)) leaves.push_back(c);
    }
    compound = class_of("NFD; NFC");
  }
};

bool serializes(const icu::Transliterator &t, const LockFreeClasses &free, int depth) {
  const UClassID c = t.getDynamicClassID();
  if (std::find(free.leaves.begin(), free.leaves.end(), c) != free.leaves.end()) return false;
  if (c != free.compound || depth > 8) return true;
  for (int32_t i = 0; i < t.countElements(); ++i) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Transliterator &part = t.getElement(i, status);
    if (U_FAILURE(status) || &part == &t || serializes(part, free, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool transliteration_serializes(std::string_view id) {
  static const LockFreeClasses free;
  if (id.size() > static_cast<size_t>(INT32_MAX) / 2) return false;
  UParseError parseError;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(
      icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size()))), UTRANS_FORWARD,
      parseError, status));
  if (U_FAILURE(status) || !t) return false;
  return serializes(*t, free, 0);
}

namespace {

// ---- contains and the collation search ----

struct SearchState : BuiltinState {
  CollationInfo collation;
  UCollator *collator = nullptr;
  UStringSearch *searcher = nullptr;  // views pattern16 and text16
  std::string pattern;
  std::u16string pattern16, text16;  // grown as needed; the lengths say how much is in use
  int32_t pattern16Length = 0, text16Length = 0;

  ~SearchState() override { close(); }
  void close() {
    if (searcher) usearch_close(searcher);
    if (collator) ucol_close(collator);
    searcher = nullptr;
    collator = nullptr;
  }
};

bool same_collation(const CollationInfo &a, const CollationInfo &b) {
  return a.name == b.name && a.locale == b.locale && a.strength == b.strength;
}

bool open_collator(SearchState &state, const CollationInfo &collation, std::string *error) {
  state.close();
  UCollator *collator = open_equal_collator(collation, error);
  if (!collator) return false;
  state.collator = collator;
  state.collation = collation;
  state.pattern.clear();
  return true;
}

// UTF-8 into buf, which only grows (so rows reuse it); answers the length in
// units. Ill-formed sequences become U+FFFD, one per maximal subpart.
int32_t to_utf16(std::string_view utf8, std::u16string &buf) {
  if (buf.size() < utf8.size()) buf.resize(utf8.size());
  char16_t *out = buf.data();
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n && static_cast<unsigned char>(utf8[i]) < 0x80) {
    out[i] = static_cast<char16_t>(utf8[i]);
    i++;
  }
  if (i == n) return static_cast<int32_t>(n);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out + i, static_cast<int32_t>(buf.size() - i), &length, utf8.data() + i,
                       static_cast<int32_t>(n - i), 0xFFFD, nullptr, &status);
  return U_SUCCESS(status) ? static_cast<int32_t>(i) + length : static_cast<int32_t>(i);
}

}  // namespace

const CollationInfo *governing_collation(const BuiltinArg &x, const BuiltinArg &y) {
  return x.collation ? x.collation : y.collation;
}

int64_t collation_position(std::unique_ptr<BuiltinState> &slot, std::string_view text,
                           std::string_view pattern, const CollationInfo &collation,
                           std::string *error) {
  if (pattern.empty()) return 1;
  if (text.empty()) return 0;
  if (text.size() > static_cast<size_t>(INT32_MAX) / 2 ||
      pattern.size() > static_cast<size_t>(INT32_MAX) / 2) {
    *error = "text too long";
    return -1;
  }
  if (!slot) slot.reset(new SearchState);
  auto &state = *static_cast<SearchState *>(slot.get());
  if (!state.collator || !same_collation(state.collation, collation)) {
    if (!open_collator(state, collation, error)) return -1;
  }
  // The searcher views both strings: the pattern is replaced while the old
  // text is still in place, and the text right before it is set.
  UErrorCode status = U_ZERO_ERROR;
  const bool newPattern = !state.searcher || state.pattern != pattern;
  const char *routine = "usearch_setPattern";
  if (newPattern) {
    state.pattern.clear();
    state.pattern16Length = to_utf16(pattern, state.pattern16);
    if (state.searcher) {
      usearch_setPattern(state.searcher, state.pattern16.data(), state.pattern16Length, &status);
    }
  }
  state.text16Length = to_utf16(text, state.text16);
  if (U_SUCCESS(status) && !state.searcher) {
    routine = "usearch_openFromCollator";
    state.searcher =
        usearch_openFromCollator(state.pattern16.data(), state.pattern16Length, state.text16.data(),
                                 state.text16Length, state.collator, nullptr, &status);
  } else if (U_SUCCESS(status)) {
    routine = "usearch_setText";
    usearch_setText(state.searcher, state.text16.data(), state.text16Length, &status);
  }
  if (U_FAILURE(status)) {
    // Start afresh on the next row rather than trust a half-set searcher.
    if (state.searcher) usearch_close(state.searcher);
    state.searcher = nullptr;
    *error = icu_error(routine, status);
    return -1;
  }
  state.pattern.assign(pattern.data(), pattern.size());
  const int32_t at = usearch_first(state.searcher, &status);
  if (U_FAILURE(status)) {
    *error = icu_error("usearch_first", status);
    return -1;
  }
  if (at == USEARCH_DONE) return 0;
  return 1 + u_countChar32(state.text16.data(), at);
}

namespace {

void contains_fn(BuiltinCall &call) {
  BuiltinResult &result = call.result;
  std::string xScratch, yScratch;
  std::string_view x, y;
  if (!arg_text(call.args[0], xScratch, &x) || !arg_text(call.args[1], yScratch, &y)) return;
  const CollationInfo *collation = governing_collation(call.args[0], call.args[1]);
  if (!collation) {
    result.set_integer(x.find(y) != std::string_view::npos ? 1 : 0);
    return;
  }
  std::string error;
  const int64_t at = collation_position(call.state, x, y, *collation, &error);
  if (at < 0) {
    result.set_error("contains: " + error);
    return;
  }
  result.set_integer(at > 0 ? 1 : 0);
}

// Running out of memory answers nomem instead of unwinding into the caller.
template <BuiltinFn fn>
void guarded(BuiltinCall &call) {
  try {
    fn(call);
  } catch (const std::bad_alloc &) {
    call.result.set_null();
    call.result.nomem = true;
  }
}

// transliterate(x, id) queues on ICU's lock unless its id is a constant
// made only of parts that take none.
bool transliterate_serializes(const Slot *const *constants, int nArgs) {
  if (nArgs != 2) return false;
  const Slot *id = constants[1];
  return !id || id->type != ValueType::Text || transliteration_serializes(id->text);
}

const BuiltinDef kUnicodeFunctions[] = {
    {"normalize", 1, 2, &guarded<normalize_fn>, true},
    {"is_normalized", 1, 2, &guarded<is_normalized_fn>, true},
    {"strip_accents", 1, 1, &guarded<strip_accents_fn>, true},
    {"transliterate", 2, 2, &guarded<transliterate_fn>, true, transliterate_serializes},
    {"contains", 2, 2, &guarded<contains_fn>, true},
};

}  // namespace

const BuiltinDef *unicode_functions(size_t *count) {
  *count = sizeof kUnicodeFunctions / sizeof kUnicodeFunctions[0];
  return kUnicodeFunctions;
}

}  // namespace tabulon::sql
