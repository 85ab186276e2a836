// range: construction and its errors, length and items, repr and reduce, and the fast and
// general iterators forward and reversed, checked against GMP around the C long limits.
#include <climits>
#include <vector>

#include "long/long_support.hpp"

using zv::Ref;
using zvtest::from_dec;
using zvtest::Mpz;

namespace {

// The Ref owns the new int, so in a call such as `L(0).get()` the object lives until the end of
// the whole statement, long enough for the callee to take its own reference.
Ref L(long v) { return Ref::steal(ZvLong_FromLong(v)); }

// ASSERT_EQ returns only from this helper, so a failed type is reported but the calling test runs
// on. Call it first in each test, because the tests reach slots such as tp_new directly.
void ready() {
    for (ZvTypeInstance* t : {&ZvRange_Type, &ZvRangeIter_Type, &ZvLongRangeIter_Type})
        ASSERT_EQ(ZvType_Ready(t), 0);
}

// Calls the type's constructor slot with a real argument tuple. A refused construction gives an
// empty Ref and leaves the error pending, which the error tests then check.
Ref make_range(std::initializer_list<ZvObject*> args, ZvObject* kwargs = nullptr) {
    Ref t = Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(args.size())));
    Zv_ssize_t i = 0;
    for (ZvObject* a : args) {
        // ZvTuple_SET_ITEM takes over a reference, while the arguments are only borrowed from the
        // caller. Without this increment, destroying the tuple would release references that the
        // caller's Refs still own.
        Zv_INCREF(a);
        ZvTuple_SET_ITEM(t.get(), i++, a);
    }
    return Ref::steal(ZvRange_Type.tp_new(&ZvRange_Type, t.get(), kwargs));
}

// Uses up a borrowed iterator and returns its items as decimal text, so values beyond a C long
// compare just as easily as small ones.
std::vector<std::string> drain(ZvObject* it) {
    std::vector<std::string> out;
    while (ZvObject* v = Zv_TYPE(it)->tp_next(it)) {
        out.push_back(zvtest::dec(v));
        Zv_DECREF(v);
    }
    // A null from tp_next means either the end or a failure, and only a pending error tells them
    // apart.
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    return out;
}

// The "<error>" marker matches no list of decimal items, so an iterator that can't be made isn't
// mistaken for an empty range.
std::vector<std::string> forward(ZvObject* r) {
    Ref it = Ref::steal(Zv_TYPE(r)->tp_iter(r));
    if (!it) return {"<error>"};
    return drain(it.get());
}

std::vector<std::string> backward(ZvObject* r) {
    Ref rev = Ref::steal(ZvObject_GetAttrString(r, "__reversed__"));
    if (!rev) return {"<error>"};
    // The temporary empty tuple lives until the end of this statement, so it outlasts the call
    // that borrows it.
    Ref it = Ref::steal(ZvCFunction_Call(rev.get(), Ref::steal(ZvTuple_New(0)).get(), nullptr));
    if (!it) return {"<error>"};
    return drain(it.get());
}

// Null is turned into text because building a std::string from a null pointer is undefined. A
// failed repr then shows up as an ordinary mismatch.
std::string text(ZvObject* s) {
    if (!s) return "<null>";
    const char* t = _ZvUnicode_AsString(s);
    return t ? t : "<null>";
}

TEST(Range, ConstructionIterationAndReversal) {
    ready();
    struct {
        // One to three arguments, as in a call to range. The stop is excluded: (1, 10, 3) gives 1,
        // 4, 7 because the next item would be 10. The last two rows end right at the C long
        // limits, where computing one item too many could overflow.
        std::vector<long> args;
        std::vector<std::string> items;
    } cases[] = {{{5}, {"0", "1", "2", "3", "4"}},
                 {{1, 10, 3}, {"1", "4", "7"}},
                 {{10, 0, -3}, {"10", "7", "4", "1"}},
                 {{0}, {}},
                 {{5, 1}, {}},
                 {{-3, 3, 2}, {"-3", "-1", "1"}},
                 {{LONG_MAX - 2, LONG_MAX}, {std::to_string(LONG_MAX - 2), std::to_string(LONG_MAX - 1)}},
                 {{LONG_MIN + 2, LONG_MIN, -1}, {std::to_string(LONG_MIN + 2), std::to_string(LONG_MIN + 1)}}};
    for (const auto& c : cases) {
        // Owns the argument objects while make_range borrows their pointers.
        std::vector<Ref> held;
        for (long a : c.args) held.push_back(L(a));
        // The length of an initializer list is fixed where it is written, so each argument count
        // needs its own call.
        Ref r = c.args.size() == 1   ? make_range({held[0].get()})
                : c.args.size() == 2 ? make_range({held[0].get(), held[1].get()})
                                     : make_range({held[0].get(), held[1].get(), held[2].get()});
        ASSERT_NE(r.get(), nullptr);
        EXPECT_EQ(forward(r.get()), c.items);
        std::vector<std::string> rev(c.items.rbegin(), c.items.rend());
        EXPECT_EQ(backward(r.get()), rev);
        EXPECT_EQ(ZvRange_Type.tp_sequence_slots->sq_len(r.get()), static_cast<Zv_ssize_t>(c.items.size()));
        for (size_t i = 0; i < c.items.size(); i++)
            EXPECT_EQ(zvtest::dec(Ref::steal(ZvRange_Type.tp_sequence_slots->sq_getitem(r.get(), i)).get()), c.items[i]);
        // The length is the first index out of range; for the empty ranges that is index 0.
        EXPECT_EQ(ZvRange_Type.tp_sequence_slots->sq_getitem(r.get(), c.items.size()), nullptr);
        EXPECT_ZV_ERROR(ZvExc_IndexError, "range object index out of range");
    }
}

TEST(Range, ConstructionErrors) {
    ready();
    Ref s = Ref::steal(ZvUnicodeUCS2_FromString("x"));
    // Each refused call must give null and also the right error, since null alone would hide a
    // wrong cause.
    EXPECT_EQ(make_range({L(0).get(), L(10).get(), L(0).get()}).get(), nullptr);
    EXPECT_ZV_ERROR(ZvExc_ValueError, "range() arg 3 must not be zero");
    EXPECT_EQ(make_range({s.get()}).get(), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "'str' object cannot be interpreted as an integer");
    EXPECT_EQ(make_range({L(1).get(), s.get()}).get(), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "'str' object cannot be interpreted as an integer");
    EXPECT_EQ(make_range({L(1).get(), L(2).get(), L(3).get(), L(4).get()}).get(), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "range expected at most 3 arguments, got 4");
    EXPECT_EQ(make_range({}).get(), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "range expected 1 arguments, got 0");
    Ref kw = Ref::steal(ZvDict_New());
    ZvDict_SetItemString(kw.get(), "stop", L(3).get());
    // The positional argument is valid by itself, so only the keyword dict can cause this error.
    EXPECT_EQ(make_range({L(3).get()}, kw.get()).get(), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "range() does not take keyword arguments");
}

TEST(Range, ReprReduceAndHugeLengths) {
    ready();
    // A step of 1 is left out of the text, while the step of 2 below is shown.
    EXPECT_EQ(text(Ref::steal(ZvRange_Type.tp_repr(make_range({L(3).get()}).get())).get()), "range(0, 3)");
    Ref r = make_range({L(0).get(), L(10).get(), L(2).get()});
    EXPECT_EQ(text(Ref::steal(ZvRange_Type.tp_repr(r.get())).get()), "range(0, 10, 2)");
    Ref red = Ref::steal(ZvObject_GetAttrString(r.get(), "__reduce__"));
    ASSERT_NE(red.get(), nullptr);
    Ref t = Ref::steal(ZvCFunction_Call(red.get(), Ref::steal(ZvTuple_New(0)).get(), nullptr));
    ASSERT_TRUE(t && ZvTuple_GET_SIZE(t.get()) == 2);
    EXPECT_EQ(ZvTuple_GET_ITEM(t.get(), 0), reinterpret_cast<ZvObject*>(&ZvRange_Type));
    // __reduce__ gives the type and its argument tuple (0, 10, 2), so item 2 of the inner tuple is
    // the step.
    EXPECT_EQ(zvtest::dec(ZvTuple_GET_ITEM(ZvTuple_GET_ITEM(t.get(), 1), 2)), "2");

    Ref p64 = from_dec("18446744073709551616");
    // A stop of 2 to the power 64 is accepted, since the bounds are int objects. Only the slots
    // that work in Zv_ssize_t fail, even for item 0.
    Ref huge = make_range({p64.get()});
    EXPECT_EQ(ZvRange_Type.tp_sequence_slots->sq_len(huge.get()), -1);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "Zelvan int too large to convert to C ssize_t");
    EXPECT_EQ(ZvRange_Type.tp_sequence_slots->sq_getitem(huge.get(), 0), nullptr);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "Zelvan int too large to convert to C ssize_t");
    // A length beyond a C long takes the general iterator although the bounds fit.
    Ref wide = make_range({L(LONG_MIN).get(), L(LONG_MAX).get()});
    Ref it = Ref::steal(ZvRange_Type.tp_iter(wide.get()));
    ASSERT_NE(it.get(), nullptr);
    EXPECT_STREQ(Zv_TYPE(it.get())->tp_name, "longrange_iterator");
    Ref first = Ref::steal(Zv_TYPE(it.get())->tp_next(it.get()));
    EXPECT_EQ(zvtest::dec(first.get()), std::to_string(LONG_MIN));
    Ref hint = Ref::steal(ZvObject_GetAttrString(it.get(), "__length_hint__"));
    Ref n = Ref::steal(ZvCFunction_Call(hint.get(), Ref::steal(ZvTuple_New(0)).get(), nullptr));
    // The range holds 2^64 - 1 items, and one was taken above, which leaves 2^64 - 2.
    EXPECT_EQ(zvtest::dec(n.get()), "18446744073709551614");
    Ref small = Ref::steal(ZvRange_Type.tp_iter(make_range({L(3).get()}).get()));
    EXPECT_STREQ(Zv_TYPE(small.get())->tp_name, "range_iterator");
}

// Random bounds around 0 and the C long limits, and steps of any size: the items of both
// iterators, forward and reversed, and the length, against the progression in GMP.
TEST(Range, AgainstGmpAroundTheLongLimits) {
    ready();
    // A fixed seed gives the same ranges on every run, so a failure can be repeated.
    std::mt19937_64 rng(21);
    // Zero, both C long limits, and the first value past each limit, so bounds fall on either side
    // of the edges.
    const char* anchors[] = {"0", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
                             "-9223372036854775809"};
    for (int iter = 0; iter < 600; iter++) {
        Mpz a, b, s;
        size_t anchor = rng() % 5;
        auto pick = [&](Mpz& m, bool step) {
            // Both bounds mostly near the same anchor, so that most ranges are short.
            mpz_set_str(m.v, anchors[rng() % 3 ? anchor : rng() % 5], 10);
            // Between -20 and 20.
            long off = static_cast<long>(rng() % 41) - 20;
            if (step) {
                // A third of the steps are an anchor divided by 1 to 7, which gives huge steps;
                // the others are the small offset.
                if (rng() % 3 == 0) mpz_tdiv_q_ui(m.v, m.v, 1 + rng() % 7);
                else mpz_set_si(m.v, off);
                // The constructor refuses a zero step, so 1 or -1 takes its place.
                if (mpz_sgn(m.v) == 0) mpz_set_si(m.v, rng() & 1 ? 1 : -1);
            } else if (off >= 0) {
                // The GMP calls take an unsigned operand, so the sign picks between adding and
                // subtracting.
                mpz_add_ui(m.v, m.v, static_cast<unsigned long>(off));
            } else {
                mpz_sub_ui(m.v, m.v, static_cast<unsigned long>(-off));
            }
        };
        pick(a, false);
        pick(b, false);
        pick(s, true);
        Mpz len;
        Ref ra = zvtest::from_mpz(a.v), rb = zvtest::from_mpz(b.v), rs = zvtest::from_mpz(s.v);
        Ref r = make_range({ra.get(), rb.get(), rs.get()});
        ASSERT_NE(r.get(), nullptr);
        Mpz d;
        // The distance from start to stop, measured in the direction of the step. If it isn't
        // positive, the range is empty.
        mpz_sub(d.v, b.v, a.v);
        if (mpz_sgn(s.v) < 0) mpz_neg(d.v, d.v);
        Mpz as;
        mpz_abs(as.v, s.v);
        if (mpz_sgn(d.v) <= 0) {
            mpz_set_ui(len.v, 0);
        } else {
            // The count is (distance - 1) / |step| + 1, where the 1 taken off excludes the stop.
            // For 10 down to 0 by -3 that is 9 / 3 + 1 = 4 items: 10, 7, 4, 1.
            mpz_sub_ui(d.v, d.v, 1);
            mpz_fdiv_q(len.v, d.v, as.v);
            mpz_add_ui(len.v, len.v, 1);
        }
        std::vector<std::string> want;
        Mpz x;
        // Ranges of more than 1000 items are only checked at their first item.
        bool small = mpz_cmp_ui(len.v, 1000) <= 0;
        // `small` is tested first because mpz_get_ui keeps only the low bits of a larger length.
        for (unsigned long k = 0; small && k < mpz_get_ui(len.v); k++) {
            // Each item is computed afresh as start + k * step, so an error can't build up from
            // one item to the next.
            mpz_mul_ui(x.v, s.v, k);
            mpz_add(x.v, x.v, a.v);
            want.push_back(x.str());
        }
        if (small) {
            ASSERT_EQ(forward(r.get()), want) << zvtest::dec(ra.get()) << " " << zvtest::dec(rb.get()) << " " << zvtest::dec(rs.get());
            std::vector<std::string> rev(want.rbegin(), want.rend());
            ASSERT_EQ(backward(r.get()), rev) << zvtest::dec(ra.get()) << " " << zvtest::dec(rb.get()) << " " << zvtest::dec(rs.get());
            ASSERT_EQ(ZvRange_Type.tp_sequence_slots->sq_len(r.get()), static_cast<Zv_ssize_t>(want.size()));
        } else {
            Ref it = Ref::steal(ZvRange_Type.tp_iter(r.get()));
            // More than 1000 items means the range isn't empty, so its first item must be the
            // start.
            Ref v = Ref::steal(Zv_TYPE(it.get())->tp_next(it.get()));
            ASSERT_EQ(zvtest::dec(v.get()), zvtest::dec(ra.get()));
        }
    }
}

}  // namespace
