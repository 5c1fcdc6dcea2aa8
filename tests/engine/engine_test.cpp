// Tests of the host engine on its own: it is driven through the routine table
// with small fake callbacks, as a module would drive it, so that the contracts
// modules rely on (ownership, destructors, caches, copying) are pinned down
// without any real module.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/call_result.h"
#include "engine/connection.h"
#include "engine/heap.h"
#include "engine/loader.h"
#include "engine/routines.h"
#include "engine/sanitizer.h"
#include "engine/value.h"

using namespace tabulon;

namespace {

// The fake callbacks and registration helpers reach the engine through this table, as a module
// would; only the heap tests and test bodies also use the engine's own functions directly. The
// table is one object for the process, so calling this repeatedly costs nothing.
const HostRoutines *api() { return host_routines(); }

// What the fake callbacks saw and did; per thread, so the threaded test can
// use the same callbacks.
struct Probe {
  // Raised by returnUserInt, recordContext and cacheArg0; the other callbacks leave it alone.
  int calls = 0;
  int constructed = 0;       // cached objects made
  int destroyed = 0;         // cached objects destroyed
  // cacheArg0 fills this before it looks at the cache. cacheOutOfRange fills it after its two
  // attaches instead, so there it counts the destructors that ran inside set_arg_cache.
  int destroyedAtEntry = 0;  // `destroyed` when the last call started
  int resultFrees = 0;       // result buffers released
  // A copy of resultFrees taken as a callback's last step. It separates buffers released because a
  // later result replaced them from buffers the engine releases once the callback has returned.
  // Callbacks that don't set it leave 0.
  int freesBeforeReturn = 0;
  void *userData = nullptr;
  HostConnection *connection = nullptr;
  std::vector<int> collationsDestroyed;  // tags, in order
  std::vector<int> collationArgs;        // tags the compare callback saw
  // -1 means that no compare callback has run, since a real length is 0 or more.
  int leftBytes = -1;
  int rightBytes = -1;
  std::u16string left16, right16;
  std::string left8, right8;
};
// EngineTest::SetUp resets the copy of the thread that runs the tests. A thread started inside a
// test has its own, and the threaded test resets that itself.
thread_local Probe g;

// Registers a scalar function: the step callback and the one after it stay null. The engine's code
// is returned rather than asserted, so that tests can expect a refusal. userData is passed as a
// bare pointer, so what it points at has to outlive the calls.
int register_fn(Connection &c, const char *name, int nArg, int flags, HostScalarFn fn,
                void *userData = nullptr) {
  return api()->register_function(c.handle(), name, nArg, flags, userData, fn, nullptr, nullptr);
}

// ---- Fake callbacks -------------------------------------------------------------

void returnUserInt(HostContext *ctx, int, HostValue **) {
  ++g.calls;
  // The user data must point at a live int. Tests give each registration its own number, so the
  // answer shows which registration the engine picked.
  api()->set_int_result(ctx, *static_cast<int *>(api()->function_user_data(ctx)));
}

void recordContext(HostContext *ctx, int, HostValue **) {
  ++g.calls;
  g.userData = api()->function_user_data(ctx);
  g.connection = api()->context_connection(ctx);
}

// Destructor for result buffers. It frees through the host heap, so the buffer must come from
// there, as heapText16's does; a missed call shows both in resultFrees and as an outstanding block
// at the end of the test.
void countingFree(void *p) {
  ++g.resultFrees;
  api()->mem_free(p);
}

// A host-heap UTF-16 buffer holding text, with a terminator.
void *heapText16(const std::u16string &text) {
  // One extra unit for the terminator, two bytes a unit: u"abc" takes (3 + 1) * 2 = 8 bytes, of
  // which a callback hands over 6 as the text's length. A text with a NUL inside keeps it, since
  // size() counts it.
  size_t bytes = (text.size() + 1) * 2;
  void *p = api()->mem_resize(nullptr, static_cast<int>(bytes));
  std::memcpy(p, text.c_str(), bytes);
  return p;
}

// Destructor for cached objects, which are plain host-heap blocks. The count tells when the engine
// let go of an object; the free keeps the heap balanced for TearDown.
void destroyCached(void *p) {
  ++g.destroyed;
  api()->mem_free(p);
}

// Caches an object for argument 0 when none is there; answers 1 when an
// object is attached after the call's own attach, 0 when the host dropped it.
void cacheArg0(HostContext *ctx, int, HostValue **) {
  ++g.calls;
  // Taken before the look-up and the attach, so it holds just the destructor runs that came before
  // this callback's body, including one for an object dropped because the argument changed.
  g.destroyedAtEntry = g.destroyed;
  void *p = api()->get_arg_cache(ctx, 0);
  if (!p) {
    ++g.constructed;
    api()->set_arg_cache(ctx, 0, api()->mem_resize(nullptr, 32), destroyCached);
    // Asked again rather than reusing the pointer passed in: the engine owns the object from
    // set_arg_cache on and may already have destroyed it. The pointer is tested for null and never
    // read through.
    p = api()->get_arg_cache(ctx, 0);
  }
  api()->set_int_result(ctx, p ? 1 : 0);
}

// Attaches a new object for argument 0 on every call.
void recacheArg0(HostContext *ctx, int, HostValue **) {
  // No look-up comes first, so from the second call on there is a previous object for the attach
  // to replace.
  ++g.constructed;
  api()->set_arg_cache(ctx, 0, api()->mem_resize(nullptr, 32), destroyCached);
}

// Made with new in register_coll and deleted in destroyCollation. The tag tells registrations
// apart, both in the compare callback and in the order of destruction.
struct CollationContext {
  int tag;
};

// Compares by UTF-16 code unit and keeps what it was given for the test to inspect. arg must be a
// CollationContext, so this callback can't be registered with a null context.
int compareUnits(void *arg, int nLeft, const void *pLeft, int nRight, const void *pRight) {
  g.collationArgs.push_back(static_cast<CollationContext *>(arg)->tag);
  g.leftBytes = nLeft;
  g.rightBytes = nRight;
  // Lengths arrive in bytes, while assign counts units: 4 bytes are 2 units.
  g.left16.assign(static_cast<const char16_t *>(pLeft), static_cast<size_t>(nLeft) / 2);
  g.right16.assign(static_cast<const char16_t *>(pRight), static_cast<size_t>(nRight) / 2);
  return g.left16 < g.right16 ? -1 : g.left16 > g.right16 ? 1 : 0;
}

// The UTF-8 counterpart. It ignores its context and leaves collationArgs alone. std::string
// compares bytes as unsigned, so 0xC3 (195) sorts after 'z' (122).
int compareBytes(void *, int nLeft, const void *pLeft, int nRight, const void *pRight) {
  g.leftBytes = nLeft;
  g.rightBytes = nRight;
  g.left8.assign(static_cast<const char *>(pLeft), static_cast<size_t>(nLeft));
  g.right8.assign(static_cast<const char *>(pRight), static_cast<size_t>(nRight));
  return g.left8 < g.right8 ? -1 : g.left8 > g.right8 ? 1 : 0;
}

// Orders by the first UTF-16 unit only, so that ties show whether a sort is
// stable.
int compareFirstUnit(void *, int nLeft, const void *pLeft, int nRight, const void *pRight) {
  // A text shorter than one unit gets -1, which is below any UTF-16 unit, so empty texts sort
  // first and tie with each other.
  int a = nLeft >= 2 ? static_cast<const char16_t *>(pLeft)[0] : -1;
  int b = nRight >= 2 ? static_cast<const char16_t *>(pRight)[0] : -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

void destroyCollation(void *p) {
  auto *c = static_cast<CollationContext *>(p);
  // The tag is read before the delete that ends the context's life.
  g.collationsDestroyed.push_back(c->tag);
  delete c;
}

// Once registration succeeds the engine owns the context and passes it to destroyCollation when
// the name is registered again or the connection closes. On a nonzero code the engine doesn't call
// the destructor, so the helper deletes the context itself.
int register_coll(Connection &c, const char *name, int tag, HostCompareFn cmp = compareUnits,
                  int rep = ENC_UTF16) {
  auto *ctx = new CollationContext{tag};
  int rc = api()->register_collation(c.handle(), name, rep, ctx, cmp, destroyCollation);
  if (rc != 0) delete ctx;  // refused: still ours
  return rc;
}

// Every test ends with the host heap as it began: empty.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Probe();
    // Disarms a fault that an earlier test on this thread may have left, before the Connection is
    // built.
    heap_fail_nth_resize(0);
    conn = std::make_unique<Connection>();
  }
  void TearDown() override {
    // Closing runs the destructors of cached objects and collations, which give blocks back to the
    // host heap. The count below would include those blocks if the connection were still open.
    conn.reset();
    heap_fail_nth_resize(0);
    EXPECT_EQ(heap_outstanding_blocks(), 0) << "host heap blocks still outstanding";
  }
  // New for each test. A test may close or reset it early; TearDown's reset then has nothing left
  // to do.
  std::unique_ptr<Connection> conn;
};

// ---- Heap -----------------------------------------------------------------------

TEST_F(EngineTest, HeapCountsBlocksAndKeepsContentsAcrossResizes) {
  void *p = heap_resize(nullptr, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heap_outstanding_blocks(), 1);
  // Eight bytes are the seven letters and the terminator, so the block can be read as a C string
  // after it has grown.
  std::memcpy(p, "abcdefg", 8);
  p = heap_resize(p, 1 << 16);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(static_cast<char *>(p), "abcdefg");
  EXPECT_EQ(heap_outstanding_blocks(), 1) << "a resize is not a new block";
  // Shrinking to three bytes cuts the terminator off, hence memcmp over three bytes instead of a
  // string comparison.
  p = heap_resize(p, 3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "abc", 3), 0);
  // Zero bytes answers a valid block, never a silent free.
  p = heap_resize(p, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heap_outstanding_blocks(), 1);
  heap_free(p);
  // Freeing null does nothing, and in particular doesn't take the count below zero.
  heap_free(nullptr);
  EXPECT_EQ(heap_outstanding_blocks(), 0);
}

// The cap is 1 << 30 = 1073741824 bytes, so the third row is the smallest size refused for being
// too large. Negative sizes are refused as well.
TEST_F(EngineTest, HeapRefusesBadRequestsAndKeepsTheOldBlock) {
  struct Row {
    const char *name;
    int nBytes;
  } rows[] = {
      {"minus one", -1},
      {"most negative", INT_MIN},
      {"just over the cap", (1 << 30) + 1},
      {"largest int", INT_MAX},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(heap_resize(nullptr, row.nBytes), nullptr);
    void *p = heap_resize(nullptr, 4);
    std::memcpy(p, "xyz", 4);
    // A refused resize answers null but leaves the old block with the caller. The result is
    // therefore not assigned to p, which is still read and freed below.
    EXPECT_EQ(heap_resize(p, row.nBytes), nullptr);
    EXPECT_STREQ(static_cast<char *>(p), "xyz");
    EXPECT_EQ(heap_outstanding_blocks(), 1);
    heap_free(p);
  }
}

TEST_F(EngineTest, HeapFailsTheNthResizeOnce) {
  void *p = heap_resize(nullptr, 4);
  std::memcpy(p, "abc", 4);
  // Arming restarts the count at 0, so the allocation above isn't counted. The resizes that follow
  // are numbered from here: p to 8 bytes is the first, q the second, and p to 64 bytes the third,
  // which fails.
  heap_fail_nth_resize(3);
  EXPECT_EQ(heap_resize_count(), 0);
  p = heap_resize(p, 8);
  ASSERT_NE(p, nullptr);
  void *q = heap_resize(nullptr, 8);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(heap_resize(p, 64), nullptr) << "third resize must fail";
  EXPECT_STREQ(static_cast<char *>(p), "abc") << "old block stays valid";
  EXPECT_EQ(heap_resize_count(), 3);
  // The fourth resize succeeds and r takes over p's block, so only r and q remain to be freed.
  void *r = heap_resize(p, 64);
  EXPECT_NE(r, nullptr) << "the fault fires once";
  heap_free(r);
  heap_free(q);
}

TEST_F(EngineTest, HeapResetOfTheCountMovesNoFault) {
  // The visible count and the fault's countdown are separate. p uses up the first resize, the
  // reset puts the count back to 0, and the next resize is still the second since arming: it
  // fails, and the count then reads 1.
  heap_fail_nth_resize(2);
  void *p = heap_resize(nullptr, 1);
  heap_reset_resize_count();
  EXPECT_EQ(heap_resize_count(), 0);
  EXPECT_EQ(heap_resize(nullptr, 1), nullptr) << "still the second resize since arming";
  EXPECT_EQ(heap_resize_count(), 1);
  // Armed and then disarmed with no resize between, so the next resize would fail if 0 didn't
  // disarm.
  heap_fail_nth_resize(1);
  heap_fail_nth_resize(0);
  void *q = heap_resize(nullptr, 1);
  EXPECT_NE(q, nullptr) << "0 disarms";
  heap_free(p);
  heap_free(q);
}

// The fault is armed on this thread alone. The other thread's resize must succeed without using it
// up, which the last line checks by having it fire here.
TEST_F(EngineTest, HeapFaultsArePerThread) {
  heap_fail_nth_resize(1);
  bool otherThreadGotBlock = false;
  std::thread t([&] {
    void *p = heap_resize(nullptr, 16);
    otherThreadGotBlock = p != nullptr;
    heap_free(p);
  });
  // The join comes before the plain bool is read, so the two threads never touch it at the same
  // time.
  t.join();
  EXPECT_TRUE(otherThreadGotBlock);
  EXPECT_EQ(heap_resize(nullptr, 16), nullptr) << "this thread's fault still armed";
}

TEST(EngineDeathTest, HeapAbortsOnForeignOrFreedPointers) {
  // The threadsafe style starts the test program anew for each death check instead of continuing a
  // forked copy of this process. Blocks used in the statement belong to that child, so they don't
  // disturb this process's count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pointer lies sixteen bytes into the array, so whatever precedes it is still the array's
  // own memory and the abort comes from the heap's check rather than from a stray read.
  EXPECT_DEATH(
      {
        alignas(16) static char stackBlock[64];
        heap_free(stackBlock + 16);
      },
      "not allocated by the host heap");
  // The second free must be recognised as such: the message names the pointer and says it was
  // freed, unlike the message for a pointer the heap never handed out.
  EXPECT_DEATH(
      {
        void *p = heap_resize(nullptr, 8);
        heap_free(p);
        heap_free(p);
      },
      "block 0x[0-9a-f]+ was already freed");
}

// ---- Values and conversions -----------------------------------------------------

TEST(EngineValueTest, Utf8ToUtf16) {
  // Each ill-formed piece becomes one U+FFFD, and a cut-off but so far valid sequence is one
  // piece: E2 82 gives one. ED A0 80 gives three, because A0 may not follow ED and no byte there
  // starts a valid sequence. Rows with a NUL pass their length, as a plain literal would stop at
  // it.
  struct Row {
    const char *name;
    std::string in;
    std::u16string out;
  } rows[] = {
      {"ascii", "abc", u"abc"},
      {"two-byte", "\xC3\xA4", u"\u00E4"},
      {"astral", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"empty", "", u""},
      {"cut-off lead at end", "a\xC3", u"a\uFFFD"},
      {"cut-off three-byte", "\xE2\x82", u"\uFFFD"},
      {"lead then non-trail", "\xE2\x82\x41", u"\uFFFDA"},
      {"stray continuation", "\x80z", u"\uFFFDz"},
      {"byte 0xFF", "\xFF", u"\uFFFD"},
      {"overlong NUL", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      // ASCII is widened sixteen bytes a step, the rest left to ICU.
      {"sixteen ASCII then two-byte", "abcdefghijklmnop\xC3\xA4", u"abcdefghijklmnop\u00E4"},
      {"two-byte late in a step", "abcdefghijklmn\xC3\xA4xyz", u"abcdefghijklmn\u00E4xyz"},
      {"NUL inside an ASCII step", std::string("abc\0defghijklmnopq", 18),
       std::u16string(u"abc\0defghijklmnopq", 18)},
      {"ASCII run then cut-off lead", "abcdefghijklmnopqrs\xF0\x9F", u"abcdefghijklmnopqrs\uFFFD"},
      {"astral, then ASCII again", "\xF0\x9F\x98\x80" "abcdefghijklmnopq",
       u"\U0001F600abcdefghijklmnopq"},
  };
  // The free function and Value must agree, so a change to one conversion path can't pass by
  // itself. The UTF-8 form of a Value is the input as given, even where its UTF-16 form holds
  // U+FFFD.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utf8_to_utf16(row.in), row.out);
    EXPECT_EQ(Value::text(row.in).utf16(), row.out);
    EXPECT_EQ(Value::text(row.in).utf8(), row.in) << "a UTF-8 text keeps its raw bytes";
  }
}

TEST(EngineValueTest, Utf16ToUtf8) {
  const char16_t hi = 0xD800, lo = 0xDC00;
  // A surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8. In the wrong order
  // neither half has a partner, so the pair gives two of them, where the right order gives one
  // four-byte character.
  struct Row {
    const char *name;
    std::u16string in;
    std::string out;
  } rows[] = {
      {"ascii", u"abc", "abc"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"embedded NUL", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"lone high", std::u16string{u'a', hi}, "a\xEF\xBF\xBD"},
      {"lone low", std::u16string{lo, u'b'}, "\xEF\xBF\xBD" "b"},
      {"reversed pair", std::u16string{lo, hi}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(utf16_to_utf8(row.in), row.out);
    EXPECT_EQ(Value::text16(row.in).utf8(), row.out);
  }
}

TEST(EngineValueTest, IntegersAndNullAsText) {
  EXPECT_EQ(Value::integer(-42).utf8(), "-42");
  // The smallest integer has no positive counterpart in 64 bits, so a conversion that drops the
  // sign first would overflow on it.
  EXPECT_EQ(Value::integer(INT64_MIN).utf16(), u"-9223372036854775808");
  // NULL reads as empty text, so callers have to ask is_null to tell it from a real empty text.
  EXPECT_EQ(Value::null().utf8(), "");
  EXPECT_TRUE(Value::null().is_null());
  EXPECT_EQ(Value::integer(7).as_integer(), 7);
}

TEST(EngineValueTest, Equality) {
  // Kind comes first: integer 1 differs from the text "1", and NULL from "". Two UTF-8 texts
  // compare by their raw bytes, so FF and FE differ although each converts to U+FFFD, while a
  // UTF-8 and a UTF-16 text compare by content. The argument cache tests below expect the same
  // distinctions.
  struct Row {
    const char *name;
    Value a, b;
    bool equal;
  } rows[] = {
      {"nulls", Value::null(), Value::null(), true},
      {"same integers", Value::integer(1), Value::integer(1), true},
      {"different integers", Value::integer(1), Value::integer(2), false},
      {"integer and its digits", Value::integer(1), Value::text("1"), false},
      {"null and empty text", Value::null(), Value::text(""), false},
      {"UTF-8 and UTF-16 of one text", Value::text("\xC3\xA4"), Value::text16(u"\u00E4"), true},
      {"empty UTF-8 and UTF-16", Value::text(""), Value::text16(u""), true},
      {"different ill-formed bytes", Value::text("\xFF"), Value::text("\xFE"), false},
      {"ill-formed bytes and U+FFFD", Value::text("\xFF"), Value::text16(u"\uFFFD"), true},
      {"embedded NUL counts", Value::text(std::string("a\0b", 3)), Value::text("a"), false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a == row.b, row.equal);
    // Tried both ways round because the two sides may be stored in different forms, and one order
    // could take another path than the other.
    EXPECT_EQ(row.b == row.a, row.equal);
    EXPECT_EQ(row.a != row.b, !row.equal);
  }
}

// ---- Arguments as a callback reads them -----------------------------------------

struct ArgSeen {
  bool null8 = true, null16 = true;
  // -1 can't be mistaken for an answer: even NULL is expected to report 0 bytes.
  int bytes8 = -1, bytes16 = -1;
  std::string text8;
  std::u16string text16;
  bool terminated = true;  // both forms NUL-terminated
  bool stable = true;      // same buffers, unchanged, when asked again
};
// The callback can't hand its findings back through the result, so it leaves them here. Each call
// clears the list, so a test has to read it before the next call.
thread_local std::vector<ArgSeen> t_seen;
// Chooses which form probeArgs asks for first. The order matters because producing the second form
// must not disturb the buffer already given out for the first.
thread_local bool t_utf16First = false;

void probeArgs(HostContext *, int nArg, HostValue **apArg) {
  t_seen.clear();
  for (int i = 0; i < nArg; ++i) {
    HostValue *v = apArg[i];
    ArgSeen s;
    const unsigned char *u8 = nullptr;
    const char16_t *u16 = nullptr;
    // Each pointer is fetched before its byte count, in both branches, so the count belongs to the
    // form just asked for.
    if (t_utf16First) {
      u16 = static_cast<const char16_t *>(api()->arg_utf16(v));
      s.bytes16 = api()->arg_utf16_bytes(v);
      u8 = api()->arg_utf8(v);
      s.bytes8 = api()->arg_utf8_bytes(v);
    } else {
      u8 = api()->arg_utf8(v);
      s.bytes8 = api()->arg_utf8_bytes(v);
      u16 = static_cast<const char16_t *>(api()->arg_utf16(v));
      s.bytes16 = api()->arg_utf16_bytes(v);
    }
    s.null8 = u8 == nullptr;
    s.null16 = u16 == nullptr;
    if (u8) {
      s.text8.assign(reinterpret_cast<const char *>(u8), static_cast<size_t>(s.bytes8));
      // The index one past the last byte is where the terminator must be. The length comes from
      // the byte count and not from a search, so a NUL inside the text is kept.
      s.terminated = s.terminated && u8[s.bytes8] == 0;
    }
    if (u16) {
      s.text16.assign(u16, static_cast<size_t>(s.bytes16) / 2);
      s.terminated = s.terminated && u16[s.bytes16 / 2] == 0;
    }
    // Both forms exist by now. Asking again must give the same pointers, and the bytes must match
    // the copies taken above; this fails if making one form moved or overwrote the other.
    s.stable = api()->arg_utf8(v) == u8 && api()->arg_utf16(v) == u16 &&
               (!u8 || std::memcmp(u8, s.text8.data(), s.text8.size()) == 0) &&
               (!u16 || std::memcmp(u16, s.text16.data(), s.text16.size() * 2) == 0);
    t_seen.push_back(s);
  }
}

TEST_F(EngineTest, ArgumentsInBothFormsWithByteLengths) {
  ASSERT_EQ(register_fn(*conn, "probe", 1, ENC_UTF8, probeArgs), 0);
  const char16_t hi = 0xD800;
  struct Row {
    const char *name;
    Value in;
    bool isNull;
    std::string utf8;
    std::u16string utf16;
  } rows[] = {
      {"NULL", Value::null(), true, "", u""},
      {"integer", Value::integer(-12), false, "-12", u"-12"},
      {"empty text", Value::text(""), false, "", u""},
      {"UTF-8 with NUL", Value::text(std::string("a\0\xC3\xA4", 4)), false,
       std::string("a\0\xC3\xA4", 4), std::u16string(u"a\0\u00E4", 3)},
      {"ill-formed UTF-8 stays raw", Value::text("a\xFF"), false, "a\xFF", u"a\uFFFD"},
      {"UTF-16 lone surrogate", Value::text16(std::u16string{u'x', hi}), false, "x\xEF\xBF\xBD",
       std::u16string{u'x', hi}},
  };
  // Each row runs with either form asked first, as an argument may be stored as UTF-8, as UTF-16
  // or as a number, and the form that needs converting differs.
  for (bool utf16First : {false, true}) {
    t_utf16First = utf16First;
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.name) + (utf16First ? ", UTF-16 asked first" : ""));
      CallResult r = conn->call("probe", {row.in});
      // probeArgs sets no result, so a call that went through answers NULL; anything else is an
      // engine error, which describe prints.
      ASSERT_TRUE(r.is_null()) << describe(r);
      ASSERT_EQ(t_seen.size(), 1u);
      const ArgSeen &s = t_seen[0];
      EXPECT_EQ(s.null8, row.isNull);
      EXPECT_EQ(s.null16, row.isNull);
      EXPECT_EQ(s.bytes8, static_cast<int>(row.utf8.size()));
      // Byte counts, not units: the integer -12 is three characters, so 3 bytes in UTF-8 and 6 in
      // UTF-16.
      EXPECT_EQ(s.bytes16, static_cast<int>(row.utf16.size() * 2));
      EXPECT_EQ(s.text8, row.utf8);
      EXPECT_EQ(s.text16, row.utf16);
      EXPECT_TRUE(s.terminated);
      EXPECT_TRUE(s.stable);
    }
  }
  // Put back because the flag outlives this test on the thread.
  t_utf16First = false;
}

// ---- Results ----------------------------------------------------------------------

void resNone(HostContext *, int, HostValue **) {}
void resInt(HostContext *ctx, int, HostValue **) { api()->set_int_result(ctx, -7); }
void resStatic(HostContext *ctx, int, HostValue **) {
  static const char16_t text[] = u"static";
  // Twelve bytes are the six units of "static" without its terminator. The null destructor says
  // that nobody has to free the text, and the result is then marked static.
  api()->set_utf16_result(ctx, text, 12, nullptr);
}
void resStaticEmpty(HostContext *ctx, int, HostValue **) {
  api()->set_utf16_result(ctx, u"", 0, nullptr);
}
void resOwned(HostContext *ctx, int, HostValue **) {
  // The buffer passes to the engine here and becomes its to destroy through countingFree. It must
  // still be alive when the callback ends, so freesBeforeReturn is expected to be 0.
  api()->set_utf16_result(ctx, heapText16(u"abc"), 6, countingFree);
  g.freesBeforeReturn = g.resultFrees;
}
void resOwnedToNul(HostContext *ctx, int, HostValue **) {
  // -1 makes the engine look for the terminator, which it finds after two units.
  api()->set_utf16_result(ctx, heapText16(u"ab"), -1, countingFree);
}
void resOwnedOddBytes(HostContext *ctx, int, HostValue **) {
  // Five bytes are two and a half units. The half is dropped, so the result is "ab".
  api()->set_utf16_result(ctx, heapText16(u"abc"), 5, countingFree);
}
void resOwnedWithNul(HostContext *ctx, int, HostValue **) {
  // The length has to be given here, since a search for the terminator would stop after the 'A'.
  api()->set_utf16_result(ctx, heapText16(std::u16string(u"A\0B", 3)), 6, countingFree);
}
void resOwnedThenInt(HostContext *ctx, int, HostValue **) {
  api()->set_utf16_result(ctx, heapText16(u"abc"), 6, countingFree);
  // Setting another result releases the buffer of the earlier one at once, so one free is already
  // counted when the callback ends.
  api()->set_int_result(ctx, 1);
  g.freesBeforeReturn = g.resultFrees;
}
void resOwnedTwice(HostContext *ctx, int, HostValue **) {
  api()->set_utf16_result(ctx, heapText16(u"first"), 10, countingFree);
  api()->set_utf16_result(ctx, heapText16(u"second"), 12, countingFree);
  g.freesBeforeReturn = g.resultFrees;
}
// The second hand-over names the buffer that is already the result, with a shorter length.
// Treating it as an ordinary replacement would free the very text being set; instead it is
// released once after the call, and four bytes give "ab".
void resSameBufferTwice(HostContext *ctx, int, HostValue **) {
  void *text = heapText16(u"abc");
  api()->set_utf16_result(ctx, text, 6, countingFree);
  api()->set_utf16_result(ctx, text, 4, countingFree);
  g.freesBeforeReturn = g.resultFrees;
}
void resOwnedThenError(HostContext *ctx, int, HostValue **) {
  api()->set_utf16_result(ctx, heapText16(u"abc"), 6, countingFree);
  api()->set_error_result(ctx, "later", -1);
  g.freesBeforeReturn = g.resultFrees;
}
void resNullText(HostContext *ctx, int, HostValue **) {
  // A null pointer gives a NULL result, not an empty text; resStaticEmpty shows the other case
  // with a valid pointer and length 0.
  api()->set_utf16_result(ctx, nullptr, 0, nullptr);
}
void resErrorToNul(HostContext *ctx, int, HostValue **) {
  api()->set_error_result(ctx, "bad thing", -1);
}
void resErrorCounted(HostContext *ctx, int, HostValue **) {
  // A length of 0 or more counts bytes and may stop before the terminator: 3 of "abcdef" gives
  // "abc".
  api()->set_error_result(ctx, "abcdef", 3);
}
void resErrorWithNul(HostContext *ctx, int, HostValue **) {
  api()->set_error_result(ctx, "a\0b", 3);
}
void resErrorCopied(HostContext *ctx, int, HostValue **) {
  char buf[] = "transient";
  api()->set_error_result(ctx, buf, -1);
  // Overwrites the buffer while the call is still running, so the test passes only if the engine
  // made its own copy in set_error_result. The terminator is left in place.
  std::memset(buf, 'x', sizeof buf - 1);
}
void resErrorThenInt(HostContext *ctx, int, HostValue **) {
  api()->set_error_result(ctx, "x", -1);
  // The last result set wins, so an integer also clears an error.
  api()->set_int_result(ctx, 3);
}
void resNomem(HostContext *ctx, int, HostValue **) { api()->set_nomem_result(ctx); }

TEST_F(EngineTest, ResultKindsAndResultBufferOwnership) {
  // frees counts the destructor runs of the whole call, and freesBeforeReturn those caused by a
  // replacement. For two owned texts that is 2 and 1: the first goes when the second arrives, the
  // second after the callback has returned.
  struct Row {
    const char *name;
    HostScalarFn fn;
    std::string described;
    int frees;             // result destructor calls in all
    int freesBeforeReturn; // of those, during the call
  } rows[] = {
      {"no result", resNone, "Null", 0, 0},
      {"integer", resInt, "Integer -7", 0, 0},
      {"static text", resStatic, "Text 'static' (static)", 0, 0},
      {"static empty text", resStaticEmpty, "Text '' (static)", 0, 0},
      {"owned text", resOwned, "Text 'abc'", 1, 0},
      {"owned text to NUL", resOwnedToNul, "Text 'ab'", 1, 0},
      {"odd byte count", resOwnedOddBytes, "Text 'ab'", 1, 0},
      {"owned text with NUL", resOwnedWithNul, "Text 'A\\x00B'", 1, 0},
      {"owned text replaced by integer", resOwnedThenInt, "Integer 1", 1, 1},
      {"owned text replaced by owned text", resOwnedTwice, "Text 'second'", 2, 1},
      {"owned text replaced by error", resOwnedThenError, "Error 'later'", 1, 1},
      {"one buffer handed over twice", resSameBufferTwice, "Text 'ab'", 1, 0},
      {"null text pointer", resNullText, "Null", 0, 0},
      {"error to NUL", resErrorToNul, "Error 'bad thing'", 0, 0},
      {"error of counted bytes", resErrorCounted, "Error 'abc'", 0, 0},
      {"error with NUL inside", resErrorWithNul, "Error 'a\\x00b'", 0, 0},
      {"error text copied at once", resErrorCopied, "Error 'transient'", 0, 0},
      {"error replaced by integer", resErrorThenInt, "Integer 3", 0, 0},
      {"out of memory", resNomem, "NoMem", 0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    g = Probe();
    // A connection of its own per row starts the statistics at zero, so they can be compared with
    // the row's counts directly.
    Connection c;
    ASSERT_EQ(register_fn(c, "f", 0, ENC_UTF8, row.fn), 0);
    CallResult r = c.call("f", {});
    EXPECT_EQ(describe(r), row.described);
    EXPECT_EQ(g.resultFrees, row.frees);
    EXPECT_EQ(g.freesBeforeReturn, row.freesBeforeReturn);
    EXPECT_EQ(c.stats().result_destructor_calls, row.frees);
    // The engine's own count of buffers taken over must equal its destructor calls. The buffer
    // handed over twice counts as one on both sides.
    EXPECT_EQ(c.stats().result_buffers_handed, row.frees) << "each buffer destroyed once";
    EXPECT_EQ(heap_outstanding_blocks(), 0) << "result buffers released by the end of the call";
  }
}

TEST_F(EngineTest, ResultFieldsHoldBothTextForms) {
  ASSERT_EQ(register_fn(*conn, "f", 0, ENC_UTF8, resOwnedWithNul), 0);
  CallResult r = conn->call("f", {});
  EXPECT_EQ(r.kind, ResultKind::Text);
  EXPECT_EQ(r.text16, std::u16string(u"A\0B", 3));
  EXPECT_EQ(r.text, std::string("A\0B", 3));
  EXPECT_FALSE(r.text_static);

  ASSERT_EQ(register_fn(*conn, "m", 0, ENC_UTF8, resNomem), 0);
  r = conn->call("m", {});
  EXPECT_EQ(r.kind, ResultKind::NoMem);
  // The callback gives no text for this failure; the message comes from the engine.
  EXPECT_EQ(r.error, "out of memory");
  EXPECT_TRUE(r.is_error());
}

TEST_F(EngineTest, UserDataAndConnectionOfACall) {
  int marker = 0;
  ASSERT_EQ(register_fn(*conn, "ctx", 0, ENC_UTF8, recordContext, &marker), 0);
  EXPECT_TRUE(conn->call("ctx", {}).is_null());
  EXPECT_EQ(g.userData, &marker);
  EXPECT_EQ(g.connection, conn->handle());
}

// ---- Function registry ----------------------------------------------------------

TEST_F(EngineTest, RegistrationOfTheSameKeyReplaces) {
  // The numbers name the registrations and are reached through user data at call time, so they
  // have to live until the last call.
  int one = 1, two = 2, three = 3;
  ASSERT_EQ(register_fn(*conn, "f", 1, ENC_UTF8, returnUserInt, &one), 0);
  ASSERT_EQ(register_fn(*conn, "f", 2, ENC_UTF8, returnUserInt, &three), 0);
  EXPECT_EQ(describe(conn->call("f", {Value::null()})), "Integer 1");
  // Same name ignoring ASCII case, same count and representation: replaces.
  ASSERT_EQ(register_fn(*conn, "F", 1, ENC_UTF8 | FLAG_DETERMINISTIC, returnUserInt, &two), 0);
  EXPECT_EQ(describe(conn->call("f", {Value::null()})), "Integer 2");
  EXPECT_EQ(describe(conn->call("F", {Value::null(), Value::null()})), "Integer 3");
  EXPECT_TRUE(conn->has_function("f", 1));
  EXPECT_TRUE(conn->has_function("F", 2));
  EXPECT_FALSE(conn->has_function("f", 3));
  EXPECT_FALSE(conn->has_function("g", 1));
  // The log keeps replaced registrations too, and holds the name as it was spelled, so the third
  // entry is "F" with its full flags.
  const auto &log = conn->registration_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].name, "F");
  EXPECT_EQ(log[2].flags, ENC_UTF8 | FLAG_DETERMINISTIC);
  EXPECT_EQ(log[2].userData, &two);
  EXPECT_EQ(log[2].xFunc, returnUserInt);
  EXPECT_EQ(log[2].code, 0);
}

TEST_F(EngineTest, CallTakesTheRegistrationOfThePreferredRepresentation) {
  struct Reg {
    int rep;
    int tag;
  };
  // The rows fix the order of choice: a registration for the preferred representation first, then
  // ENC_ANY, then the other representation, whatever the order of registration. With UTF-8 and ANY
  // registered and UTF-16 preferred, ANY answers 5.
  struct Row {
    const char *name;
    std::vector<Reg> regs;
    TextRep preferred;
    int expected;
  } rows[] = {
      {"both, UTF-8 preferred", {{ENC_UTF8, 8}, {ENC_UTF16, 16}}, TextRep::Utf8, 8},
      {"both, UTF-16 preferred", {{ENC_UTF8, 8}, {ENC_UTF16, 16}}, TextRep::Utf16, 16},
      {"registered the other way round", {{ENC_UTF16, 16}, {ENC_UTF8, 8}}, TextRep::Utf8, 8},
      {"only UTF-16, UTF-8 preferred", {{ENC_UTF16, 16}}, TextRep::Utf8, 16},
      {"only UTF-8, UTF-16 preferred", {{ENC_UTF8, 8}}, TextRep::Utf16, 8},
      {"ANY serves UTF-8", {{ENC_ANY, 5}}, TextRep::Utf8, 5},
      {"ANY serves UTF-16", {{ENC_ANY, 5}}, TextRep::Utf16, 5},
      {"exact beats ANY", {{ENC_ANY, 5}, {ENC_UTF16, 16}}, TextRep::Utf16, 16},
      {"ANY beats the other one", {{ENC_UTF8, 8}, {ENC_ANY, 5}}, TextRep::Utf16, 5},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    c.set_preferred_text_rep(row.preferred);
    // Each number is allocated on its own, because its address is handed to the engine and would
    // change if the vector held the ints directly and grew.
    std::vector<std::unique_ptr<int>> tags;
    for (const Reg &reg : row.regs) {
      tags.push_back(std::make_unique<int>(reg.tag));
      ASSERT_EQ(register_fn(c, "Pick", 1, reg.rep | FLAG_INNOCUOUS, returnUserInt, tags.back().get()), 0);
    }
    EXPECT_EQ(describe(c.call("pICK", {Value::text("x")})),
              "Integer " + std::to_string(row.expected));
    // A statement picks the function when the call site is added, and Connection::call when it
    // runs; both have to come to the same choice.
    Statement stmt(c);
    int site = stmt.add_call_site("pick", 1);
    ASSERT_GE(site, 0);
    EXPECT_EQ(describe(stmt.call(site, {Value::text("x")})),
              "Integer " + std::to_string(row.expected));
  }
}

TEST_F(EngineTest, VariadicRegistrationServesAnyCountButExactWins) {
  int any = 1, two = 2;
  ASSERT_EQ(register_fn(*conn, "v", -1, ENC_UTF8, returnUserInt, &any), 0);
  EXPECT_EQ(describe(conn->call("v", {})), "Integer 1");
  EXPECT_EQ(describe(conn->call("v", {Value::null(), Value::null(), Value::null()})), "Integer 1");
  // Added after the variadic one, and still preferred for two arguments: an exact count beats -1.
  ASSERT_EQ(register_fn(*conn, "v", 2, ENC_UTF8, returnUserInt, &two), 0);
  EXPECT_EQ(describe(conn->call("v", {Value::null(), Value::null()})), "Integer 2");
}

TEST_F(EngineTest, RefusedAndMisusedRegistrationsRegisterNothing) {
  // Counts registrations from here: "a" is the first and succeeds, "b" is the second and gets 99.
  conn->refuse_function_registration(2, 99);
  EXPECT_EQ(register_fn(*conn, "a", 0, ENC_UTF8, resInt), 0);
  EXPECT_EQ(register_fn(*conn, "b", 0, ENC_UTF8, resInt), 99);
  EXPECT_EQ(register_fn(*conn, "c", 0, ENC_UTF8, resInt), 0) << "the refusal fires once";
  EXPECT_TRUE(conn->has_function("a", 0));
  EXPECT_FALSE(conn->has_function("b", 0));
  EXPECT_TRUE(conn->has_function("c", 0));

  const std::string longName(256, 'n');
  // Each row breaks one rule and is otherwise a good registration, so the refusal can be put down
  // to that rule. The step row gives both callbacks, which the engine doesn't accept.
  struct Row {
    const char *name;
    const char *fnName;
    int nArg;
    int flags;
    HostScalarFn xFunc, xStep;
  } rows[] = {
      {"null name", nullptr, 0, ENC_UTF8, resInt, nullptr},
      {"name too long", longName.c_str(), 0, ENC_UTF8, resInt, nullptr},
      {"count below -1", "m", -2, ENC_UTF8, resInt, nullptr},
      {"count above 127", "m", 128, ENC_UTF8, resInt, nullptr},
      {"no text representation", "m", 0, FLAG_DETERMINISTIC, resInt, nullptr},
      {"no callback", "m", 0, ENC_UTF8, nullptr, nullptr},
      {"aggregate step", "m", 0, ENC_UTF8, resInt, resInt},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    size_t before = conn->registration_log().size();
    // Goes to the table directly, since register_fn can't pass a step callback.
    EXPECT_EQ(api()->register_function(conn->handle(), row.fnName, row.nArg, row.flags, nullptr,
                                       row.xFunc, row.xStep, nullptr),
              HOST_MISUSE);
    ASSERT_EQ(conn->registration_log().size(), before + 1) << "refused attempts are logged too";
    EXPECT_EQ(conn->registration_log().back().code, HOST_MISUSE);
  }
  EXPECT_FALSE(conn->has_function("m", 0));

  const auto &log = conn->registration_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].code, 0);
  EXPECT_EQ(log[1].name, "b");
  EXPECT_EQ(log[1].code, 99);
  EXPECT_EQ(log[2].code, 0);

  conn->close();
  // A closed connection's handle can still be passed in; the engine answers with a code.
  EXPECT_EQ(register_fn(*conn, "late", 0, ENC_UTF8, resInt), HOST_MISUSE);
}

TEST_F(EngineTest, DirectOnlyFunctionsRefuseNestedStatements) {
  ASSERT_EQ(register_fn(*conn, "direct", 0, ENC_UTF8 | FLAG_DIRECTONLY, resInt), 0);
  ASSERT_EQ(register_fn(*conn, "plain", 0, ENC_UTF8, resInt), 0);
  EXPECT_EQ(describe(conn->call("direct", {})), "Integer -7") << "Connection::call is top-level";
  Statement stmt(*conn);
  int direct = stmt.add_call_site("direct", 0);
  int plain = stmt.add_call_site("plain", 0);
  EXPECT_EQ(describe(stmt.call(direct, {})), "Integer -7");
  // The sites were added while the statement was top-level, and the same site is refused
  // afterwards, so the check is made at each call and not when the site is added.
  stmt.set_top_level(false);
  EXPECT_EQ(describe(stmt.call(direct, {})), "Error 'unsafe use of direct()'");
  EXPECT_EQ(describe(stmt.call(plain, {})), "Integer -7");
}

TEST_F(EngineTest, CallsThatCannotBeMade) {
  ASSERT_EQ(register_fn(*conn, "one", 1, ENC_UTF8, resInt), 0);
  EXPECT_TRUE(conn->call("none", {}).is_error());
  EXPECT_TRUE(conn->call("one", {}).is_error());
  Statement stmt(*conn);
  // An unknown name or an unfitting argument count is found when the site is added and shown by
  // -1, so the index has to be checked before it is used.
  EXPECT_EQ(stmt.add_call_site("none", 0), -1);
  EXPECT_EQ(stmt.add_call_site("one", 2), -1);
  int site = stmt.add_call_site("one", 1);
  ASSERT_GE(site, 0);
  // The site was made for one argument, and the number of values is checked again at the call.
  // Indexes outside the statement's sites give an error result too.
  EXPECT_TRUE(stmt.call(site, {}).is_error());
  EXPECT_TRUE(stmt.call(site + 1, {Value::null()}).is_error());
  EXPECT_TRUE(stmt.call(-1, {Value::null()}).is_error());
}

// A call site resolved once answers as its index does, and is refused the
// same way once its statement is finalised.
TEST_F(EngineTest, CallsThroughASiteHandle) {
  ASSERT_EQ(register_fn(*conn, "one", 1, ENC_UTF8, resInt), 0);
  Statement stmt(*conn);
  const int site = stmt.add_call_site("one", 1);
  CallSite *handle = stmt.site_handle(site);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(stmt.site_handle(site + 1), nullptr);
  EXPECT_EQ(stmt.site_handle(-1), nullptr);
  const Value arg = Value::text("x");
  // Shared by the rows, so call_into has to replace the previous outcome completely: the error
  // rows follow a row that left an integer in it.
  CallResult r;
  // The finalised row must stay last, because finalising can't be undone. The handle itself is
  // still valid then; the statement object that owns it is alive and just refuses to run.
  struct Row {
    const char *name;
    CallSite *site;
    size_t nArgs;
    bool finalize;
    const char *expected;
  } rows[] = {
      {"a call", handle, 1, false, "Integer -7"},
      {"no site", nullptr, 1, false, "Error 'no such call site'"},
      {"wrong count", handle, 0, false, "Error 'wrong number of arguments to function one()'"},
      {"finalised", handle, 1, true, "Error 'statement is finalized'"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.finalize) stmt.finalize();
    Statement::call_into(row.site, &arg, row.nArgs, &r);
    EXPECT_EQ(describe(r), row.expected);
  }
}

// A call of a site from inside a call of the same site gets handles of its
// own: the outer call's argument forms survive it.
struct Nesting {
  // The statement and site are filled in after registration: the engine needs this object's
  // address to register the function, and the site can only be added once the function exists.
  Statement *stmt = nullptr;
  int site = -1;
  std::vector<int> innerUnits;
};
void callsItselfOnce(HostContext *ctx, int, HostValue **argv) {
  auto &nest = *static_cast<Nesting *>(api()->function_user_data(ctx));
  const auto *before = static_cast<const char16_t *>(api()->arg_utf16(argv[0]));
  // Copied before the nested call, so that the comparison afterwards doesn't rest on the buffer
  // under test.
  const std::u16string own(before, static_cast<size_t>(api()->arg_utf16_bytes(argv[0]) / 2));
  // The nested call passes a different text, so it takes the other path and the recursion stops
  // after one level.
  if (own == u"outer \u00E4") {
    const Value inner = Value::text("inner");
    nest.innerUnits.push_back(static_cast<int>(nest.stmt->call(nest.site, &inner, 1).integer));
  }
  const auto *after = static_cast<const char16_t *>(api()->arg_utf16(argv[0]));
  // Both the address and the contents must have survived. Reusing the site's handles for the inner
  // call would break one or the other, and the function would answer -1.
  const bool kept = after == before && own == std::u16string(after, own.size());
  api()->set_int_result(ctx, kept ? static_cast<int>(own.size()) : -1);
}

TEST_F(EngineTest, NestedCallOfTheSameSite) {
  Nesting nest;
  ASSERT_EQ(register_fn(*conn, "nest", 1, ENC_UTF8, callsItselfOnce, &nest), 0);
  Statement stmt(*conn);
  nest.stmt = &stmt;
  nest.site = stmt.add_call_site("nest", 1);
  const Value outer = Value::text("outer \xC3\xA4");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(describe(stmt.call(nest.site, &outer, 1)), "Integer 7");
  EXPECT_EQ(nest.innerUnits, (std::vector<int>{5, 5}));
}

// ---- Argument cache -----------------------------------------------------------------

TEST_F(EngineTest, CachedObjectLivesWhileItsArgumentKeepsItsValue) {
  ASSERT_EQ(register_fn(*conn, "cached", 1, ENC_UTF8, cacheArg0), 0);
  // Only the latest value's object is kept: a, b, a builds three, as the first one is gone when
  // "a" returns. What counts as unchanged is the value, so the same text in UTF-8 and UTF-16
  // shares one object, while the text "1" and the integer 1 don't.
  struct Row {
    const char *name;
    std::vector<Value> rows;
    int constructed;
  } rows[] = {
      {"constant text", {Value::text("a"), Value::text("a"), Value::text("a")}, 1},
      {"changing text", {Value::text("a"), Value::text("b"), Value::text("a")}, 3},
      {"same text in either form", {Value::text("\xC3\xA4"), Value::text16(u"\u00E4")}, 1},
      {"text then integer", {Value::text("1"), Value::integer(1)}, 2},
      {"constant NULL", {Value::null(), Value::null()}, 1},
      {"different ill-formed bytes", {Value::text("\xFF"), Value::text("\xFE")}, 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    g = Probe();
    // The connection serves every row and its statistics add up, so the counts are compared as
    // differences from here.
    HostStats before = conn->stats();
    {
      Statement stmt(*conn);
      int site = stmt.add_call_site("cached", 1);
      ASSERT_GE(site, 0);
      for (const Value &v : row.rows) {
        int constructedBefore = g.constructed;
        EXPECT_EQ(describe(stmt.call(site, {v})), "Integer 1");
        // An object dropped for a changed value is destroyed before the call;
        // one kept is still alive.
        const bool madeNew = g.constructed > constructedBefore;
        const int liveBefore = constructedBefore > 0 ? 1 : 0;
        // For a then b, the second call starts with one object made and makes another: 1 - 0 = 1
        // destroyed at entry. For a then a it makes none, so the live one is subtracted: 1 - 1 =
        // 0. On the first call both numbers are 0.
        EXPECT_EQ(g.destroyedAtEntry, constructedBefore - (madeNew ? 0 : liveBefore))
            << "destructor ran before the row's call";
      }
      EXPECT_EQ(g.constructed, row.constructed);
      EXPECT_EQ(g.destroyed, row.constructed - 1) << "the last object lives on";
      EXPECT_EQ(conn->stats().live_cached_objects, 1);
    }
    EXPECT_EQ(g.destroyed, row.constructed) << "finalising destroys the rest";
    HostStats after = conn->stats();
    EXPECT_EQ(after.live_cached_objects, 0);
    EXPECT_EQ(after.set_arg_cache_calls - before.set_arg_cache_calls, row.constructed);
    EXPECT_EQ(after.cache_destructor_calls - before.cache_destructor_calls, row.constructed);
  }
}


void cacheTwoArgs(HostContext *ctx, int n, HostValue **v) { cacheArg0(ctx, n, v); }

TEST_F(EngineTest, CacheIsPerCallSiteAndPerArgument) {
  ASSERT_EQ(register_fn(*conn, "cached", 1, ENC_UTF8, cacheArg0), 0);
  ASSERT_EQ(register_fn(*conn, "cached", 2, ENC_UTF8, cacheTwoArgs), 0);
  Statement stmt(*conn);
  // Two sites of the same function with the same argument still keep separate objects, and so does
  // the two-argument site: nine calls make three objects.
  int a = stmt.add_call_site("cached", 1);
  int b = stmt.add_call_site("cached", 1);
  int two = stmt.add_call_site("cached", 2);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(describe(stmt.call(a, {Value::text("p")})), "Integer 1");
    EXPECT_EQ(describe(stmt.call(b, {Value::text("p")})), "Integer 1");
    // Only argument 0 holds an object, so a changing argument 1 keeps it.
    EXPECT_EQ(describe(stmt.call(two, {Value::text("p"), Value::integer(row)})), "Integer 1");
  }
  EXPECT_EQ(g.constructed, 3) << "one object per call site";
  EXPECT_EQ(g.destroyed, 0);
  stmt.finalize();
  EXPECT_EQ(g.destroyed, 3);
  stmt.finalize();  // twice is harmless
  EXPECT_EQ(g.destroyed, 3);
  EXPECT_TRUE(stmt.call(a, {Value::text("p")}).is_error()) << "a finalised statement runs nothing";
}

TEST_F(EngineTest, AttachingAgainDestroysThePreviousObject) {
  ASSERT_EQ(register_fn(*conn, "recache", 1, ENC_UTF8, recacheArg0), 0);
  Statement stmt(*conn);
  int site = stmt.add_call_site("recache", 1);
  // The argument never changes, so the engine has no reason of its own to drop an object; the two
  // destructions come from the second and third attach.
  for (int i = 0; i < 3; ++i) stmt.call(site, {Value::text("same")});
  EXPECT_EQ(g.constructed, 3);
  EXPECT_EQ(g.destroyed, 2);
  EXPECT_EQ(conn->stats().live_cached_objects, 1);
  stmt.finalize();
  EXPECT_EQ(g.destroyed, 3);
}

void cacheOutOfRange(HostContext *ctx, int, HostValue **) {
  // The object passes to the engine even when the index doesn't fit, so the engine destroys it on
  // the spot; otherwise the block would leak, as the callback no longer owns it. The function has
  // one argument, so 5 and -1 are both outside.
  api()->set_arg_cache(ctx, 5, api()->mem_resize(nullptr, 8), destroyCached);
  api()->set_arg_cache(ctx, -1, api()->mem_resize(nullptr, 8), destroyCached);
  g.destroyedAtEntry = g.destroyed;  // both gone already
  // Index 1 is the first one past the end and 0 is valid but was never filled: neither may show an
  // object that was refused.
  bool none = api()->get_arg_cache(ctx, 5) == nullptr && api()->get_arg_cache(ctx, -1) == nullptr &&
              api()->get_arg_cache(ctx, 1) == nullptr && api()->get_arg_cache(ctx, 0) == nullptr;
  api()->set_int_result(ctx, none ? 1 : 0);
}

TEST_F(EngineTest, CacheIndexOutOfRangeKeepsNothing) {
  ASSERT_EQ(register_fn(*conn, "oor", 1, ENC_UTF8, cacheOutOfRange), 0);
  EXPECT_EQ(describe(conn->call("oor", {Value::text("x")})), "Integer 1");
  EXPECT_EQ(g.destroyedAtEntry, 2) << "destroyed at once";
  EXPECT_EQ(g.destroyed, 2);
}

TEST_F(EngineTest, OneCallIsAStatementOfItsOwn) {
  ASSERT_EQ(register_fn(*conn, "cached", 1, ENC_UTF8, cacheArg0), 0);
  for (int i = 0; i < 2; ++i) {
    // Connection::call keeps nothing from one call to the next, so the same text builds a new
    // object the second time, unlike a call site in a statement.
    EXPECT_EQ(describe(conn->call("cached", {Value::text("a")})), "Integer 1");
    EXPECT_EQ(g.destroyed, g.constructed) << "destroyed right after the call";
  }
  EXPECT_EQ(g.constructed, 2);
  EXPECT_EQ(conn->stats().live_cached_objects, 0);
}

TEST_F(EngineTest, ConstantArgumentKeepsItsObjectUnchecked) {
  ASSERT_EQ(register_fn(*conn, "cached", 1, ENC_UTF8, cacheArg0), 0);
  Statement stmt(*conn);
  int site = stmt.add_call_site("cached", 1);
  EXPECT_FALSE(stmt.set_constant_argument(site, 1)) << "no such argument";
  EXPECT_FALSE(stmt.set_constant_argument(site + 1, 0)) << "no such site";
  // Marks the argument as unchanging, so the engine keeps the cached object without comparing
  // values. That is a promise by the caller: with a different value, the object of the old one
  // would stay in use.
  ASSERT_TRUE(stmt.set_constant_argument(site, 0));
  const Value pattern = Value::text("a");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(describe(stmt.call(site, &pattern, 1)), "Integer 1");
  EXPECT_EQ(g.constructed, 1);
  EXPECT_EQ(g.destroyed, 0);
  stmt.finalize();
  EXPECT_EQ(g.destroyed, 1) << "finalising still destroys it";
}

TEST_F(EngineTest, CacheDropsAtOnceMode) {
  ASSERT_EQ(register_fn(*conn, "cached", 1, ENC_UTF8, cacheArg0), 0);
  // In this mode set_arg_cache destroys the object before it returns. It makes a callback that
  // goes on using its own pointer after attaching show up, which is why cacheArg0 looks the object
  // up again.
  conn->set_cache_drops_at_once(true);
  Statement stmt(*conn);
  int site = stmt.add_call_site("cached", 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(describe(stmt.call(site, {Value::text("a")})), "Integer 0")
        << "nothing kept, so the second look-up finds nothing";
    EXPECT_EQ(g.destroyed, i + 1) << "destroyed inside set_arg_cache";
  }
  EXPECT_EQ(g.constructed, 3);
  HostStats st = conn->stats();
  EXPECT_EQ(st.set_arg_cache_calls, 3);
  EXPECT_EQ(st.cache_destructor_calls, 3);
  EXPECT_EQ(st.live_cached_objects, 0);
}

TEST_F(EngineTest, ClosingFinalisesOpenStatements) {
  ASSERT_EQ(register_fn(*conn, "cached", 1, ENC_UTF8, cacheArg0), 0);
  // Held by pointer so that the test can choose when it dies: after the Connection, further down.
  auto stmt = std::make_unique<Statement>(*conn);
  int site = stmt->add_call_site("cached", 1);
  stmt->call(site, {Value::text("a")});
  // A second open statement, to show that closing reaches more than one. As a local it is also
  // destroyed after conn.reset(), so it too outlives its Connection.
  Statement second(*conn);
  second.call(second.add_call_site("cached", 1), {Value::text("b")});
  EXPECT_EQ(g.destroyed, 0);
  conn->close();
  EXPECT_EQ(g.destroyed, 2) << "close destroys the objects of every open statement";
  conn->close();  // idempotent
  EXPECT_TRUE(stmt->call(site, {Value::text("a")}).is_error());
  // The statement still exists but is finalised: calls give errors and no site can be added.
  EXPECT_EQ(stmt->add_call_site("cached", 1), -1);
  conn.reset();   // the Connection object goes first
  stmt.reset();   // and the statement after it: harmless
  EXPECT_EQ(g.destroyed, 2);
}

TEST_F(EngineTest, StatementOnAClosedConnection) {
  ASSERT_EQ(register_fn(*conn, "f", 0, ENC_UTF8, resInt), 0);
  conn->close();
  // A statement may be built on a closed connection; it just can't get any call sites.
  Statement stmt(*conn);
  EXPECT_EQ(stmt.add_call_site("f", 0), -1);
  EXPECT_TRUE(conn->call("f", {}).is_error());
}

// ---- Collations ---------------------------------------------------------------------

TEST_F(EngineTest, RegisteringACollationAgainDestroysTheOldOne) {
  ASSERT_EQ(register_coll(*conn, "coll", 1), 0);
  // Collation names ignore ASCII case, so this replaces tag 1, whose context is destroyed during
  // the registration rather than at close.
  ASSERT_EQ(register_coll(*conn, "COLL", 2), 0);
  EXPECT_EQ(g.collationsDestroyed, std::vector<int>{1});
  int cmp = 99;
  ASSERT_TRUE(conn->compare("Coll", Value::text("a"), Value::text("a"), &cmp));
  EXPECT_EQ(cmp, 0);
  EXPECT_EQ(g.collationArgs, std::vector<int>{2}) << "the new context serves the name";
  HostStats st = conn->stats();
  EXPECT_EQ(st.collation_registrations, 2);
  EXPECT_EQ(st.collation_destructor_calls, 1);
  EXPECT_EQ(st.live_collations, 1);
  conn->close();
  EXPECT_EQ(g.collationsDestroyed, (std::vector<int>{1, 2}));
}

TEST_F(EngineTest, ClosingDestroysEveryCollation) {
  ASSERT_EQ(register_coll(*conn, "a", 1), 0);
  ASSERT_EQ(register_coll(*conn, "b", 2), 0);
  ASSERT_EQ(register_coll(*conn, "c", 3), 0);
  EXPECT_TRUE(g.collationsDestroyed.empty());
  conn->close();
  // The contexts go in the order a, b, c, which is both the order of registration and that of the
  // names.
  EXPECT_EQ(g.collationsDestroyed, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(conn->has_collation("a"));
  HostStats st = conn->stats();
  EXPECT_EQ(st.collation_destructor_calls, 3);
  EXPECT_EQ(st.live_collations, 0);
}

TEST_F(EngineTest, RefusedCollationIsNeverDestroyed) {
  conn->refuse_collation_registration(2, 17);
  EXPECT_EQ(register_coll(*conn, "first", 1), 0);
  EXPECT_EQ(register_coll(*conn, "second", 2), 17);
  EXPECT_FALSE(conn->has_collation("second"));
  // A refused re-registration leaves the old collation in place.
  conn->refuse_collation_registration(1, 5);
  EXPECT_EQ(register_coll(*conn, "first", 3), 5);
  EXPECT_TRUE(g.collationsDestroyed.empty());
  int cmp = 0;
  ASSERT_TRUE(conn->compare("first", Value::text("a"), Value::text("b"), &cmp));
  EXPECT_EQ(g.collationArgs, std::vector<int>{1});

  struct Row {
    const char *name;
    const char *collName;
    int rep;
    HostCompareFn cmp;
  } rows[] = {
      {"null name", nullptr, ENC_UTF16, compareUnits},
      {"null compare", "x", ENC_UTF16, nullptr},
      {"bad representation", "x", 2, compareUnits},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // This context is on the stack and destroyCollation would delete it, so a refused registration
    // that ran the destructor would do real damage here, not just spoil a count.
    CollationContext ctx{9};
    EXPECT_EQ(api()->register_collation(conn->handle(), row.collName, row.rep, &ctx, row.cmp,
                                        destroyCollation),
              HOST_MISUSE);
  }
  conn->close();
  EXPECT_EQ(g.collationsDestroyed, std::vector<int>{1});
  EXPECT_EQ(register_coll(*conn, "late", 4), HOST_MISUSE);
}

TEST_F(EngineTest, CompareHandsOverTextsWithByteLengths) {
  ASSERT_EQ(register_coll(*conn, "units", 1), 0);
  ASSERT_EQ(register_coll(*conn, "bytes", 2, compareBytes, ENC_UTF8), 0);
  int cmp = 0;
  ASSERT_TRUE(conn->compare("units", Value::text("a\xC3\xA4"), Value::text16(u"b"), &cmp));
  // 'a' is below 'b', so the first unit decides. The left text is two units long, which is 4
  // bytes, although it was given as three UTF-8 bytes.
  EXPECT_EQ(cmp, -1);
  EXPECT_EQ(g.leftBytes, 4);
  EXPECT_EQ(g.rightBytes, 2);
  EXPECT_EQ(g.left16, u"a\u00E4");
  EXPECT_EQ(g.right16, u"b");
  // An integer is compared by its digits as text, so the collation sees "5"; an empty text is
  // passed on with length 0.
  ASSERT_TRUE(conn->compare("units", Value::text(""), Value::integer(5), &cmp));
  EXPECT_EQ(g.leftBytes, 0);
  EXPECT_EQ(g.right16, u"5");

  ASSERT_TRUE(conn->compare("bytes", Value::text16(u"\u00E4"), Value::text("z"), &cmp));
  EXPECT_EQ(g.left8, "\xC3\xA4");
  EXPECT_EQ(g.leftBytes, 2);
  // As bytes, the left text starts with 0xC3 (195) and the right one is 'z' (122), hence 1.
  EXPECT_EQ(cmp, 1);

  g.collationArgs.clear();
  ASSERT_TRUE(conn->compare("units", Value::null(), Value::text("a"), &cmp));
  // The engine orders NULL before any text by itself, so the collation doesn't have to deal with
  // it.
  EXPECT_EQ(cmp, -1);
  EXPECT_TRUE(g.collationArgs.empty()) << "NULL never reaches the collation";
  EXPECT_FALSE(conn->compare("nosuch", Value::text("a"), Value::text("b"), &cmp));
}

TEST_F(EngineTest, SortIsStableThroughTheCollation) {
  ASSERT_EQ(register_coll(*conn, "first", 1, compareFirstUnit), 0);
  std::vector<std::string> texts = {"b1", "a1", "", "b2", "\xC3\xA4", "a2", "b3"};
  ASSERT_TRUE(conn->sort("FIRST", texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"", "a1", "a2", "b1", "b2", "b3", "\xC3\xA4"}));
  EXPECT_FALSE(conn->sort("nosuch", texts));
}

TEST_F(EngineTest, Compare16ReadsUtf16AndConvertsForUtf8Collations) {
  ASSERT_EQ(register_coll(*conn, "units", 1), 0);
  ASSERT_EQ(register_coll(*conn, "bytes", 2, compareBytes, ENC_UTF8), 0);
  int cmp = 0;
  ASSERT_TRUE(conn->compare16("UNITS", u"a\u00E4", u"", &cmp));
  EXPECT_EQ(cmp, 1);
  EXPECT_EQ(g.leftBytes, 4);
  EXPECT_EQ(g.rightBytes, 0);
  EXPECT_EQ(g.left16, u"a\u00E4");
  // The collation wants UTF-8, so both texts are converted on the way. The comparison is decided
  // by the first byte, 0xC3 against 'z', before the replaced surrogate matters.
  ASSERT_TRUE(conn->compare16("bytes", u"\u00E4", std::u16string{u'z', char16_t(0xD800)}, &cmp));
  EXPECT_EQ(g.left8, "\xC3\xA4");
  EXPECT_EQ(g.right8, "z\xEF\xBF\xBD") << "a lone surrogate converts to U+FFFD";
  EXPECT_EQ(cmp, 1);
  EXPECT_FALSE(conn->compare16("nosuch", u"a", u"b", &cmp));
}

// Reads the byte just past the left text's end.
int readPastLeft(void *, int nLeft, const void *pLeft, int, const void *) {
  // nLeft is the index of the first byte after the text. The read goes through a volatile, and its
  // value is used, so the optimiser can't leave it out.
  volatile char c = static_cast<const char *>(pLeft)[nLeft];
  return c == 1 ? 1 : -1;
}

// Reads the unit after the terminator of argument 0's UTF-16 form.
void readPastUtf16Terminator(HostContext *, int, HostValue **apArg) {
  const auto *u = static_cast<const char16_t *>(api()->arg_utf16(apArg[0]));
  // The unit at bytes / 2 is the terminator, which may be read; + 1 is the first that may not. For
  // two units (4 bytes) the terminator is u[2] and this reads u[3].
  volatile char16_t c = u[api()->arg_utf16_bytes(apArg[0]) / 2 + 1];
  (void)c;
}

void readPastUtf8Terminator(HostContext *, int, HostValue **apArg) {
  const unsigned char *b = api()->arg_utf8(apArg[0]);
  // The UTF-8 counterpart: for "ab" the terminator is b[2] and this reads b[3].
  volatile unsigned char c = b[api()->arg_utf8_bytes(apArg[0]) + 1];
  (void)c;
}

// Texts share blocks for speed; under AddressSanitizer what lies past each
// text is poisoned, so an over-read is still caught. Texts of a multiple of
// eight bytes would end right at the next one without that.
// A call site's handles are reused from call to call; between calls they
// are dead, so a module that keeps one is caught on its next use.
HostContext *g_keptContext = nullptr;
// Kept with the context above after the callback has returned, which a module must not do. They
// are set and used in the child process of the death test.
HostValue *g_keptValue = nullptr;
void keepsItsHandles(HostContext *ctx, int, HostValue **argv) {
  g_keptContext = ctx;
  g_keptValue = argv[0];
  api()->set_int_result(ctx, 1);
}

TEST(EngineDeathTest, HandlesKeptPastTheirCallAreCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char *name;
    // Plain function pointers, since these lambdas capture nothing. They run after two finished
    // calls with the statement still open, so it is the engine's own check that catches the use
    // and not the statement's end.
    void (*use)();
    const char *message;
  } rows[] = {
      {"context", [] { api()->get_arg_cache(g_keptContext, 0); }, "used after its call returned"},
      {"argument", [] { api()->arg_utf8(g_keptValue); }, "invalid argument value"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(
        {
          Connection c;
          register_fn(c, "keep", 1, ENC_UTF8, keepsItsHandles);
          Statement stmt(c);
          const int site = stmt.add_call_site("keep", 1);
          const Value arg = Value::text("a");
          stmt.call(site, &arg, 1);
          stmt.call(site, &arg, 1);
          row.use();
        },
        row.message);
  }
}

TEST(EngineDeathTest, ReadingPastAHandedOverTextIsCaughtUnderTheSanitizer) {
  // Without the sanitizer these reads may go unnoticed, and the checks would fail for lack of a
  // crash.
  if (!kAsan) GTEST_SKIP() << "needs AddressSanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char *name;
    std::function<void(Connection &)> run;
  } rows[] = {
      {"sort, UTF-16",
       [](Connection &c) {
         api()->register_collation(c.handle(), "over", ENC_UTF16, nullptr, readPastLeft, nullptr);
         // Four letters are 8 bytes in UTF-16, the multiple of eight at which one text would end
         // exactly where its neighbour begins. The UTF-8 case below uses eight letters for the
         // same reason.
         std::vector<std::string> texts = {"abcd", "efgh", "ijkl"};
         c.sort("over", texts);
       }},
      {"sort, UTF-8",
       [](Connection &c) {
         api()->register_collation(c.handle(), "over", ENC_UTF8, nullptr, readPastLeft, nullptr);
         std::vector<std::string> texts = {"abcdefgh", "ijklmnop", "qrstuvwx"};
         c.sort("over", texts);
       }},
      {"sort, empty texts",
       [](Connection &c) {
         api()->register_collation(c.handle(), "over", ENC_UTF16, nullptr, readPastLeft, nullptr);
         // With length 0, the very first byte at the pointer is already past the end.
         std::vector<std::string> texts = {"", ""};
         c.sort("over", texts);
       }},
      {"compare",
       [](Connection &c) {
         api()->register_collation(c.handle(), "over", ENC_UTF16, nullptr, readPastLeft, nullptr);
         int cmp;
         c.compare("over", Value::text("abcd"), Value::text("efgh"), &cmp);
       }},
      {"compare16",
       [](Connection &c) {
         api()->register_collation(c.handle(), "over", ENC_UTF16, nullptr, readPastLeft, nullptr);
         int cmp;
         c.compare16("over", u"abcd", u"efgh", &cmp);
       }},
      {"UTF-16 form of a UTF-8 argument",
       [](Connection &c) {
         register_fn(c, "over", 1, ENC_UTF16, readPastUtf16Terminator);
         // Given as UTF-8 and read as UTF-16, so the buffer under test is the one the engine made
         // by converting.
         c.call("over", {Value::text("\xC3\xA4\xC3\xA4")});
       }},
      {"UTF-8 form of a UTF-16 argument",
       [](Connection &c) {
         register_fn(c, "over", 1, ENC_UTF8, readPastUtf8Terminator);
         c.call("over", {Value::text16(u"ab")});
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(
        {
          Connection c;
          row.run(c);
        },
        "AddressSanitizer");
  }
}

// ---- Formatter, string builder, ASCII comparison -----------------------------------

template <typename... Args>
std::string fmt(const char *format, Args... args) {
  char buf[256];
  // The fill makes it show if the formatter writes no terminator: the text would then run on into
  // '#' characters. The arguments travel as C variadic arguments, so their types must match the
  // directives exactly; the compiler doesn't convert them.
  std::memset(buf, '#', sizeof buf);
  api()->format_into(static_cast<int>(sizeof buf), buf, format, args...);
  return buf;
}

TEST(EngineFormatTest, Directives) {
  // A typed null, so that the template passes a const char * as %s expects.
  const char *nullText = nullptr;
  // The width counts the sign: "%05d" of -42 is "-0042", five characters. A directive the
  // formatter doesn't know, or a percent sign at the very end, is copied as it stands and takes no
  // argument.
  struct Row {
    const char *name;
    std::string got, expected;
  } rows[] = {
      {"%s", fmt("<%s>", "x"), "<x>"},
      {"null %s", fmt("[%s]", nullText), "[(NULL)]"},
      {"ICU-style message", fmt("ICU error: %s(): %s", "uregex_open", "U_ZERO_ERROR"),
       "ICU error: uregex_open(): U_ZERO_ERROR"},
      {"%d", fmt("%d", -5), "-5"},
      {"%d of INT_MIN", fmt("%d", INT_MIN), "-2147483648"},
      {"%i", fmt("%i", 12), "12"},
      {"%u", fmt("%u", 4000000000u), "4000000000"},
      {"%ld", fmt("%ld", LONG_MIN), std::to_string(LONG_MIN)},
      {"%lld", fmt("%lld", LLONG_MIN), "-9223372036854775808"},
      {"%lu", fmt("%lu", ULONG_MAX), std::to_string(ULONG_MAX)},
      {"%llu", fmt("%llu", ULLONG_MAX), "18446744073709551615"},
      {"%x", fmt("%x", 255), "ff"},
      {"%c", fmt("%c%c", 'O', 'K'), "OK"},
      {"%%", fmt("100%%"), "100%"},
      {"width", fmt("%5d|", 42), "   42|"},
      {"left width", fmt("%-3s|", "a"), "a  |"},
      {"zero pad after sign", fmt("%05d", -42), "-0042"},
      {"precision on %s", fmt("%.2s", "abcdef"), "ab"},
      {"star width", fmt("%*d", 4, 7), "   7"},
      {"unknown directive", fmt("%q"), "%q"},
      {"trailing percent", fmt("50%"), "50%"},
      {"no directives", fmt("plain"), "plain"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.expected);
  }
}

TEST(EngineFormatTest, CutsToSizeMinusOne) {
  struct Row {
    // The size includes the terminator: 6 leaves room for five letters, and 1 for the terminator
    // alone. At 0 or below nothing is written, not even the terminator.
    int size;
    std::string expected;  // "####" when nothing may be written
  } rows[] = {
      {-1, "####"}, {0, "####"}, {1, ""}, {2, "a"}, {6, "abcde"}, {7, "abcdef"}, {100, "abcdef"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.size);
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    // Ends the fill after four characters, so that an untouched buffer can be compared as "####".
    // Where something is written, its own terminator ends the text.
    buf[4] = '\0';
    EXPECT_EQ(api()->format_into(row.size, buf, "%s", "abcdef"), buf);
    EXPECT_EQ(std::string(buf), row.expected);
  }
  // The cut counts bytes, as a caller's fixed buffer does.
  char buf[8];
  // Four bytes, three bytes and the terminator fill the eight exactly, so nothing is cut.
  api()->format_into(static_cast<int>(sizeof buf), buf, "%s%s", "\xC3\xA4\xC3\xA4", "xyz");
  EXPECT_EQ(std::string(buf), "\xC3\xA4\xC3\xA4xyz");
  // Size 4 leaves three bytes, which splits the second two-byte character after its lead byte.
  // Callers must be ready for an incomplete sequence at the end of a cut text.
  api()->format_into(4, buf, "%s", "\xC3\xA4\xC3\xA4");
  EXPECT_EQ(std::string(buf), "\xC3\xA4\xC3");
}

TEST_F(EngineTest, StringBuilder) {
  const long blocks = heap_outstanding_blocks();
  HostStrBuf *b = api()->strbuf_new(conn->handle());
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(api()->strbuf_text(b), "");
  const char *nullText = nullptr;
  api()->strbuf_appendf(b, "unknown \"%s\":", nullText);
  api()->strbuf_appendf(b, " %s", "PRIMARY");
  const char *early = api()->strbuf_text(b);
  EXPECT_STREQ(early, "unknown \"(NULL)\": PRIMARY");
  // The numbers add 3890 bytes, so the builder has to grow several times while the earlier pointer
  // is still held.
  for (int i = 0; i < 1000; ++i) api()->strbuf_appendf(b, " %d", i);
  // Text handed out stays readable until finish (the buffer may have moved on).
  EXPECT_EQ(std::string(early).rfind("unknown \"(NULL)\": PRIMARY", 0), 0u);
  // Copied before finish, which ends the builder and the texts it has shown.
  std::string whole = api()->strbuf_text(b);
  EXPECT_EQ(whole.substr(0, 28), "unknown \"(NULL)\": PRIMARY 0 ");
  EXPECT_EQ(whole.substr(whole.size() - 4), " 999");
  // The finished text passes to the caller, who frees it with mem_free.
  char *done = api()->strbuf_finish(b);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(heap_outstanding_blocks(), blocks + 1)
      << "the finished text is the one host block left of the builder";
  EXPECT_EQ(std::string(done), whole);
  api()->mem_free(done);
}

// The builder's text lives in host blocks, so a refused block cuts the text
// short and makes finish answer null; the builder itself is always there.
TEST_F(EngineTest, StringBuilderUnderHeapFaults) {
  const std::string longPiece(100, 'x');
  // The blocks are asked for in a fixed order: one on creation, one when the long piece doesn't
  // fit, one in finish. A failure sticks: in the first row the text stays empty although the later
  // resizes would succeed, and in the second the long piece is dropped whole, leaving "short ".
  struct Row {
    const char *name;
    long failingResize;  // counted from strbuf_new
    std::string text;    // what strbuf_text shows after the appends
  } rows[] = {
      {"creating", 1, ""},
      {"growing", 2, "short "},
      {"finishing", 3, "short " + longPiece},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const long blocks = heap_outstanding_blocks();
    heap_fail_nth_resize(row.failingResize);
    HostStrBuf *b = api()->strbuf_new(conn->handle());
    ASSERT_NE(b, nullptr) << "creating a builder never fails";
    api()->strbuf_appendf(b, "%s", "short ");
    api()->strbuf_appendf(b, "%s", longPiece.c_str());  // outgrows the first block
    EXPECT_EQ(api()->strbuf_text(b), row.text);
    // Null in each row, also where the text could still be read: a text that may be incomplete
    // isn't handed out as finished.
    EXPECT_EQ(api()->strbuf_finish(b), nullptr);
    heap_fail_nth_resize(0);
    EXPECT_EQ(heap_outstanding_blocks(), blocks) << "a failed builder leaves no block";
  }
  // A builder may be made without a connection, and without appends it finishes as an empty text,
  // not as null.
  HostStrBuf *c = api()->strbuf_new(nullptr);
  char *done = api()->strbuf_finish(c);
  ASSERT_NE(done, nullptr);
  EXPECT_STREQ(done, "");
  api()->mem_free(done);
  EXPECT_EQ(api()->strbuf_finish(nullptr), nullptr);
}

TEST(EngineAsciiCaseCmpTest, Table) {
  // The pairs '@' and '`' and '[' and '{' differ by 0x20, as a letter's two cases do, so folding
  // by that bit alone would wrongly match them. Two nulls don't count as equal, so a result of 0
  // means that both texts were there.
  struct Row {
    const char *a, *b;
    bool equal;
  } rows[] = {
      {"abc", "ABC", true},       {"PRIMARY", "primary", true}, {"", "", true},
      {"QuArTeRnArY", "quarternary", true},
      {"abc", "abd", false},      {"ab", "abc", false},         {"abc", "ab", false},
      {"\xC3\xA4", "\xC3\x84", false},  // beyond ASCII nothing is folded
      {"@", "`", false},          // neighbours of the letter ranges
      {"[", "{", false},
      {nullptr, nullptr, false},  // a null first text equals nothing
      {nullptr, "a", false},      {"a", nullptr, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.a ? row.a : "(null)") + " vs " + (row.b ? row.b : "(null)"));
    EXPECT_EQ(api()->ascii_casecmp(row.a, row.b) == 0, row.equal);
  }
  // The order is that of the folded letters: by raw bytes 'a' (97) would come after 'B' (66).
  EXPECT_LT(api()->ascii_casecmp("a", "B"), 0);
  EXPECT_GT(api()->ascii_casecmp("b", "A"), 0);
}

// ---- Routine table ------------------------------------------------------------------

TEST(EngineRoutinesTest, NamedSlotsFilledReservedSlotsNull) {
  const HostRoutines *t = host_routines();
  ASSERT_EQ(t, host_routines()) << "one table for the process";
  void *slots[HOST_ROUTINE_SLOTS];
  // Views the table as a plain array of pointers. Modules find a routine by its position, so a
  // member added or moved in the struct shifts the later ones and breaks them.
  std::memcpy(slots, t, sizeof slots);
  // Positions that must be filled. The loop checks both ways, so filling another slot, or leaving
  // one of these null, fails. A new routine needs its position added here.
  const std::vector<int> named = {45,  58,  61,  76,  80,  82,  86,  92,  93,  101, 103,
                                  104, 109, 110, 126, 137, 149, 186, 228, 229, 230, 238};
  for (int i = 0; i < HOST_ROUTINE_SLOTS; ++i) {
    bool isNamed = std::find(named.begin(), named.end(), i) != named.end();
    EXPECT_EQ(slots[i] != nullptr, isNamed) << "slot " << i;
  }
}

// ---- Loader -------------------------------------------------------------------------

class EngineLoaderTest : public EngineTest {
 protected:
  void TearDown() override {
    // The environment belongs to the process, so a value left behind would change how the fake
    // module starts in later tests.
    unsetenv("FAKE_MODULE_CODE");
    unsetenv("FAKE_MODULE_MESSAGE");
    EngineTest::TearDown();
  }
  const std::string fake = ENGINE_FAKE_MODULE;
};

TEST_F(EngineLoaderTest, MissingFileOrEntryPoint) {
  std::string error;
  EXPECT_EQ(conn->load_module("/nonexistent/dir/mod.so", &error), HOST_ERROR);
  // Only the start is compared, because the reason that follows comes from the system and differs
  // between machines.
  EXPECT_EQ(error.rfind("cannot load module '/nonexistent/dir/mod.so': ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("cannot load module '/nonexistent/dir/mod.so': ").size())
      << "the loader's reason follows";

  error.clear();
  // The C maths library serves as a file that loads properly but isn't a module.
  EXPECT_EQ(conn->load_module("libm.so.6", &error), HOST_ERROR);
  EXPECT_EQ(error, "module 'libm.so.6' has no entry point tabulon3_icu_init");

  LoadedModule m;
  EXPECT_FALSE(load_library("libm.so.6", &m, &error));
  // After a failure both fields are null, so the caller has nothing to unload or call.
  EXPECT_EQ(m.handle, nullptr);
  EXPECT_EQ(m.init, nullptr);
  EXPECT_TRUE(conn->registration_log().empty());
}

TEST_F(EngineLoaderTest, LoadsAModuleAndUnloadsItAfterItsDestructors) {
  std::string error;
  ASSERT_EQ(conn->load_module(fake, &error), 0) << error;
  EXPECT_EQ(describe(conn->call("fake_answer", {})), "Integer 42");
  ASSERT_TRUE(conn->has_collation("fake_reverse"));
  std::vector<std::string> texts = {"a", "c", "b"};
  ASSERT_TRUE(conn->sort("fake_reverse", texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(heap_outstanding_blocks(), 1) << "the collation's context";
  // The collation's destructor is module code: close must run it before
  // unloading, or this crashes.
  conn->close();
  EXPECT_EQ(conn->stats().collation_destructor_calls, 1);
  EXPECT_EQ(heap_outstanding_blocks(), 0);
}

TEST_F(EngineLoaderTest, LoadsIntoSeveralConnections) {
  Connection other;
  std::string error;
  ASSERT_EQ(conn->load_module(fake, &error), 0) << error;
  ASSERT_EQ(other.load_module(fake, &error), 0) << error;
  // Closing gives up this connection's hold on the module; the other one's registered function
  // must still have its code.
  conn->close();
  EXPECT_EQ(describe(other.call("fake_answer", {})), "Integer 42") << "still loaded for the other";
}

TEST_F(EngineLoaderTest, EntryPointFailure) {
  // A null code or message means that the variable is unset for the row.
  struct Row {
    const char *name;
    const char *code;
    const char *message;
    int rc;
    std::string error;
  } rows[] = {
      {"code only", "3", nullptr, 3, "module '" + fake + "' failed to initialise: code 3"},
      {"code and message", "7", "boom", 7, "module '" + fake + "' failed to initialise: code 7: boom"},
      {"message on success", nullptr, "ignored", 0, "untouched"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    // Each variable is set or cleared for every row, since a value from the row before would
    // otherwise carry over.
    if (row.code) setenv("FAKE_MODULE_CODE", row.code, 1); else unsetenv("FAKE_MODULE_CODE");
    if (row.message) setenv("FAKE_MODULE_MESSAGE", row.message, 1); else unsetenv("FAKE_MODULE_MESSAGE");
    // A marker text: on success load_module must leave the caller's string alone, even if the
    // module supplied a message along with code 0.
    std::string error = "untouched";
    EXPECT_EQ(c.load_module(fake, &error), row.rc);
    EXPECT_EQ(error, row.error);
    c.close();
    EXPECT_EQ(heap_outstanding_blocks(), 0) << "the module's message is freed";
  }
}

// ---- Threads ------------------------------------------------------------------------

TEST(EngineThreadsTest, ConnectionsOnSeparateThreads) {
  constexpr int kThreads = 4, kRows = 2000;
  // The threads count their failures here, and the one assertion is made after they have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      g = Probe();
      Connection c;
      if (register_fn(c, "cached", 1, ENC_UTF8, cacheArg0) != 0) ++failures;
      if (register_fn(c, "owned", 0, ENC_UTF16, resOwned) != 0) ++failures;
      {
        // The inner scope ends the statement, and with it the last cached object, before the
        // counts are compared.
        Statement stmt(c);
        int cached = stmt.add_call_site("cached", 1);
        int owned = stmt.add_call_site("owned", 0);
        for (int i = 0; i < kRows; ++i) {
          // The text changes every tenth row, so the cached object is reused nine times and then
          // replaced: 2000 / 10 = 200 objects for each thread.
          if (stmt.call(cached, {Value::text(std::to_string(t * 7 + i / 10))}).integer != 1) ++failures;
          if (stmt.call(owned, {}).text != "abc") ++failures;
        }
      }
      if (g.constructed != kRows / 10 || g.destroyed != g.constructed) ++failures;
      // The other function hands over one buffer per call, so each thread must see 2000 released,
      // counted in its own Probe.
      if (g.resultFrees != kRows) ++failures;
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Checked after the joins, when the threads' connections are gone, so a block still counted here
  // was leaked.
  EXPECT_EQ(heap_outstanding_blocks(), 0);
}

}  // namespace
