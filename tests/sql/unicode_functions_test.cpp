/*
 * Checks the Unicode SQL built-ins by calling them straight from their table, with no SQL parser
 * or database between. A test hands rows of arguments to a call site, which turns them into
 * built-in arguments, runs the function and renders the answer as one string to compare. The site
 * keeps the function's state from one call to the next, so the order of rows matters: a later row
 * also shows that state left by an earlier one does no harm. Beyond the tables, answers are
 * compared with ICU's own over dictionary words, and random text is checked for properties that
 * must hold whatever the input.
 */
#include "sql/function/unicode_functions.h"

#include <gtest/gtest.h>
#include <unicode/translit.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using tabulon::sql::ValueType;
using tabulon::sql::BuiltinArg;
using tabulon::sql::BuiltinCall;
using tabulon::sql::BuiltinDef;
using tabulon::sql::BuiltinResult;
using tabulon::sql::BuiltinState;
using tabulon::sql::CollationInfo;

// Looks the name up by a linear scan of the built-in table. An unknown name records a failure but
// does not stop the test; table[0] is returned just because a reference needs something to refer
// to, so later messages from the same test then concern the wrong function.
const BuiltinDef &def(const char *name) {
  size_t count = 0;
  const BuiltinDef *table = tabulon::sql::unicode_functions(&count);
  for (size_t i = 0; i < count; i++) {
    if (std::strcmp(table[i].name, name) == 0) return table[i];
  }
  ADD_FAILURE() << "no built-in " << name;
  return table[0];
}

// Holds its text in a std::string of its own, so that whole tables of rows can be built before any
// call; Site::call makes the BuiltinArg from it. The collation is a bare pointer, not owned, and
// must outlive the call.
struct Arg {
  ValueType type = ValueType::Null;
  int64_t integer = 0;
  std::string text;
  const CollationInfo *collation = nullptr;
};
Arg T(std::string s, const CollationInfo *c = nullptr) { return {ValueType::Text, 0, std::move(s), c}; }
Arg I(int64_t v) { return {ValueType::Integer, v, "", nullptr}; }
// Relies on the defaults in Arg: a type of Null, with the other fields unused.
const Arg N{};

// One call site: its state and result buffer live across calls, as in a
// statement.
class Site {
 public:
  // state_ starts out null, so the first call at a site is the one that finds no state, as at the
  // start of a statement.
  explicit Site(const char *function) : def_(def(function)) {}

  // "NULL", "7", "'text'" or "error: message".
  std::string call(const std::vector<Arg> &args) {
    // A text result may point into these arguments rather than at bytes of its own, so everything
    // that reads it has to happen before this function returns.
    std::vector<BuiltinArg> views;
    for (const Arg &a : args) {
      BuiltinArg v;
      v.type = a.type;
      v.integer = a.integer;
      v.text = a.text;
      v.collation = a.collation;
      views.push_back(v);
    }
    // The buffer is reused, so what the last call left must go first: a function that sets nothing
    // then answers NULL, and an old error cannot pass for a new one. The integer and real fields
    // can stay, as they are read just when the type names them.
    result_.type = ValueType::Null;
    result_.text = {};
    result_.error.clear();
    result_.nomem = false;
    // The owning pointer itself is passed, not the object it holds, so the function can create,
    // keep or replace the state, and the next call at this site sees the outcome.
    BuiltinCall c{state_, views.data(), static_cast<int>(views.size()), result_};
    def_.fn(c);
    // Cleared before the early returns, so that an error or a NULL does not leave the answer of an
    // earlier call standing.
    viewedArg_ = false;
    if (!result_.error.empty()) return "error: " + result_.error;
    if (result_.nomem) return "nomem";
    switch (result_.type) {
      case ValueType::Null:
        return "NULL";
      case ValueType::Integer:
        return std::to_string(result_.integer);
      case ValueType::Real: {
        char buf[tabulon::sql::kRealChars];
        return std::string(buf, tabulon::sql::format_real(result_.real, buf));
      }
      case ValueType::Text:
        // Compares addresses, since equal bytes would not tell a copy from a view. Just the start
        // is compared; the length is covered by callers that also compare the text.
        viewedArg_ = !args.empty() && args[0].type == ValueType::Text &&
                     result_.text.data() == views[0].text.data();
        // Copies the bytes out while they are still valid. The quotes keep the text 7 apart from
        // the integer 7, and the text NULL apart from a NULL.
        return "'" + std::string(result_.text) + "'";
    }
    return "?";
  }
  // Whether the last text answered was the first argument's own bytes.
  bool viewed_arg() const { return viewedArg_; }
  // Ownership stays with the site; the pointer serves to see whether two calls used the same state
  // object.
  BuiltinState *state() const { return state_.get(); }

 private:
  const BuiltinDef &def_;
  std::unique_ptr<BuiltinState> state_;
  BuiltinResult result_;
  bool viewedArg_ = false;
};

struct Row {
  const char *name;
  std::vector<Arg> args;
  std::string expected;  // "error: ..." matches a message that contains the rest
};

// Runs the rows in order. A plain expected value must equal the whole rendered answer, while an
// expected error needs to be just a part of the message, so a row can leave out the function's
// name.
void check_rows(const char *function, const std::vector<Row> &rows) {
  Site site(function);  // one site for all rows: state carried between them must not leak
  for (const Row &row : rows) {
    const std::string got = site.call(row.args);
    // rfind with position 0 can match at the very start alone, which makes it a prefix test.
    if (row.expected.rfind("error: ", 0) == 0) {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << function << ": " << row.name << ": " << got;
      // substr(7) drops the 7 characters of "error: ". The rest may stand anywhere in the message:
      // "unknown normalization form '1'" is found even though "normalize: " comes before it.
      EXPECT_NE(got.find(row.expected.substr(7)), std::string::npos)
          << function << ": " << row.name << ": " << got;
    } else {
      EXPECT_EQ(got, row.expected) << function << ": " << row.name;
    }
  }
}

std::string q(const std::string &s) { return "'" + s + "'"; }

// Precomposed and decomposed forms used below.
const std::string e_acute = "\xC3\xA9";         // é
const std::string e_comb = "e\xCC\x81";         // e + U+0301
const std::string hangul = "\xED\x95\x9C";       // 한 U+D55C
const std::string jamo = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";  // U+1112 U+1161 U+11AB
// a + U+0301 (class 230) + U+0323 (class 220): decomposition reorders them,
// composition takes the dot below into U+1EA1.
const std::string a_acute_dot = "a\xCC\x81\xCC\xA3";
// Canonical order: the mark of class 220 comes before the one of class 230.
const std::string a_dot_acute = "a\xCC\xA3\xCC\x81";
// The acute stays a separate mark after U+1EA1, as Unicode has no single character for a with both
// marks.
const std::string a_dot_composed_acute = "\xE1\xBA\xA1\xCC\x81";

TEST(Normalize, Forms) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows: in
  // "\x9F" "E" the E would otherwise become part of the escape. The ligature U+FB01 gives "fi" in
  // the compatibility forms, hence "fix" with the x behind it. In the first ill-formed row the
  // byte FF stands between e and U+0301, so the two must not compose across it.
  check_rows("normalize", {
      {"default is NFC", {T(e_comb)}, q(e_acute)},
      {"NFC composes", {T("caf" + e_comb), T("NFC")}, q("caf" + e_acute)},
      {"NFD decomposes", {T(e_acute), T("NFD")}, q(e_comb)},
      {"form name in any case", {T(e_acute), T("nfd")}, q(e_comb)},
      {"Hangul NFD", {T(hangul), T("NFD")}, q(jamo)},
      {"Hangul NFC", {T(jamo), T("NFC")}, q(hangul)},
      {"NFD reorders marks", {T(a_acute_dot), T("NFD")}, q(a_dot_acute)},
      {"NFC reorders and composes", {T(a_acute_dot), T("NFC")}, q(a_dot_composed_acute)},
      {"NFKC folds a ligature", {T("\xEF\xAC\x81" "x"), T("NFKC")}, q("fix")},
      {"NFKD circled digit", {T("\xE2\x91\xA0"), T("NFKD")}, q("1")},
      {"NFKC_Casefold", {T("Stra\xC3\x9F" "E"), T("NFKC_Casefold")}, q("strasse")},
      {"NFKC_Casefold ASCII", {T("ABC"), T("nfkc_casefold")}, q("abc")},
      {"NFKC_Casefold drops a soft hyphen", {T("ab\xC2\xAD"), T("NFKC_Casefold")}, q("ab")},
      {"Ångström sign", {T("\xE2\x84\xAB"), T("NFC")}, q("\xC3\x85")},
      {"empty", {T(""), T("NFD")}, q("")},
      {"integer", {I(42)}, q("42")},
      {"NULL text", {N}, "NULL"},
      {"NULL form", {T("x"), N}, "NULL"},
      {"unknown form", {T("x"), T("NFX")},
       "error: normalize: unknown normalization form 'NFX' - should be one of: NFC NFD NFKC NFKD "
       "NFKC_Casefold"},
      {"integer form", {T("x"), I(1)}, "error: unknown normalization form '1'"},
      // Ill-formed bytes are kept and combine with nothing.
      {"ill-formed kept NFC", {T("e\xFF\xCC\x81")}, q("e\xFF\xCC\x81")},
      {"ill-formed kept NFD", {T(e_acute + "\xFF" + e_acute), T("NFD")},
       q(e_comb + "\xFF" + e_comb)},
      {"truncated sequence NFD", {T(e_acute + "\xE2\x82"), T("NFD")}, q(e_comb + "\xE2\x82")},
  });
}

TEST(Normalize, TextInTheFormIsAnsweredAsItIs) {
  const struct {
    std::string text;
    const char *form;
  } cases[] = {{"caf" + e_acute, "NFC"}, {e_comb, "NFD"}, {"plain ascii", "NFD"},
               {"abc", "NFKC_Casefold"}, {hangul, "NFKC"}, {"a\xFF", "NFC"},
               {jamo, "NFKD"}, {a_dot_acute + "\xFF", "NFD"}};
  // One site serves all the forms, so the form changes from call to call and state for the
  // previous one must not be applied to the next.
  Site site("normalize");
  for (const auto &c : cases) {
    EXPECT_EQ(site.call({T(c.text), T(c.form)}), q(c.text)) << c.form;
    // Whether the text was viewed is settled inside call(), so it can be asked here although the
    // argument is already gone.
    EXPECT_TRUE(site.viewed_arg()) << c.form << ": copied";
  }
}

TEST(IsNormalized, Forms) {
  // Ill-formed bytes do not count against a text by themselves; what surrounds them is still
  // judged. FF followed by the acute and then the dot below gives 0 for NFD, because the class 230
  // mark comes before the class 220 one.
  check_rows("is_normalized", {
      {"NFC yes", {T(e_acute)}, "1"},
      {"NFC no", {T(e_comb)}, "0"},
      {"NFD no", {T(e_acute), T("NFD")}, "0"},
      {"NFD yes", {T(e_comb), T("NFD")}, "1"},
      {"Hangul syllable is NFC", {T(hangul), T("NFC")}, "1"},
      {"jamo are not NFC", {T(jamo), T("NFC")}, "0"},
      {"marks out of order", {T(a_acute_dot), T("NFD")}, "0"},
      {"casefold no", {T("Stra\xC3\x9F" "e"), T("NFKC_Casefold")}, "0"},
      {"casefold yes", {T("strasse"), T("NFKC_Casefold")}, "1"},
      {"empty", {T("")}, "1"},
      {"ill-formed, rest normalized", {T("a\xFF" + e_acute)}, "1"},
      {"ill-formed NFD yes", {T(e_comb + "\xFF"), T("NFD")}, "1"},
      {"ill-formed NFD marks out of order", {T("\xFF\xCC\x81\xCC\xA3"), T("NFD")}, "0"},
      {"NULL", {N}, "NULL"},
      {"unknown form", {T("x"), T("NFKD_Casefold")}, "error: unknown normalization form"},
  });
}

TEST(StripAccents, Rows) {
  // The expected values are those of canonical decomposition, removal of nonspacing marks and
  // recomposition. Without the last step the Hangul syllable would come back as three jamo. Sharp
  // s and the fi ligature have no canonical decomposition and stay. Text made up of marks alone
  // becomes empty text, not NULL.
  check_rows("strip_accents", {
      {"French", {T("cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e")}, q("creme brulee")},
      {"capital", {T("\xC3\x89" "cole")}, q("Ecole")},
      {"decomposed input", {T("caf" + e_comb)}, q("cafe")},
      {"Angstrom", {T("\xC3\x85ngstr\xC3\xB6m")}, q("Angstrom")},
      {"sharp s has no accent", {T("Stra\xC3\x9F" "e")}, q("Stra\xC3\x9F" "e")},
      {"Vietnamese stacked marks", {T("Vi\xE1\xBB\x87t")}, q("Viet")},
      {"Greek tonos", {T("\xCE\xAC")}, q("\xCE\xB1")},
      {"Hangul recomposed", {T(hangul)}, q(hangul)},
      {"compatibility forms stay", {T("\xEF\xAC\x81")}, q("\xEF\xAC\x81")},
      {"ill-formed kept", {T(e_acute + "\xFF" + e_comb)}, q("e\xFF" "e")},
      {"only marks", {T("\xCC\x81\xCC\xA3")}, q("")},
      {"ascii", {T("plain")}, q("plain")},
      {"integer", {I(-7)}, q("-7")},
      {"NULL", {N}, "NULL"},
  });
}

TEST(Transliterate, Rows) {
  // The ID changes between rows, returns to an earlier one, and is once invalid. As the site is
  // shared, each change must bring in the right transform, and the failed creation must not spoil
  // the call that follows it.
  check_rows("transliterate", {
      {"Latin-ASCII", {T("Stra\xC3\x9F" "e \xC5\x93uvre"), T("Any-Latin; Latin-ASCII")},
       q("Strasse oeuvre")},
      {"Cyrillic", {T("\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"), T("Cyrillic-Latin")},
       q("Moskva")},
      {"de-ASCII", {T("M\xC3\xBCller"), T("de-ASCII")}, q("Mueller")},
      {"Greek to ASCII", {T("\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1"), T("Greek-Latin; Latin-ASCII")},
       q("Athena")},
      {"back to the first ID", {T("\xC3\xA9t\xC3\xA9"), T("Any-Latin; Latin-ASCII")}, q("ete")},
      {"ill-formed kept", {T("\xC3\xA9\xFF"), T("Latin-ASCII")}, q("e\xFF")},
      {"invalid ID", {T("x"), T("No-Such-Transform")},
       "error: transliterate: ICU error: Transliterator::createInstance(): U_INVALID_ID"},
      {"works again after an invalid ID", {T("\xC3\xA9"), T("Latin-ASCII")}, q("e")},
      {"NULL text", {N, T("Latin-ASCII")}, "NULL"},
      {"NULL ID", {T("x"), N}, "NULL"},
  });
}

TEST(Transliterate, KeepsTheCompiledTransformWhileTheIdStays) {
  Site site("transliterate");
  // ASSERT stops the test here on a failure, since the comparison of state pointers below means
  // nothing unless the first call worked.
  ASSERT_EQ(site.call({T("\xC3\xA9"), T("Latin-ASCII")}), "'e'");
  BuiltinState *first = site.state();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(site.call({T("\xC3\xBC"), T("Latin-ASCII")}), "'u'");
  // The text changed and the ID did not, so the state object must be the very same one, not an
  // equal one built anew.
  EXPECT_EQ(site.state(), first);
}

// Rule-based parts hold a process-wide lock inside ICU for every call: the
// shell keeps such statements on one thread.
TEST(Transliterate, WhichIdsQueueOnIcusLock) {
  // One rule-based part is enough to make a whole compound ID serialize, as in "NFD; Latin-ASCII",
  // where NFD alone would not. A set in brackets, such as [:Latin:] or [a-z], filters characters
  // and has no say in the answer.
  const struct {
    const char *id;
    bool serializes;
  } rows[] = {
      {"de-ASCII", true},
      {"Latin-ASCII", true},
      {"Any-Latin", true},  // rule-based for every script but Latin
      {"Greek-Latin", true},
      {"NFD; Latin-ASCII", true},
      {"[:Latin:] NFD; Latin-ASCII; NFC", true},
      {"NFD", false},
      {"NFD; [:Nonspacing Mark:] Remove; NFC", false},
      {"[a-z] Any-Upper", false},
      {"Any-Lower; Any-Title; Null", false},
      {"Any-Hex; Hex-Any; Any-Name", false},
      {"No-Such-Transform", false},  // fails on its first row instead
      {"", false},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(tabulon::sql::transliteration_serializes(row.id), row.serializes) << row.id;
  }
}

// These live at namespace scope because arguments carry their addresses, and one test compares the
// addresses themselves.
const CollationInfo fr1{"fr1", "fr_FR", "PRIMARY"};
const CollationInfo de1{"de1", "de_DE", "PRIMARY"};
const CollationInfo frTertiary{"fr3", "fr_FR", "TERTIARY"};
const CollationInfo enSecondary{"en2", "en", "secondary"};
const CollationInfo rootDefault{"root", "", ""};
// Has a strength that the functions reject, for the error row in the contains table.
const CollationInfo badStrength{"bad", "en", "QUATERNARY"};

TEST(Contains, Rows) {
  // With a collation on either argument the search follows its rules; with none it compares bytes.
  // Take "cafe" in "caf" + e + U+0301: at tertiary strength the match would have to end between e
  // and its accent, so the answer is 0; at primary strength the accent carries no weight and the
  // match takes it in, giving 1; as bytes the prefix is simply there, giving 1. The last row
  // reuses the site right after the rejected strength.
  check_rows("contains", {
      {"accent and case ignored", {T("Un Caf\xC3\xA9 noir"), T("cafe", &fr1)}, "1"},
      {"COLLATE on the text", {T("Un Caf\xC3\xA9 noir", &fr1), T("cafe")}, "1"},
      {"sharp s expands", {T("Hauptstra\xC3\x9F" "e"), T("STRASSE", &de1)}, "1"},
      {"absent", {T("Hauptstra\xC3\x9F" "e"), T("weg", &de1)}, "0"},
      {"bytes without COLLATE", {T("Un Caf\xC3\xA9 noir"), T("cafe")}, "0"},
      {"bytes found", {T("Un Caf\xC3\xA9 noir"), T("Caf")}, "1"},
      // e + U+0301: 'cafe' would end inside the combining sequence.
      {"match inside a combining sequence", {T("caf" + e_comb), T("cafe", &frTertiary)}, "0"},
      {"primary takes the whole sequence", {T("caf" + e_comb), T("cafe", &fr1)}, "1"},
      {"bytes see the prefix", {T("caf" + e_comb), T("cafe")}, "1"},
      {"no match starts inside one", {T(e_comb + "x"), T("\xCC\x81x", &frTertiary)}, "0"},
      {"jamo inside a syllable", {T(hangul), T("\xE1\x84\x92", &rootDefault)}, "0"},
      {"canonically equivalent", {T("caf" + e_acute), T("caf" + e_comb, &frTertiary)}, "1"},
      {"secondary keeps accents", {T("r\xC3\xA9sum\xC3\xA9"), T("resume", &enSecondary)}, "0"},
      {"secondary ignores case",
       {T("R\xC3\x89SUM\xC3\x89"), T("r\xC3\xA9sum\xC3\xA9", &enSecondary)}, "1"},
      {"empty pattern", {T("abc"), T("", &fr1)}, "1"},
      {"empty pattern bytes", {T("abc"), T("")}, "1"},
      {"empty text", {T(""), T("a", &fr1)}, "0"},
      {"a pattern the collation ignores", {T("abc"), T("\xCC\x81", &fr1)}, "1"},
      {"empty both", {T("", &fr1), T("")}, "1"},
      {"ill-formed text", {T("\xFF" "Caf\xC3\xA9\xE2\x82"), T("cafe", &fr1)}, "1"},
      {"ill-formed pattern", {T("abc"), T("\xFF", &fr1)}, "0"},
      {"integer", {I(12345), T("234", &fr1)}, "1"},
      {"NULL text", {N, T("a", &fr1)}, "NULL"},
      {"NULL pattern", {T("a"), N}, "NULL"},
      {"unknown strength", {T("a"), T("a", &badStrength)}, "error: unknown collation strength"},
      {"after an error", {T("ECOLE"), T("\xC3\xA9" "cole", &fr1)}, "1"},
  });
}

// instr's collation half: character positions, with the searcher kept while
// the pattern and collation stay.
TEST(CollationPosition, Rows) {
  // Positions count characters from 1, and 0 means absent. In "na\xC3\xAFve caf\xC3\xA9" six
  // characters come before the match, so the answer is 7, although they take seven bytes. The
  // emoji is one character but two UTF-16 units, so the match after it is at 2, not 3.
  const struct {
    const char *name;
    std::string text, pattern;
    const CollationInfo *collation;
    int64_t expected;
  } cases[] = {
      {"ascii", "Un Caf\xC3\xA9 noir", "cafe", &fr1, 4},
      {"after accented letters", "na\xC3\xAFve caf\xC3\xA9", "CAFE", &fr1, 7},
      {"characters, not UTF-16 units", "\xF0\x9F\x98\x80" "cafe", "cafe", &fr1, 2},
      {"combining marks count", e_comb + " cafe", "cafe", &fr1, 4},
      {"an ill-formed sequence is one character", "\xE2\x82" "x", "x", &fr1, 2},
      {"same pattern again", "xx cafe", "cafe", &fr1, 4},
      {"other collation", "strasse", "STRA\xC3\x9F" "E", &de1, 1},
      {"absent", "abc", "d", &de1, 0},
      {"empty pattern", "abc", "", &de1, 1},
      {"first of several", "Caf\xC3\xA9 cafe", "cafe", &fr1, 1},
  };
  // Declared outside the loop so that the searcher made for one row is there for the next: rows
  // that repeat the pattern and collation can reuse it, and a row that changes either must not be
  // answered by the old one.
  std::unique_ptr<BuiltinState> state;
  for (const auto &c : cases) {
    std::string error;
    EXPECT_EQ(tabulon::sql::collation_position(state, c.text, c.pattern, *c.collation, &error),
              c.expected)
        << c.name << ": " << error;
  }
}

TEST(GoverningCollation, TextFirstThenPattern) {
  BuiltinArg x, y;
  // The results are compared as addresses: null when neither side has a collation, the pattern's
  // when it alone has one, and the text's once both do.
  EXPECT_EQ(tabulon::sql::governing_collation(x, y), nullptr);
  y.collation = &de1;
  EXPECT_EQ(tabulon::sql::governing_collation(x, y), &de1);
  x.collation = &fr1;
  EXPECT_EQ(tabulon::sql::governing_collation(x, y), &fr1);
}

// Independent answers from ICU's UTF-16 interface over real words: every
// form of every 20th word of the French list and of its decomposition, and
// strip_accents against ICU's own transform for the same job.
std::vector<std::string> sample_words() {
  std::vector<std::string> words;
  std::ifstream in("/usr/share/dict/french");
  std::string line;
  for (size_t i = 0; std::getline(in, line); i++) {
    if (i % 20 == 0) words.push_back(line);
  }
  return words;
}

std::u16string to16(const std::string &s) {
  // UTF-16 takes no more units than UTF-8 takes bytes, at worst one unit for one byte, so this
  // size plus a terminator is enough. For the two bytes of U+00E9 there is room for 3 units, n
  // becomes 1, and resize cuts the string to that.
  std::u16string out(s.size() + 1, u'\0');
  int32_t n = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &n, s.data(),
                static_cast<int32_t>(s.size()), &st);
  out.resize(n);
  return out;
}

std::string to8(const std::u16string &s) {
  // One unit needs at most 3 bytes. A surrogate pair becomes 4 bytes, which fits in the 6 reserved
  // for its two units.
  std::string out(s.size() * 3 + 1, '\0');
  int32_t n = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n, s.data(),
              static_cast<int32_t>(s.size()), &st);
  out.resize(n);
  return out;
}

std::string icu_normalize(const UNormalizer2 *n, const std::string &s) {
  const std::u16string in = to16(s);
  std::u16string out(in.size() * 4 + 8, u'\0');
  UErrorCode st = U_ZERO_ERROR;
  const int32_t len = unorm2_normalize(n, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &st);
  out.resize(len);
  return to8(out);
}

TEST(Oracle, FrenchWordsAgreeWithIcu) {
  const std::vector<std::string> words = sample_words();
  if (words.empty()) GTEST_SKIP() << "no /usr/share/dict/french";
  UErrorCode st = U_ZERO_ERROR;
  // ICU owns these normalizers, so they are not closed here. A call that is handed a failed status
  // returns at once, which lets a single check after the table cover all of them.
  const struct {
    const char *form;
    const UNormalizer2 *n;
  } forms[] = {{"NFC", unorm2_getNFCInstance(&st)},
               {"NFD", unorm2_getNFDInstance(&st)},
               {"NFKC", unorm2_getNFKCInstance(&st)},
               {"NFKD", unorm2_getNFKDInstance(&st)},
               {"NFKC_Casefold", unorm2_getNFKCCasefoldInstance(&st)}};
  ASSERT_TRUE(U_SUCCESS(st));
  // createInstance hands the transform over to the caller, hence the unique_ptr.
  std::unique_ptr<icu::Transliterator> strip(icu::Transliterator::createInstance(
      "NFD; [:Nonspacing Mark:] Remove; NFC", UTRANS_FORWARD, st));
  ASSERT_TRUE(U_SUCCESS(st));
  Site normalize("normalize"), isNormalized("is_normalized"), stripAccents("strip_accents");
  for (const std::string &word : words) {
    // forms[1] must remain NFD: it yields the decomposed spelling of the word, so that each form
    // is tried on composed and on decomposed input.
    for (const std::string &text : {word, icu_normalize(forms[1].n, word)}) {
      for (const auto &f : forms) {
        const std::string expected = icu_normalize(f.n, text);
        ASSERT_EQ(normalize.call({T(text), T(f.form)}), q(expected)) << f.form << " " << text;
        // A text is in a form exactly when ICU's normalization to that form leaves its bytes
        // unchanged.
        ASSERT_EQ(isNormalized.call({T(text), T(f.form)}), expected == text ? "1" : "0")
            << f.form << " " << text;
      }
      // The transform rewrites its argument in place, so each text gets a fresh UnicodeString.
      // toUTF8String appends, so the target has to start out empty.
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
      strip->transliterate(u);
      std::string stripped;
      u.toUTF8String(stripped);
      ASSERT_EQ(stripAccents.call({T(text)}), q(stripped)) << text;
    }
  }
}

// Random mixes of letters, marks in and out of order, Hangul, compatibility
// forms and ill-formed bytes: normalizing twice changes nothing more,
// is_normalized agrees with normalize, and nothing fails.
TEST(Properties, RandomTextNormalizesOnce) {
  // The last two are U+0958 and U+0344, which decompose but are not put together again by
  // composition, so even NFC makes them longer. The three single jamo form a syllable when they
  // happen to fall side by side in order.
  const char *pieces[] = {"a", "e", "A", "\xCC\x81", "\xCC\xA3", "\xC3\xA9", hangul.c_str(),
                          "\xE1\x84\x92", "\xE1\x85\xA1", "\xE1\x86\xAB", "\xFF", "\xE2\x82",
                          "\xEF\xAC\x81", "\xC3\x9F", "\xC2\xAD", "\xF0\x9F\x98\x80", "\xCE\x91",
                          "\xE0\xA5\x98", "\xCD\x84"};
  // The seed is fixed and the standard defines the sequence of mt19937, so a failing text turns up
  // again on the next run.
  std::mt19937 rng(15);
  Site normalize("normalize"), again("normalize"), isNormalized("is_normalized");
  Site strip("strip_accents"), translit("transliterate"), contains("contains");
  for (int round = 0; round < 400; round++) {
    std::string x;
    // Takes 0 to 7 pieces, so the empty text is among the inputs.
    for (size_t k = rng() % 8; k > 0; k--) x += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    for (const char *form : {"NFC", "NFD", "NFKC", "NFKD", "NFKC_Casefold"}) {
      const std::string y = normalize.call({T(x), T(form)});
      // The next line cuts off the quotes, which makes sense just for a text answer; an error or
      // NULL has to end the test first.
      ASSERT_EQ(y.front(), '\'') << form << " " << x << ": " << y;
      const std::string yText = y.substr(1, y.size() - 2);
      EXPECT_EQ(again.call({T(yText), T(form)}), y) << form << " " << x;
      EXPECT_EQ(isNormalized.call({T(yText), T(form)}), "1") << form << " " << x;
      EXPECT_EQ(isNormalized.call({T(x), T(form)}), yText == x ? "1" : "0") << form << " " << x;
    }
    EXPECT_EQ(strip.call({T(x)}).front(), '\'') << x;
    EXPECT_EQ(translit.call({T(x), T("Any-Latin; Latin-ASCII")}).front(), '\'') << x;
    // The cut falls on any byte from 0 to the full length, so the pattern may be empty or end
    // inside a character. A prefix in bytes need not match under a collation, so either 0 or 1 is
    // accepted and just errors are ruled out.
    const std::string pattern = x.substr(0, rng() % (x.size() + 1));
    const std::string found = contains.call({T(x), T(pattern, &fr1)});
    EXPECT_TRUE(found == "0" || found == "1") << x << ": " << found;
  }
}

}  // namespace

