// Reference balance of the call paths: every call form, successful or failing, leaves the
// reference counts of the callable, the bound self, the arguments and the star containers
// as they were.
#include "vm/vm_support.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;
using vmtest::str_;

constexpr int kPlain = CODE_FAST_LOCALS | CODE_NEW_LOCALS;

// def f(params...): return (params...)
zv::Ref tuple_code(std::vector<const char*> params, int argcount, int flags) {
    // The first loop fixes the slot order before any instruction is emitted, so slot i holds
    // parameter i, star containers included. The second loop depends on asking for a known name
    // giving its existing slot again.
    Asm a;
    a.co_name = "f";
    a.argcount = argcount;
    a.flags = flags;
    for (const char* p : params) a.local(p);
    for (const char* p : params) a.op(PUSH_LOCAL, a.local(p));
    a.op(MAKE_TUPLE, static_cast<int>(params.size()));
    a.op(RETURN_TOP);
    return a.build();
}

// The argument is borrowed while the caller owns the result, so the result needs a reference of
// its own. Without the increment each call would take one away from the argument, and the balance
// check would fail.
ZvObject* echo(ZvObject*, ZvObject* arg) {
    Zv_INCREF(arg);
    return arg;
}
// The result is the argument container itself, so the arguments it holds get their references back
// once the caller drops the result.
ZvObject* echo_all(ZvObject*, ZvObject* args) {
    Zv_INCREF(args);
    return args;
}
ZvMethodEntry echo_entry = {"echo", echo, METH_ONE_ARG, nullptr};
ZvMethodEntry echo_all_entry = {"echo_all", echo_all, METH_POSITIONAL, nullptr};

// Members are initialised in declaration order, and later ones use earlier ones: both functions
// need globals, and bound needs simple and self. Reordering them would read members that are not
// constructed yet.
struct Fixture {
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref simple = fn(tuple_code({"a", "b"}, 2, kPlain));           // fast path
    zv::Ref general = fn(tuple_code({"a", "b", "rest", "kw"}, 2,      // the binder, with cells
                                    kPlain | CODE_STAR_ARGS | CODE_STAR_KWARGS));
    // The tracked ints all have different values, so no two share an object and a count that moves
    // points to one operand.
    zv::Ref self = int_(5000001);
    zv::Ref bound = zv::Ref::steal(ZvMethod_New(simple.get(), self.get()));
    zv::Ref echo_fn = zv::Ref::steal(ZvCFunction_NewEx(&echo_entry, nullptr, nullptr));
    zv::Ref echo_all_fn = zv::Ref::steal(ZvCFunction_NewEx(&echo_all_entry, nullptr, nullptr));
    zv::Ref a1 = int_(7000001), a2 = int_(7000002), a3 = int_(7000003);
    // "b" and "a" name parameters of both functions. "zz" names none, so general collects it in kw
    // while simple refuses it.
    zv::Ref key = str_("b"), first_key = str_("a"), other_key = str_("zz");
    zv::Ref star = zv::Ref::steal(ZvList_New(0));
    zv::Ref starstar = zv::Ref::steal(ZvDict_New());
    zv::Ref not_iterable = int_(7000009);

    Fixture() {
        // The containers take their references to a3 here, before any test reads its starting
        // counts.
        ZvList_Append(star.get(), a3.get());
        ZvDict_SetItem(starstar.get(), other_key.get(), a3.get());
    }
    zv::Ref fn(zv::Ref code) { return zv::Ref::steal(ZvFunction_New(code.get(), globals.get())); }
    // The pointers are borrowed and valid while the fixture lives. The object number in a failure
    // message is the position in this list, from 0 for simple to 14 for not_iterable.
    std::vector<ZvObject*> tracked() {
        return {simple.get(), general.get(), self.get(), bound.get(), echo_fn.get(), echo_all_fn.get(), a1.get(),
                a2.get(),     a3.get(),      key.get(),  first_key.get(), other_key.get(), star.get(), starstar.get(),
                not_iterable.get()};
    }
};

// One call form. The emitter pushes the callable, its operands and the call instruction, and the
// test adds the final RETURN_TOP. The raises field is read by the first test, while the allocation
// test accepts either outcome.
struct Program {
    const char* what;
    bool raises;
    std::function<void(Asm&, Fixture&)> emit;
};

void push(Asm& a, ZvObject* o) { a.op(PUSH_CONST, a.konst(zv::Ref::borrow(o))); }

TEST(CallLeaks, EveryCallFormKeepsReferencesBalanced) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    Fixture fx;
    std::vector<Program> programs = {
        {"fast path", false, [](Asm& a, Fixture& f) { push(a, f.simple.get()); push(a, f.a1.get()); push(a, f.a2.get()); a.op(CALL, 2); }},
        {"bound method", false, [](Asm& a, Fixture& f) { push(a, f.bound.get()); push(a, f.a1.get()); a.op(CALL, 1); }},
        {"keyword to the fast-path function", false,
         [](Asm& a, Fixture& f) {
             push(a, f.simple.get()); push(a, f.a1.get()); push(a, f.key.get()); push(a, f.a2.get());
             // The low byte of the operand counts positionals and the next byte counts name and
             // value pairs: 1 | 1 << 8 is 257, one of each.
             a.op(CALL, 1 | 1 << 8);
         }},
        {"binder with extra positionals and keywords", false,
         [](Asm& a, Fixture& f) {
             // Two positionals fill a and b, the third goes to rest as (a3), and zz=a1 goes to kw.
             push(a, f.general.get()); push(a, f.a1.get()); push(a, f.a2.get()); push(a, f.a3.get());
             push(a, f.other_key.get()); push(a, f.a1.get());
             a.op(CALL, 3 | 1 << 8);
         }},
        {"star and double star", false,
         [](Asm& a, Fixture& f) {
             push(a, f.general.get()); push(a, f.a1.get()); push(a, f.a2.get());
             push(a, f.star.get()); push(a, f.starstar.get());
             // The operand counts the two explicit positionals but neither container. The sequence
             // lies below the mapping on the stack.
             a.op(CALL_STAR_STARSTAR, 2);
         }},
        {"star on a bound method", false,
         [](Asm& a, Fixture& f) { push(a, f.bound.get()); push(a, f.star.get()); a.op(CALL_STAR, 0); }},
        {"builtin, one argument", false, [](Asm& a, Fixture& f) { push(a, f.echo_fn.get()); push(a, f.a1.get()); a.op(CALL, 1); }},
        {"builtin, positional", false,
         [](Asm& a, Fixture& f) { push(a, f.echo_all_fn.get()); push(a, f.a1.get()); push(a, f.a2.get()); a.op(CALL, 2); }},
        {"too many positionals", true,
         [](Asm& a, Fixture& f) {
             push(a, f.simple.get()); push(a, f.a1.get()); push(a, f.a2.get()); push(a, f.a3.get()); a.op(CALL, 3);
         }},
        {"multiple values", true,
         [](Asm& a, Fixture& f) {
             // The bound self already fills a, so the keyword "a" is a second value for it.
             push(a, f.bound.get()); push(a, f.first_key.get()); push(a, f.a2.get()); a.op(CALL, 1 << 8);
         }},
        {"unexpected keyword", true,
         [](Asm& a, Fixture& f) {
             push(a, f.simple.get()); push(a, f.a1.get()); push(a, f.a2.get()); push(a, f.other_key.get()); push(a, f.a3.get());
             a.op(CALL, 2 | 1 << 8);
         }},
        {"builtin, wrong count", true,
         [](Asm& a, Fixture& f) { push(a, f.echo_fn.get()); push(a, f.a1.get()); push(a, f.a2.get()); a.op(CALL, 2); }},
        {"star of a non-iterable", true,
         [](Asm& a, Fixture& f) { push(a, f.general.get()); push(a, f.a1.get()); push(a, f.not_iterable.get()); a.op(CALL_STAR, 1); }},
        {"double star of a non-mapping", true,
         [](Asm& a, Fixture& f) { push(a, f.general.get()); push(a, f.not_iterable.get()); a.op(CALL_STARSTAR, 0); }},
        {"keyword twice, star call", true,
         [](Asm& a, Fixture& f) {
             push(a, f.general.get()); push(a, f.a1.get()); push(a, f.a2.get());
             // The pair names "zz", which is also the key in starstar, so the collision appears
             // when the two keyword sources are merged.
             push(a, f.other_key.get()); push(a, f.a1.get()); push(a, f.starstar.get());
             a.op(CALL_STARSTAR, 2 | 1 << 8);
         }},
    };
    for (const Program& p : programs) {
        Asm a;
        p.emit(a, fx);
        a.op(RETURN_TOP);
        zv::Ref code = a.build();
        std::vector<ZvObject*> objs = fx.tracked();
        std::vector<Zv_ssize_t> before;
        // Read after the build, because the constants of the code object hold references to the
        // operands for as long as it lives.
        for (ZvObject* o : objs) before.push_back(o->refcount);
        // Repeating the call makes a steady leak stand out: one lost reference per call shows as a
        // difference of 3.
        for (int round = 0; round < 3; round++) {
            zv::Ref r = zv::Ref::steal(ZvEval_EvalCode(code.as<ZvCodeInstance>(), fx.globals.get(), nullptr));
            EXPECT_EQ(!r, p.raises) << p.what << ": " << vmtest::error_text();
            // An exception left pending would carry over into the next round. By the time the
            // counts are compared, the result of each round is gone too, since it can hold the
            // arguments.
            ZvErr_Clear();
        }
        for (size_t i = 0; i < objs.size(); i++)
            EXPECT_EQ(objs[i]->refcount, before[i]) << p.what << ", object " << i;
    }
}


// Each call form run with the n-th allocation failing, for every n up to the first run
// that needs no failing allocation: the call either succeeds or raises MemoryError, and
// every reference is given back.
TEST(CallLeaks, AllocationFailuresAreMemoryErrorsAndLeakNothing) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Zero disarms the injection, as after each run below, so this probes for support without
    // making an allocation fail.
    if (!_ZvMem_FailNthAllocation(0)) GTEST_SKIP() << "needs allocation-failure injection";
    Fixture fx;
    std::vector<Program> programs = {
        {"binder with extra positionals and keywords", false,
         [](Asm& a, Fixture& f) {
             push(a, f.general.get()); push(a, f.a1.get()); push(a, f.a2.get()); push(a, f.a3.get());
             push(a, f.other_key.get()); push(a, f.a1.get());
             a.op(CALL, 3 | 1 << 8);
         }},
        {"star and double star", false,
         [](Asm& a, Fixture& f) {
             push(a, f.general.get()); push(a, f.a1.get()); push(a, f.a2.get());
             push(a, f.star.get()); push(a, f.starstar.get());
             a.op(CALL_STAR_STARSTAR, 2);
         }},
        {"bound method with a keyword", false,
         [](Asm& a, Fixture& f) {
             push(a, f.bound.get()); push(a, f.key.get()); push(a, f.a2.get());
             a.op(CALL, 1 << 8);
         }},
        {"builtin, positional", false,
         [](Asm& a, Fixture& f) { push(a, f.echo_all_fn.get()); push(a, f.a1.get()); push(a, f.a2.get()); a.op(CALL, 2); }},
    };
    for (const Program& p : programs) {
        Asm a;
        p.emit(a, fx);
        a.op(RETURN_TOP);
        zv::Ref code = a.build();
        std::vector<ZvObject*> objs = fx.tracked();
        std::vector<Zv_ssize_t> before;
        for (ZvObject* o : objs) before.push_back(o->refcount);
        for (int n = 1; n < 200; n++) {
            // Armed after the code is built, so n counts the allocations of the evaluation and not
            // those of the setup.
            _ZvMem_FailNthAllocation(n);
            zv::Ref r = zv::Ref::steal(ZvEval_EvalCode(code.as<ZvCodeInstance>(), fx.globals.get(), nullptr));
            // A pending count of zero means that the n-th allocation was reached. It must be read
            // before the next line resets the count.
            bool fired = _ZvMem_PendingFailure() == 0;
            // Disarmed before the checks, which may allocate themselves when they compose a
            // message.
            _ZvMem_FailNthAllocation(0);
            if (!r) {
                EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_MemoryError)) << p.what << ", n " << n << ": "
                                                                       << vmtest::error_text();
                ZvErr_Clear();
            }
            // The run finished with fewer than n allocations, so a larger n would only repeat it.
            // With five allocations, n from 1 to 5 fires and n = 6 ends the loop; 200 is just an
            // upper bound.
            if (!fired) break;
        }
        for (size_t i = 0; i < objs.size(); i++)
            EXPECT_EQ(objs[i]->refcount, before[i]) << p.what << ", object " << i;
    }
}

}  // namespace
