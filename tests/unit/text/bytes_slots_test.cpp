// The value slots of bytes: repr, comparison, hashing, repetition, containment, indexing,
// the buffer export, iteration and the constructor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_test_util.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "text_test_util.hpp"
#include "zelvan.h"

using zvtest::bytes_of;
using zvtest::Raised;
using zvtest::take_error;

namespace {

// Passing the size lets rows with a leading zero byte through whole. Empty and one-byte strings
// come back as shared objects, which matters wherever a test compares identity or counts
// references.
ZvObject* B(const std::string& s) { return ZvBytes_FromStringAndSize(s.data(), (Zv_ssize_t)s.size()); }

// Each 16-bit unit is narrowed to one char. That loses nothing as long as the text is ASCII, as
// the expected repr strings are, because repr escapes bytes outside that range.
std::string ascii_of(ZvObject* str) {
    std::u16string u = zvtest::units_of(str);
    return std::string(u.begin(), u.end());
}

void expect_error(const char* cls, const std::string& text) {
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, cls);
    EXPECT_EQ(r.text, text);
}

// Both references are used up, so arguments can be built in place. The slot is called directly
// with the exact bytes type, and kwds may be null when there are no keywords.
ZvObject* construct(ZvObject* args, ZvObject* kwds = nullptr) {
    ZvObject* r = ZvBytes_Type.tp_new(&ZvBytes_Type, args, kwds);
    Zv_DECREF(args);
    Zv_XDECREF(kwds);
    return r;
}

TEST(BytesSlots, Repr) {
    // A nonzero smart switches to double quotes when the data has a single quote and no double
    // quote. With both kinds present it stays with single quotes and escapes them, and with 0 it
    // does so for a lone single quote too. Tab, newline and return have short escapes; 0x00, 0x7f
    // and 0x80 are written in hex.
    struct Case {
        std::string data;
        int smart;
        std::string repr;
    } cases[] = {
        {"", 1, "b''"},
        {"'", 1, "b\"'\""},
        {"'", 0, "b'\\''"},
        {"'\"", 1, "b'\\'\"'"},
        {std::string("\x00\x7f\x80\t", 4), 1, "b'\\x00\\x7f\\x80\\t'"},
        {"a\\b\n\r", 1, "b'a\\\\b\\n\\r'"},
    };
    for (const auto& c : cases) {
        ZvObject* b = B(c.data);
        EXPECT_EQ(ascii_of(ZvBytes_Repr(b, c.smart)), c.repr) << c.repr;
        Zv_DECREF(b);
    }
}

TEST(BytesSlots, OrderingAndEquality) {
    // Bytes compare as unsigned values, so 0xff is greater than 0x01, though it would be negative
    // as a signed char. If one operand is a prefix of the other, the shorter one is less.
    struct Case {
        std::string a, b;
        int cmp;  // sign of a - b
    } cases[] = {
        {"a", "ab", -1}, {"ab", "b", -1}, {"\xff", "\x01", 1}, {"", "", 0}, {"abc", "abc", 0}, {"", "a", -1},
    };
    const int ops[] = {ZV_CMP_LESS, ZV_CMP_LESS_EQUAL, ZV_CMP_EQUAL, ZV_CMP_NOT_EQUAL, ZV_CMP_GREATER,
                       ZV_CMP_GREATER_EQUAL};
    for (const auto& c : cases) {
        // Distinct objects of the same contents, so the identity shortcut is not taken.
        ZvObject* a = ZvBytes_FromStringAndSize(nullptr, (Zv_ssize_t)c.a.size());
        // A null source gives a fresh block even for one byte, where B would return the shared
        // object. Size 0 still gives the shared empty object, and there is nothing to copy into
        // it.
        ZvObject* b = ZvBytes_FromStringAndSize(nullptr, (Zv_ssize_t)c.b.size());
        if (!c.a.empty()) memcpy(ZvBytes_AS_STRING(a), c.a.data(), c.a.size());
        if (!c.b.empty()) memcpy(ZvBytes_AS_STRING(b), c.b.data(), c.b.size());
        for (int op : ops) {
            // The wanted answer for all six operators follows from the one sign in the row, so
            // each pair also checks that the operators agree with each other.
            bool want = op == ZV_CMP_LESS ? c.cmp < 0 : op == ZV_CMP_LESS_EQUAL ? c.cmp <= 0
                      : op == ZV_CMP_EQUAL ? c.cmp == 0 : op == ZV_CMP_NOT_EQUAL ? c.cmp != 0
                      : op == ZV_CMP_GREATER ? c.cmp > 0 : c.cmp >= 0;
            ZvObject* r = ZvBytes_Type.tp_richcompare(a, b, op);
            EXPECT_EQ(r, want ? Zv_True : Zv_False) << c.a << " op " << op << " " << c.b;
            Zv_XDECREF(r);
        }
        Zv_DECREF(a);
        Zv_DECREF(b);
    }
    ZvObject* b = B("abc");
    ZvObject* s = ZvUnicode_FromString("abc");
    // Equal characters in a str are neither equal nor an error: NotImplemented leaves the answer
    // to the other operand or to the caller's default.
    ZvObject* r = ZvBytes_Type.tp_richcompare(b, s, ZV_CMP_EQUAL);
    EXPECT_EQ(r, Zv_NotImplemented);
    Zv_XDECREF(r);
    // Both operands are the same object here, so this shows that the identity shortcut does not
    // answer for an operator code it does not know.
    r = ZvBytes_Type.tp_richcompare(b, b, 7);
    EXPECT_EQ(r, Zv_NotImplemented);
    Zv_XDECREF(r);
    Zv_DECREF(s);
    Zv_DECREF(b);
}

TEST(BytesSlots, HashOfEmptyIsZero) {
    ZvObject* e = B("");
    // The empty value must hash to exactly 0, which cannot be confused with the -1 that a freshly
    // resized object holds in its hash field.
    EXPECT_EQ(ZvObject_Hash(e), 0);
    Zv_DECREF(e);
}

TEST(BytesSlots, Repetition) {
    ZvObject* abc = B("abc");
    ZvObject* empty = B("");
    ZvObject* ab = B("ab");
    ZvSequenceSlots* sq = ZvBytes_Type.tp_sequence_slots;
    // When the size does not change, the object itself is returned with a new reference: once for
    // a count of 1, and again below for an empty object with a count of 5.
    ZvObject* r = sq->sq_mul(abc, 1);
    EXPECT_EQ(r, abc);
    Zv_DECREF(r);
    r = sq->sq_mul(empty, 5);
    EXPECT_EQ(r, empty);
    Zv_DECREF(r);
    r = sq->sq_mul(ab, 0);
    EXPECT_NE(r, empty);  // a fresh empty object, not the shared one
    EXPECT_EQ(bytes_of(r), "");
    EXPECT_EQ(bytes_of(sq->sq_mul(ab, -3)), "");
    EXPECT_EQ(bytes_of(sq->sq_mul(ab, 5)), "ababababab");
    ZvObject* x = B("x");
    EXPECT_EQ(bytes_of(sq->sq_mul(x, 4)), "xxxx");
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The count is 2 to the power 62, and two bytes each make 2 to the power 63, one more than the
    // largest size. The product has to be checked before it is formed, or it would wrap to a
    // negative number.
    EXPECT_EQ(sq->sq_mul(ab, ZV_SSIZE_T_MAX / 2 + 1), nullptr);
    expect_error("OverflowError", "repeated bytes are too long");
    for (ZvObject* o : {abc, empty, ab, x}) Zv_DECREF(o);
}

TEST(BytesSlots, Concatenation) {
    ZvObject* a = B("ab");
    ZvObject* e = B("");
    // Adding to an empty left side needs no copy, so the right operand comes back with a new
    // reference, released just below.
    ZvObject* r = ZvBytes_Type.tp_sequence_slots->sq_add(e, a);
    EXPECT_EQ(r, a);
    Zv_DECREF(r);
    // The same object on both sides must be read twice and left unchanged.
    EXPECT_EQ(bytes_of(ZvBytes_Type.tp_sequence_slots->sq_add(a, a)), "abab");
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* s = ZvUnicode_FromString("x");
    EXPECT_EQ(ZvBytes_Type.tp_sequence_slots->sq_add(a, s), nullptr);
    expect_error("TypeError", "can't concat bytes to str");
    Zv_DECREF(s);
    Zv_DECREF(a);
    Zv_DECREF(e);
}

TEST(BytesSlots, Containment) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* abc = B("abc");
    // An integer asks for one byte value, so 97 finds "a" and 100, "d", is absent. A bytes
    // argument asks for a run, so "cb" is not found although both letters occur, and the empty run
    // is found. The result -1 stands for an error and not for absence, and only then is an
    // exception expected.
    struct Case {
        ZvObject* arg;
        int want;
        const char* cls;
        const char* text;
    } cases[] = {
        {ZvLong_FromLong(97), 1, "", ""},
        {ZvLong_FromLong(100), 0, "", ""},
        {B("bc"), 1, "", ""},
        {B("cb"), 0, "", ""},
        {B(""), 1, "", ""},
        {ZvLong_FromLong(256), -1, "ValueError", "byte must be in range(0, 256)"},
        {ZvLong_FromLong(-1), -1, "ValueError", "byte must be in range(0, 256)"},
        {ZvUnicode_FromString("a"), -1, "TypeError", "Type str doesn't support the buffer API"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ZvSequence_Contains(abc, c.arg), c.want);
        if (c.want < 0) expect_error(c.cls, c.text);
        // The containment call does not use up its argument, so each row's reference is released
        // here.
        Zv_DECREF(c.arg);
    }
    Zv_DECREF(abc);
}

TEST(BytesSlots, Subscript) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* abc = B("abcde");
    // The temporary keeps the key alive until the whole statement has finished and then releases
    // it, so no named variable is needed. Index -1 is the last byte, "e", which is 101.
    ZvObject* r = ZvObject_GetItem(abc, zv::Ref::steal(ZvLong_FromLong(-1)).get());
    EXPECT_EQ(ZvLong_AsLong(r), 101);
    Zv_DECREF(r);
    // A stop of -6 is needed to reverse all five bytes: -6 + 5 is -1, just before index 0, so
    // index 0 is included. A stop of -1 would mean index 4 and give an empty result. Step 2 takes
    // indexes 0, 2 and 4, and a start after the stop with a positive step gives nothing.
    struct SliceCase {
        long start, stop, step;
        std::string want;
    } slices[] = {{0, 5, 1, "abcde"}, {1, 3, 1, "bc"}, {4, -6, -1, "edcba"}, {0, 5, 2, "ace"}, {3, 1, 1, ""}};
    for (const auto& c : slices) {
        // The bounds are released at the end of this statement while the slice is used afterwards,
        // so the slice must hold references of its own.
        ZvObject* sl = ZvSlice_New(zv::Ref::steal(ZvLong_FromLong(c.start)).get(),
                                   zv::Ref::steal(ZvLong_FromLong(c.stop)).get(),
                                   zv::Ref::steal(ZvLong_FromLong(c.step)).get());
        r = ZvObject_GetItem(abc, sl);
        if (c.want == "abcde") EXPECT_EQ(r, abc);  // the whole of an exact bytes is itself
        EXPECT_EQ(bytes_of(r), c.want);
        Zv_DECREF(sl);
    }
    // Five is the first index past the end; unlike a slice bound, a single index is not clipped.
    EXPECT_EQ(ZvObject_GetItem(abc, zv::Ref::steal(ZvLong_FromLong(5)).get()), nullptr);
    expect_error("IndexError", "index out of range");
    ZvObject* key = ZvUnicode_FromString("x");
    EXPECT_EQ(ZvObject_GetItem(abc, key), nullptr);
    expect_error("TypeError", "byte indices must be integers, not str");
    Zv_DECREF(key);
    Zv_DECREF(abc);
}

TEST(BytesSlots, BufferExportIsReadOnly) {
    // Three bytes of contents keep this from being a shared object, so the exact reference counts
    // below hold.
    ZvObject* b = B("xyz");
    ZvBufferView view;
    ASSERT_EQ(ZvObject_GetBuffer(b, &view, ZV_BUF_SIMPLE), 0);
    // The view points straight into the object, with no copy. It therefore has to hold a
    // reference, which raises the count to 2 until the release, or the memory could go away under
    // it.
    EXPECT_EQ(view.data, ZvBytes_AS_STRING(b));
    EXPECT_EQ(view.length, 3);
    EXPECT_EQ(view.readonly, 1);
    EXPECT_EQ(view.owner, b);
    EXPECT_EQ(Zv_REFCNT(b), 2);
    ZvBuffer_Release(&view);
    EXPECT_EQ(Zv_REFCNT(b), 1);
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Bytes cannot change, so a writable view is refused. No view was granted, so none is released
    // afterwards.
    EXPECT_EQ(ZvObject_GetBuffer(b, &view, ZV_BUF_WRITABLE), -1);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "BufferError");
    Zv_DECREF(b);
}

TEST(BytesSlots, IterationAndLengthHint) {
    ZvObject* b = B("\x01\xff");
    ZvObject* it = ZvObject_GetIter(b);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(Zv_TYPE(it), &ZvBytesIter_Type);
    // The first entry of the iterator's method table reports how many bytes are still to come: 2
    // before the first step and 0 after the last.
    auto hint = [&] {
        ZvObject* h = ZvBytesIter_Type.tp_method_entries[0].function(it, nullptr);
        long v = ZvLong_AsLong(h);
        Zv_DECREF(h);
        return v;
    };
    EXPECT_EQ(hint(), 2);
    std::vector<long> got;
    // A null ends the loop both at the end and on an error, so the check after the loop is what
    // tells the two apart. Each value is a new reference and is released once it has been read.
    while (ZvObject* v = ZvIter_Next(it)) {
        got.push_back(ZvLong_AsLong(v));
        Zv_DECREF(v);
    }
    EXPECT_FALSE(ZvErr_Occurred());
    EXPECT_EQ(got, (std::vector<long>{1, 255}));
    EXPECT_EQ(hint(), 0);
    EXPECT_EQ(Zv_REFCNT(b), 1);  // the exhausted iterator let go of its bytes
    // Asking again after the end must give null once more, even though the iterator no longer has
    // its bytes to look at.
    EXPECT_EQ(ZvIter_Next(it), nullptr);
    Zv_DECREF(it);
    Zv_DECREF(b);
}

TEST(BytesSlots, Constructor) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The argument picks the meaning: none gives empty bytes, an integer gives that many zero
    // bytes, a list gives one byte per item, and a str needs an encoding.
    EXPECT_EQ(bytes_of(construct(ZvTuple_New(0))), "");
    EXPECT_EQ(bytes_of(construct(Zv_BuildValue("(i)", 3))), std::string(3, '\0'));
    EXPECT_EQ(bytes_of(construct(Zv_BuildValue("([ii])", 1, 2))), "\x01\x02");
    EXPECT_EQ(bytes_of(construct(Zv_BuildValue("(s)", "x"), Zv_BuildValue("{s:s}", "encoding", "ascii"))), "x");
    ZvObject* src = B("same");
    // Exact bytes are returned as they are. The result is a second reference beside the one in
    // src, hence two releases.
    EXPECT_EQ(construct(Zv_BuildValue("(O)", src)), src);
    Zv_DECREF(src);
    Zv_DECREF(src);

    // An encoding is required with a str and refused with anything else, and with no source at all
    // the message differs. The value 256 is the first that does not fit into a byte.
    struct ErrCase {
        ZvObject* args;
        ZvObject* kwds;
        const char* cls;
        const char* text;
    } errors[] = {
        {Zv_BuildValue("(i)", -1), nullptr, "ValueError", "negative count"},
        {Zv_BuildValue("([i])", 256), nullptr, "ValueError", "bytes must be in range(0, 256)"},
        {Zv_BuildValue("(s)", "x"), nullptr, "TypeError", "string argument without an encoding"},
        {Zv_BuildValue("(Ns)", B("x"), "ascii"), nullptr, "TypeError",
         "encoding or errors without a string argument"},
        {ZvTuple_New(0), Zv_BuildValue("{s:s}", "encoding", "ascii"), "TypeError",
         "encoding or errors without sequence argument"},
    };
    for (auto& c : errors) {
        // This has to come first, as construct releases args without a null check. Each row's
        // objects are used up by that call.
        ASSERT_NE(c.args, nullptr);
        EXPECT_EQ(construct(c.args, c.kwds), nullptr);
        expect_error(c.cls, c.text);
    }
}

TEST(BytesSlots, FromIterableGrowsPastItsFirstBlock) {
    ZvObject* list = ZvList_New(0);
    // The temporary drops its reference after each append, so the list has to keep one of its own.
    for (int i = 0; i < 100; ++i) ZvList_Append(list, zv::Ref::steal(ZvLong_FromLong(i)).get());
    // A tuple iterator, so neither the count nor the buffer path is taken.
    ZvObject* tuple = ZvList_AsTuple(list);
    ZvObject* it = ZvObject_GetIter(tuple);
    // An iterator does not tell its length through the sequence interface, so the result has to be
    // collected item by item and enlarged on the way. A hundred items make it outgrow its first
    // block.
    std::string got = bytes_of(ZvBytes_FromObject(it));
    ASSERT_EQ(got.size(), 100u);
    // Each value equals its index, so a byte lost, doubled or moved while the block grows shows up
    // at its position. The size is asserted first, which keeps the indexing in range.
    for (int i = 0; i < 100; ++i) EXPECT_EQ((unsigned char)got[(size_t)i], i);
    Zv_DECREF(it);
    Zv_DECREF(tuple);
    Zv_DECREF(list);
}

}  // namespace
