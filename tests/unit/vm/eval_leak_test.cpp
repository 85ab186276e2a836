// Reference balance of the evaluation loop: running programs that unwind, catch, re-raise
// and fail leaves the reference counts of their constants and the singletons as they were.
#include "vm/vm_support.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;
using vmtest::str_;

void divide_by_zero(Asm& a) {
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(PUSH_CONST, a.konst(int_(0)));
    a.op(BIN_FLOORDIV);
}

// try: <body> except: pass   (any exception)
void catch_all(Asm& a, const std::function<void()>& body) {
    auto handler = a.label(), after = a.label();
    a.jump(BEGIN_EXCEPT_BLOCK, handler);
    body();
    a.op(END_BLOCK);
    a.jump(JUMP_AHEAD, after);
    a.bind(handler);
    a.op(DISCARD_TOP);
    a.op(DISCARD_TOP);
    a.op(DISCARD_TOP);
    a.op(END_HANDLER);
    a.bind(after);
}

TEST(EvalLeaks, UnwindingKeepsReferencesBalanced) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::vector<std::function<void(Asm&)>> programs = {
        // caught division error
        [](Asm& a) { catch_all(a, [&] { divide_by_zero(a); a.op(DISCARD_TOP); }); },
        // re-raise from inside a handler, caught outside
        [](Asm& a) {
            catch_all(a, [&] { catch_all(a, [&] { divide_by_zero(a); a.op(DISCARD_TOP); }); });
            catch_all(a, [&] {
                auto h = a.label();
                a.jump(BEGIN_EXCEPT_BLOCK, h);
                divide_by_zero(a);
                a.bind(h);
                a.op(RAISE_VARARGS, 0);
            });
        },
        // return through a finally clause
        [](Asm& a) {
            auto fin = a.label();
            a.jump(BEGIN_FINALLY_BLOCK, fin);
            a.op(PUSH_CONST, a.konst(str_("kept")));
            a.op(RETURN_TOP);
            a.bind(fin);
            a.op(FINALLY_DONE);
        },
        // an uncaught error with values on the stack and a loop block
        [](Asm& a) {
            auto end = a.label();
            a.jump(BEGIN_LOOP_BLOCK, end);
            a.op(PUSH_CONST, a.konst(str_("left")));
            a.op(MAKE_LIST, 1);
            a.op(PUSH_CONST, a.konst(int_(5)));
            a.op(UNPACK_FIXED, 2);
            a.bind(end);
        },
        // unpacking through iteration, star unpacking, and a failing star unpacking
        [](Asm& a) {
            for (int i = 0; i < 4; i++) a.op(PUSH_CONST, a.konst(int_(i)));
            a.op(MAKE_LIST, 4);
            a.op(UNPACK_STARRED, 1 | 1 << 8);
            a.op(MAKE_TUPLE, 3);
            a.op(DISCARD_TOP);
            catch_all(a, [&] {
                a.op(PUSH_CONST, a.konst(int_(1)));
                a.op(MAKE_TUPLE, 1);
                a.op(UNPACK_STARRED, 1 | 1 << 8);
            });
        },
        // str growth in a local and an error from the in-place path's neighbour
        [](Asm& a) {
            int s = a.local("s");
            a.op(PUSH_CONST, a.konst(str_("a b")));
            a.op(PUSH_CONST, a.konst(str_("c")));
            a.op(BIN_ADD);
            a.op(SET_LOCAL, s);
            for (int i = 0; i < 3; i++) {
                a.op(PUSH_LOCAL, s);
                a.op(PUSH_CONST, a.konst(str_("d e")));
                a.op(AUG_ADD);
                a.op(SET_LOCAL, s);
            }
            catch_all(a, [&] {
                a.op(PUSH_LOCAL, s);
                a.op(PUSH_CONST, a.konst(int_(1)));
                a.op(BIN_ADD);
            });
        },
    };
    for (size_t i = 0; i < programs.size(); i++) {
        Asm a;
        programs[i](a);
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
        a.op(RETURN_TOP);
        zv::Ref co = a.build();
        ASSERT_TRUE(co);
        auto run = [&] {
            zv::Ref g = zv::Ref::steal(ZvDict_New());
            zv::Ref r = zv::Ref::steal(ZvEval_EvalCode(co.as<ZvCodeInstance>(), g.get(), nullptr));
            if (!r) ZvErr_Clear();
        };
        run();  // caches and interned names settle
        std::vector<ZvObject*> watched = {Zv_None, Zv_True, Zv_False};
        ZvObject* consts = co.as<ZvCodeInstance>()->co_consts;
        for (Zv_ssize_t k = 0; k < ZvTuple_GET_SIZE(consts); k++) watched.push_back(ZvTuple_GET_ITEM(consts, k));
        std::vector<Zv_ssize_t> counts;
        for (ZvObject* o : watched) counts.push_back(Zv_REFCNT(o));
        run();
        run();
        for (size_t k = 0; k < watched.size(); k++)
            EXPECT_EQ(Zv_REFCNT(watched[k]), counts[k]) << "program " << i << ", object " << k;
    }
}

}  // namespace
