// upper() and lower() through the engine and the loaded module, in both text
// representations: ICU's full, locale-aware case mapping, the buffer retry when
// the text grows, out of memory, and ownership of the result buffers.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "engine/connection.h"
#include "engine/heap.h"
#include "host/tabulon3_host.h"
#include "test_support.h"

namespace tabulon {
namespace {

using namespace std::literals;

using test_support::kSanitizerBuild;

// The second argument of a call: absent, SQL NULL, or a locale name.
struct LocaleArg {
  enum Kind { None, Null, Text } kind = None;
  std::string name;
};
const LocaleArg kOneArg{LocaleArg::None, ""};
const LocaleArg kNullLocale{LocaleArg::Null, ""};
LocaleArg Loc(std::string name) { return {LocaleArg::Text, std::move(name)}; }

std::string RepName(const ::testing::TestParamInfo<TextRep> &info) {
  return info.param == TextRep::Utf8 ? "Utf8" : "Utf16";
}

// Hex units, for failure messages about texts that do not print well.
std::string Units(std::u16string_view s) {
  std::string out;
  for (char16_t u : s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(u));
    out += buf;
  }
  return out.empty() ? "(empty)" : out;
}

// ICU's own answer, the contract the module must meet.
std::u16string IcuMap(bool upper, std::u16string_view in, const char *locale) {
  UChar out[512];
  UErrorCode status = U_ZERO_ERROR;
  const auto *src = reinterpret_cast<const UChar *>(in.data());
  const int32_t len = static_cast<int32_t>(in.size());
  const int32_t n = upper ? u_strToUpper(out, 512, src, len, locale, &status)
                          : u_strToLower(out, 512, src, len, locale, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  return std::u16string(reinterpret_cast<const char16_t *>(out), static_cast<size_t>(n));
}

// A connection with the module loaded, preferring the registration of the
// test's text representation. Every call goes through Call(), which also
// checks that the host released the result buffer and ran its destructor
// exactly once for a non-static text and never otherwise; every test ends with
// the host heap empty.
class CaseTest : public ::testing::TestWithParam<TextRep> {
 protected:
  void SetUp() override {
    conn_ = std::make_unique<Connection>();
    ASSERT_TRUE(test_support::load_icu(*conn_));
    conn_->set_preferred_text_rep(GetParam());
  }
  void TearDown() override {
    heap_fail_nth_resize(0);
    test_support::expect_closed_clean(*conn_);
    conn_.reset();
    EXPECT_EQ(heap_outstanding_blocks(), 0) << "host heap blocks left over";
  }

  CallResult Call(const char *fn, const Value &input, const LocaleArg &locale) {
    std::vector<Value> args{input};
    if (locale.kind == LocaleArg::Null) args.push_back(Value::null());
    if (locale.kind == LocaleArg::Text) args.push_back(Value::text(locale.name));
    const long blocks = heap_outstanding_blocks();
    const long destructors = conn_->stats().result_destructor_calls;
    CallResult r = conn_->call(fn, std::move(args));
    const bool owned = r.kind == ResultKind::Text && !r.text_static;
    EXPECT_EQ(conn_->stats().result_destructor_calls - destructors, owned ? 1 : 0)
        << "result destructor calls for " << describe(r);
    EXPECT_EQ(heap_outstanding_blocks(), blocks) << "blocks held after the call";
    return r;
  }

  std::unique_ptr<Connection> conn_;
};

INSTANTIATE_TEST_SUITE_P(BothRepresentations, CaseTest,
                         ::testing::Values(TextRep::Utf8, TextRep::Utf16), RepName);

struct CaseRow {
  const char *label;
  const char *fn;
  Value input;
  LocaleArg locale;
  bool null;                // the result is SQL NULL
  std::u16string expected;  // exactly the units handed over
  int resizes;              // heap resizes: none for empty or NULL, 2 after an overflow
};

TEST_P(CaseTest, Mapping) {
  const std::u16string manyEszett(300, u'ß');
  const std::u16string manyS(600, u'S');
  const std::vector<CaseRow> rows = {
      // The first attempt offers the input's length; growing text overflows
      // it once and the second attempt gets exactly what ICU asked for.
      {"sharp s grows to SS", "upper", Value::text("straße"), kOneArg, false, u"STRASSE", 2},
      {"lone sharp s", "upper", Value::text("ß"), kOneArg, false, u"SS", 2},
      {"n preceded by apostrophe", "upper", Value::text("ŉ"), kOneArg, false, u"\u02BCN", 2},
      {"iota with dialytika and tonos becomes three units", "upper", Value::text("ΐ"), kOneArg,
       false, u"\u0399\u0308\u0301", 2},
      {"ffi ligature", "upper", Value::text("ﬃ"), kOneArg, false, u"FFI", 2},
      {"long growing text", "upper", Value::text16(manyEszett), kOneArg, false, manyS, 2},
      // Same length: one attempt that fills the buffer exactly, which ICU
      // reports with a not-terminated warning.
      {"accented capitals", "lower", Value::text("ÀÉÎ"), kOneArg, false, u"àéî", 1},
      {"ASCII lower", "lower", Value::text("ABC"), kOneArg, false, u"abc", 1},
      {"UTF-16 argument", "lower", Value::text16(u"ÀÉÎ"), kOneArg, false, u"àéî", 1},
      {"supplementary upper", "upper", Value::text("𐐨𐐩"), kOneArg, false, u"𐐀𐐁", 1},
      {"supplementary lower", "lower", Value::text("𐐀𐐁"), kOneArg, false, u"𐐨𐐩", 1},
      {"final sigma", "lower", Value::text("ΣΑΣ ΣΑΣ"), kOneArg, false, u"σας σας", 1},
      // Locales.
      {"i in Turkish", "upper", Value::text("i"), Loc("tr"), false, u"İ", 1},
      {"i in English", "upper", Value::text("i"), Loc("en"), false, u"I", 1},
      {"dotless capital I in Turkish", "lower", Value::text("I"), Loc("tr"), false, u"ı", 1},
      {"dotted capital I in Turkish", "lower", Value::text("İ"), Loc("tr"), false, u"i", 1},
      {"dotted capital I in English grows", "lower", Value::text("İ"), Loc("en"), false,
       u"i\u0307", 2},
      // A shorter result is handed over by its length from the larger buffer.
      {"I with combining dot in Turkish shrinks", "lower", Value::text("I\u0307"), Loc("tr"),
       false, u"i", 1},
      {"Greek accents dropped in upper case", "upper", Value::text("άλφα"), Loc("el"), false,
       u"ΑΛΦΑ", 1},
      {"Greek accents kept outside Greek", "upper", Value::text("άλφα"), Loc("en"), false,
       u"ΆΛΦΑ", 1},
      {"NULL locale is the default", "upper", Value::text("abc"), kNullLocale, false, u"ABC", 1},
      // Empty and NULL: no ICU call and no allocation.
      {"empty upper", "upper", Value::text(""), kOneArg, false, u"", 0},
      {"empty lower with locale", "lower", Value::text(""), Loc("tr"), false, u"", 0},
      {"empty UTF-16 argument", "upper", Value::text16(u""), kNullLocale, false, u"", 0},
      {"NULL upper", "upper", Value::null(), kOneArg, true, u"", 0},
      {"NULL lower with locale", "lower", Value::null(), Loc("tr"), true, u"", 0},
      {"NULL with NULL locale", "upper", Value::null(), kNullLocale, true, u"", 0},
      // Explicit lengths: U+0000 is mapped and kept.
      {"U+0000 inside", "upper", Value::text("a\0b"sv), kOneArg, false, u"A\0B"s, 1},
      {"U+0000 alone", "lower", Value::text("\0"sv), kOneArg, false, u"\0"s, 1},
      {"U+0000 first, growing", "upper", Value::text("\0ß"sv), kOneArg, false, u"\0SS"s, 2},
      // Ill-formed input reaches ICU as U+FFFD.
      {"stray byte", "upper", Value::text("a\xFF" "b"), kOneArg, false, u"A\uFFFDB", 1},
      {"truncated sequence at the end", "upper", Value::text("a\xC3"), kOneArg, false,
       u"A\uFFFD", 1},
      {"truncated sequence inside", "lower", Value::text("\xE2\x82Z"), kOneArg, false,
       u"\uFFFDz", 1},
      {"unpaired surrogate kept", "upper", Value::text16(u"\xD800" u"a"), kOneArg, false,
       u"\xD800" u"A", 1},
  };

  for (const CaseRow &row : rows) {
    SCOPED_TRACE(row.label);
    heap_reset_resize_count();
    const CallResult r = Call(row.fn, row.input, row.locale);
    EXPECT_EQ(heap_resize_count(), row.resizes);
    if (row.null) {
      EXPECT_EQ(r.kind, ResultKind::Null) << describe(r);
      continue;
    }
    ASSERT_EQ(r.kind, ResultKind::Text) << describe(r);
    EXPECT_EQ(r.text16, row.expected) << Units(r.text16) << "vs " << Units(row.expected);
    // Only the empty text is static: it needs no buffer.
    EXPECT_EQ(r.text_static, row.expected.empty());
  }
}

// ICU's mapping for a locale as its Locale class parses the name.
std::u16string IcuLocaleMap(bool upper, std::u16string_view in, const char *locale) {
  icu::UnicodeString s(false, reinterpret_cast<const UChar *>(in.data()),
                       static_cast<int32_t>(in.size()));
  s = icu::UnicodeString(s);  // a copy to map in place
  if (upper) {
    s.toUpper(icu::Locale(locale));
  } else {
    s.toLower(icu::Locale(locale));
  }
  return std::u16string(reinterpret_cast<const char16_t *>(s.getBuffer()),
                        static_cast<size_t>(s.length()));
}

// Whatever ICU's locale parser makes of a locale name, the module makes of it
// too.
TEST_P(CaseTest, OddLocaleNamesBehaveAsInIcu) {
  const std::string longName(300, 'z');
  const std::vector<std::pair<const char *, std::string>> locales = {
      {"empty", ""},
      {"garbage", "no such locale!"},
      {"upper-case language", "TR"},
      {"hyphenated", "tr-TR"},
      {"with country", "tr_TR"},
      {"with keywords", "tr@collation=phonebook"},
      {"Azerbaijani", "az"},
      {"Lithuanian", "lt"},
      {"Greek", "el"},
      {"Dutch", "nl"},
      {"root", "root"},
      {"undetermined", "und"},
      {"long", longName},
      {"ill-formed UTF-8", "tr\xFF"},
  };
  const std::u16string input = u"iIİı ßΐ ÀÉÎ άλφα Ĳsselmeer J\u0301 Ì";
  for (const auto &[label, name] : locales) {
    for (const bool upper : {true, false}) {
      SCOPED_TRACE(std::string(label) + (upper ? " upper" : " lower"));
      const CallResult r = Call(upper ? "upper" : "lower", Value::text16(input), Loc(name));
      ASSERT_EQ(r.kind, ResultKind::Text) << describe(r);
      const std::u16string want = IcuLocaleMap(upper, input, name.c_str());
      EXPECT_EQ(r.text16, want) << Units(r.text16) << "vs " << Units(want);
    }
  }
}

// The rules follow the language of the name, whatever comes after it:
// keywords, a region, either separator, a POSIX charset.
TEST_P(CaseTest, RulesFollowTheLanguageOfTheName) {
  const std::string longKeywords = "tr@" + std::string(300, 'x') + "=y";
  struct Row {
    const char *fn;
    std::u16string input;
    std::string locale;
    std::u16string expected;
  };
  const std::vector<Row> rows = {
      {"upper", u"i", "tr", u"İ"},
      {"upper", u"i", "tr@collation=standard", u"İ"},
      {"upper", u"i", "tr-TR", u"İ"},
      {"upper", u"i", "tr_TR@x=y", u"İ"},
      {"upper", u"i", "TR@x=y", u"İ"},
      {"upper", u"i", "tr@collation=standard;x=y", u"İ"},
      {"upper", u"i", "tr-u-co-phonebk", u"İ"},
      {"upper", u"i", "tur@x=y", u"İ"},
      {"upper", u"i", "az@x=y", u"İ"},
      {"lower", u"I", "tr@x=y", u"ı"},
      {"lower", u"I", "az_AZ@x=y", u"ı"},
      {"lower", u"Ì", "lt", u"i̇̀"},
      {"lower", u"Ì", "lt@x=y", u"i̇̀"},
      {"lower", u"J́", "lt_LT@x=y", u"j̇́"},
      {"upper", u"ά", "el@x=y", u"Α"},
      {"upper", u"ά", "el-GR", u"Α"},
      {"upper", u"ά", "EL", u"Α"},
      {"upper", u"ά", "El_gr@x=y", u"Α"},
      {"upper", u"ά", "ell", u"Α"},
      {"lower", u"Ì", "LT", u"i\u0307\u0300"},
      {"lower", u"Ì", "lit", u"i\u0307\u0300"},
      {"upper", u"i", "AZ", u"İ"},
      {"upper", u"i", "aze", u"İ"},
      // Where ICU's Locale gives up on the name or reads no language, and the
      // language is still plain to see, the language wins.
      {"upper", u"i", "tr.utf8", u"İ"},
      {"upper", u"i", "tr@", u"İ"},
      {"upper", u"i", longKeywords, u"İ"},
      // Names without a language of special rules: root rules.
      {"upper", u"i", "en@x=y", u"I"},
      {"upper", u"i", "@x=y", u"I"},
      {"upper", u"i", "", u"I"},
      {"upper", u"i", "_tr", u"I"},
      {"upper", u"i", "x-tr", u"I"},
      {"upper", u"i", "tr\xFF", u"I"},
      {"upper", u"i", "trk", u"I"},
      {"upper", u"i", std::string(300, 't'), u"I"},
      {"upper", u"i", std::string(11, 't'), u"I"},
      {"upper", u"i", std::string(12, 't'), u"I"},
      {"lower", u"Ì", "en@x=y", u"ì"},
      {"upper", u"ά", "en@x=y", u"Ά"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.fn) + " under '" + row.locale + "'");
    const CallResult r = Call(row.fn, Value::text16(row.input), Loc(row.locale));
    ASSERT_EQ(r.kind, ResultKind::Text) << describe(r);
    EXPECT_EQ(r.text16, row.expected) << Units(r.text16) << "vs " << Units(row.expected);
  }

  // No locale, or NULL: the default locale's language.
  UErrorCode status = U_ZERO_ERROR;
  const std::string savedDefault = uloc_getDefault();
  uloc_setDefault("tr@collation=standard", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  const CallResult rOne = Call("upper", Value::text16(u"i"), kOneArg);
  const CallResult rNull = Call("upper", Value::text16(u"i"), kNullLocale);
  uloc_setDefault(savedDefault.c_str(), &status);
  EXPECT_EQ(rOne.text16, u"İ") << Units(rOne.text16);
  EXPECT_EQ(rNull.text16, u"İ") << Units(rNull.text16);
}

// Every locale ID ICU lists, every two-letter language it knows and the
// three-letter codes of those: the names the ASCII tests below run over.
std::vector<std::string> KnownLocaleNames() {
  std::vector<std::string> names;
  for (int32_t i = 0, n = uloc_countAvailable(); i < n; i++) names.push_back(uloc_getAvailable(i));
  for (const char *const *p = uloc_getISOLanguages(); *p != nullptr; p++) {
    names.push_back(*p);
    names.push_back(uloc_getISO3Language(*p));
  }
  return names;
}

std::string LanguageOf(const std::string &name) {
  char lang[ULOC_LANG_CAPACITY] = "";
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLanguage(name.c_str(), lang, ULOC_LANG_CAPACITY, &status);
  return U_SUCCESS(status) ? std::string(lang) : std::string();
}

// Where ICU's rules change ASCII text: the languages the module must not map
// ASCII by itself under. ICU is asked for every ASCII character alone, for
// all of them in a row, and for every pair of letters.
TEST(CaseAsciiRules, OnlyTurkishAndAzerbaijaniChangeAscii) {
  std::vector<std::u16string> texts;
  std::u16string all;
  for (char16_t c = 0; c < 0x80; c++) {
    texts.push_back(std::u16string(1, c));
    all += c;
  }
  texts.push_back(all);
  for (char16_t a : u"IJiIjJ") {
    for (char16_t b = u'A'; b <= u'z'; b++) texts.push_back(std::u16string{a, b});
  }
  const auto asciiMap = [](bool upper, std::u16string s) {
    for (char16_t &c : s) {
      if (upper && c >= u'a' && c <= u'z') c -= 0x20;
      if (!upper && c >= u'A' && c <= u'Z') c += 0x20;
    }
    return s;
  };
  std::set<std::string> languages, changing;
  for (const std::string &name : KnownLocaleNames()) languages.insert(LanguageOf(name));
  for (const std::string &lang : languages) {
    for (const bool upper : {true, false}) {
      for (const std::u16string &t : texts) {
        if (IcuMap(upper, t, lang.c_str()) != asciiMap(upper, t)) changing.insert(lang);
      }
    }
  }
  EXPECT_GT(languages.size(), 150u);
  EXPECT_EQ(changing, (std::set<std::string>{"az", "tr"}));
  // The module tells those apart by the first letter before it parses.
  for (const std::string &name : KnownLocaleNames()) {
    if (changing.count(LanguageOf(name)) == 0) continue;
    const char c = static_cast<char>(name[0] | 0x20);
    EXPECT_TRUE(c == 't' || c == 'a') << name;
  }
}

// ASCII, mixed and non-ASCII texts under every locale ICU lists and every
// language it knows, in both directions, against ICU called directly.
TEST_P(CaseTest, AsciiAndMixedTextsMatchIcuUnderEveryLocale) {
  std::u16string allAscii;
  for (char16_t c = 1; c < 0x80; c++) allAscii += c;
  const std::vector<std::u16string> texts = {
      u"a", u"Z", u"hello, World! 0123", allAscii, u"a\0B"s, u"istanbul IZMIR",
      u"ijssel IJSSEL", std::u16string(40, u'i') + u"I",
      // Non-ASCII somewhere: first, inside the first block, past it, last.
      u"é", u"ab\u0130c", u"I\u0307", u"i\u0307", u"J\u0301", u"I\u0300 x",
      std::u16string(20, u'A') + u"\u00CC", std::u16string(33, u'x') + u"ß",
      u"ΣΑΣ word", u"abc ΣΑΣ", u"ΌΛΑ", u"ǅ a", u"\xD800" u"a",
  };
  std::vector<std::string> names = KnownLocaleNames();
  names.push_back("");
  for (const std::string &name : names) {
    for (const bool upper : {true, false}) {
      for (const std::u16string &t : texts) {
        const CallResult r = Call(upper ? "upper" : "lower", Value::text16(t), Loc(name));
        const std::u16string want = IcuMap(upper, t, name.c_str());
        ASSERT_EQ(r.text16, want) << (upper ? "upper" : "lower") << " under '" << name << "' of "
                                  << Units(t) << ": " << Units(r.text16) << "vs " << Units(want);
      }
    }
  }
}

// Out of memory on either resize: the host's out-of-memory result, and the
// buffer held so far released. The fault fires once, so the next call works.
TEST_P(CaseTest, OutOfMemory) {
  const std::u16string manyEszett(200, u'ß');
  struct Row {
    const char *label;
    Value input;
    int failingResize;
    bool nomem;
    std::u16string expected;
  };
  const std::vector<Row> rows = {
      {"first resize", Value::text("abc"), 1, true, u""},
      {"first resize of growing text", Value::text16(manyEszett), 1, true, u""},
      {"second resize", Value::text16(manyEszett), 2, true, u""},
      {"second resize after a short overflow", Value::text("ß"), 2, true, u""},
      // Text that keeps its length never asks a second time.
      {"second resize never made", Value::text("abc"), 2, false, u"ABC"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    const long blocks = heap_outstanding_blocks();
    heap_fail_nth_resize(row.failingResize);
    const CallResult r = Call("upper", row.input, kOneArg);
    heap_fail_nth_resize(0);
    if (row.nomem) {
      EXPECT_EQ(r.kind, ResultKind::NoMem) << describe(r);
    } else {
      ASSERT_EQ(r.kind, ResultKind::Text) << describe(r);
      EXPECT_EQ(r.text16, row.expected);
    }
    EXPECT_EQ(heap_outstanding_blocks(), blocks);

    const CallResult again = Call("upper", row.input, kOneArg);
    EXPECT_EQ(again.kind, ResultKind::Text) << "after the fault: " << describe(again);
  }
}

// Every code point alone, both directions, against ICU called directly with
// the default locale, which is what a call without a locale asks for. Where
// the full mapping is a single code point it must also be the code point's
// simple mapping from the Unicode character data: no unconditional special
// casing maps one code point to a different single one.
TEST_P(CaseTest, EveryCodePointMatchesIcu) {
  // Fixed, so that the simple mappings apply whatever the environment's
  // locale is.
  UErrorCode status = U_ZERO_ERROR;
  const std::string savedDefault = uloc_getDefault();
  uloc_setDefault("en_US", &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);

  // Sanitizer builds take a sample: every 7th code point still meets every
  // block and every kind of mapping.
  const UChar32 step = kSanitizerBuild ? 7 : 1;
  int failures = 0;
  long ownedResults = 0;
  const long destructors = conn_->stats().result_destructor_calls;
  for (UChar32 c = 0; c <= 0x10FFFF && failures < 20; c += step) {
    if (U_IS_SURROGATE(c)) continue;
    char16_t units[2];
    size_t n = 0;
    if (c > 0xFFFF) {
      units[n++] = static_cast<char16_t>(U16_LEAD(c));
      units[n++] = static_cast<char16_t>(U16_TRAIL(c));
    } else {
      units[n++] = static_cast<char16_t>(c);
    }
    const std::u16string_view in(units, n);
    // The argument arrives in the form of the representation under test.
    const Value value =
        GetParam() == TextRep::Utf16 ? Value::text16(in) : Value::text(utf16_to_utf8(in));

    for (const bool upper : {true, false}) {
      const CallResult r = conn_->call(upper ? "upper" : "lower", {value});
      if (r.kind == ResultKind::Text && !r.text_static) ++ownedResults;
      const std::u16string want = IcuMap(upper, in, nullptr);
      if (r.kind != ResultKind::Text || r.text16 != want) {
        ++failures;
        ADD_FAILURE() << (upper ? "upper" : "lower") << " of U+" << std::hex << c << ": got "
                      << describe(r) << " " << Units(r.text16) << "want " << Units(want);
        continue;
      }
      UChar32 single;
      size_t i = 0;
      U16_NEXT(r.text16.data(), i, r.text16.size(), single);
      if (i == r.text16.size()) {
        const UChar32 simple = upper ? u_toupper(c) : u_tolower(c);
        if (single != simple) {
          ++failures;
          ADD_FAILURE() << (upper ? "upper" : "lower") << " of U+" << std::hex << c
                        << " gives U+" << single << ", its simple mapping is U+" << simple;
        }
      }
    }
  }
  EXPECT_EQ(conn_->stats().result_destructor_calls - destructors, ownedResults);
  EXPECT_EQ(heap_outstanding_blocks(), 0);

  uloc_setDefault(savedDefault.c_str(), &status);
}

// No input the engine can pass makes ICU fail, so a minimal host of the
// test's own provokes it: it reports a negative length for the argument and
// its lenient heap grants the (equally negative) request with a real block, so
// ICU is handed a negative capacity and refuses with an illegal-argument
// error. The module must free that block and name the routine of the
// direction it took.
namespace bad_length_host {

std::u16string g_input;
void *g_userData = nullptr;
std::vector<void *> g_freed;
std::vector<void *> g_resized;
std::string g_error;
int g_results = 0;  // results other than the error
std::vector<RegistrationAttempt> g_registered;

int register_function(HostConnection *, const char *zName, int nArg, int flags, void *pUserData,
                      HostScalarFn xFunc, HostScalarFn xStep, HostFinalFn xFinal) {
  g_registered.push_back({zName, nArg, flags, pUserData, xFunc, xStep, xFinal, 0});
  return 0;
}
void *mem_resize(void *p, int) {
  void *block = std::realloc(p, 64);
  g_resized.push_back(block);
  return block;
}
void mem_free(void *p) {
  if (p != nullptr) g_freed.push_back(p);
  std::free(p);
}
void *function_user_data(HostContext *) { return g_userData; }
const void *arg_utf16(HostValue *) { return g_input.data(); }
int arg_utf16_bytes(HostValue *) { return -2; }
char *format_into(int nSize, char *zBuf, const char *zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  std::vsnprintf(zBuf, static_cast<size_t>(nSize), zFormat, ap);
  va_end(ap);
  return zBuf;
}
void set_error_result(HostContext *, const char *zText, int nBytes) {
  g_error = nBytes < 0 ? std::string(zText) : std::string(zText, static_cast<size_t>(nBytes));
}
void set_utf16_result(HostContext *, const void *, int, HostDestructorFn) { ++g_results; }
void set_nomem_result(HostContext *) { ++g_results; }

}  // namespace bad_length_host

TEST(CaseIcuFailureTest, ReleasesTheBufferAndNamesTheRoutine) {
  namespace h = bad_length_host;
  HostRoutines routines{};
  routines.register_function = h::register_function;
  routines.mem_resize = h::mem_resize;
  routines.mem_free = h::mem_free;
  routines.function_user_data = h::function_user_data;
  routines.arg_utf16 = h::arg_utf16;
  routines.arg_utf16_bytes = h::arg_utf16_bytes;
  routines.format_into = h::format_into;
  routines.set_error_result = h::set_error_result;
  routines.set_utf16_result = h::set_utf16_result;
  routines.set_nomem_result = h::set_nomem_result;

  void *library = dlopen(TABULON3_ICU_BUILD_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto init = reinterpret_cast<HostModuleInitFn>(dlsym(library, "tabulon3_icu_init"));
  ASSERT_NE(init, nullptr) << dlerror();
  int connectionToken = 0;  // never dereferenced: only a non-null marker here
  auto *conn = reinterpret_cast<HostConnection *>(&connectionToken);
  ASSERT_EQ(init(conn, nullptr, &routines), 0);

  HostScalarFn caseFn = nullptr;
  for (const RegistrationAttempt &row : h::g_registered) {
    if (row.name == "upper" && row.nArg == 1) caseFn = row.xFunc;
  }
  ASSERT_NE(caseFn, nullptr);

  struct Row {
    const char *label;
    void *userData;
    const char *error;
  };
  const Row rows[] = {
      {"upper", conn, "ICU error: u_strToUpper(): U_ILLEGAL_ARGUMENT_ERROR"},
      {"lower", nullptr, "ICU error: u_strToLower(): U_ILLEGAL_ARGUMENT_ERROR"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    h::g_input = u"abc";
    h::g_userData = row.userData;
    h::g_freed.clear();
    h::g_resized.clear();
    h::g_error.clear();
    h::g_results = 0;
    int contextToken = 0;
    int valueToken = 0;
    HostValue *argv[] = {reinterpret_cast<HostValue *>(&valueToken)};
    caseFn(reinterpret_cast<HostContext *>(&contextToken), 1, argv);
    EXPECT_EQ(h::g_error, row.error);
    EXPECT_EQ(h::g_results, 0);
    EXPECT_EQ(h::g_resized.size(), 1u);
    EXPECT_EQ(h::g_freed, h::g_resized) << "the buffer must be freed exactly once";
  }
  dlclose(library);
}

}  // namespace
}  // namespace tabulon
