// The loop's private copy of a code object's instructions: made on the first run, and when
// there is no memory for it the loop runs co_code itself, with the same results.
#include "vm/vm_support.hpp"

#include "codeobject.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;

// x = 40; x += 1; return x + 1, whose pushes and operators are fused in the copy.
zv::Ref counter_code() {
    Asm a;
    int x = a.local("x");
    a.op(PUSH_CONST, a.konst(int_(40)));
    a.op(SET_LOCAL, x);
    a.op(PUSH_LOCAL, x);
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(AUG_ADD);
    a.op(SET_LOCAL, x);
    a.op(PUSH_LOCAL, x);
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(BIN_ADD);
    a.op(RETURN_TOP);
    return a.build();
}

TEST(Quicken, CopyKeepsEveryByteButFusedStarts) {
    zv::Ref code = counter_code();
    auto* co = code.as<ZvCodeInstance>();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref r = zv::Ref::steal(ZvEval_EvalCode(co, globals.get(), nullptr));
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(r.get()), 42);
    auto* record = reinterpret_cast<CodeRecord*>(co);
    ASSERT_NE(record->quick, nullptr);
    ASSERT_FALSE(record->quick_is_code);
    const auto* original = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(co->co_code));
    Zv_ssize_t len = ZvBytes_GET_SIZE(co->co_code);
    int changed = 0;
    for (Zv_ssize_t i = 0; i < len; i++) {
        if (record->quick[i] == original[i]) continue;
        // Only the opcode of a PUSH_LOCAL or PUSH_CONST that starts a sequence changes.
        EXPECT_TRUE(original[i] == PUSH_LOCAL || original[i] == PUSH_CONST) << i;
        changed++;
    }
    // Both sequences, and the constant-and-operator sequence inside each, which a jump could
    // reach.
    EXPECT_EQ(changed, 4);
}

TEST(Quicken, NoMemoryForTheCopyRunsTheCodeItself) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    if (!_ZvMem_FailNthAllocation(0)) GTEST_SKIP() << "needs allocation-failure injection";
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    // A first run does the one-time work (the globals get their builtins).
    zv::Ref warm = zv::Ref::steal(ZvEval_EvalCode(counter_code().as<ZvCodeInstance>(), globals.get(), nullptr));
    ASSERT_TRUE(warm) << vmtest::error_text();
    bool ran_on_code = false;
    // The n-th allocation of a first run fails: either a MemoryError from an allocation
    // that must succeed, or the right result; when it was the copy's, co_code runs.
    for (int n = 1; n < 50; n++) {
        zv::Ref code = counter_code();
        auto* co = code.as<ZvCodeInstance>();
        _ZvMem_FailNthAllocation(n);
        zv::Ref r = zv::Ref::steal(ZvEval_EvalCode(co, globals.get(), nullptr));
        bool fired = _ZvMem_PendingFailure() == 0;
        _ZvMem_FailNthAllocation(0);
        if (!r) {
            EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_MemoryError)) << n << ": " << vmtest::error_text();
            ZvErr_Clear();
        } else {
            EXPECT_EQ(vmtest::as_long(r.get()), 42) << n;
        }
        auto* record = reinterpret_cast<CodeRecord*>(co);
        if (record->quick_is_code) {
            ran_on_code = true;
            ASSERT_TRUE(r) << n;
            EXPECT_EQ(record->quick, reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(co->co_code)));
            // Later runs go on with co_code.
            zv::Ref again = zv::Ref::steal(ZvEval_EvalCode(co, globals.get(), nullptr));
            ASSERT_TRUE(again) << vmtest::error_text();
            EXPECT_EQ(vmtest::as_long(again.get()), 42);
            EXPECT_TRUE(record->quick_is_code);
        }
        if (!fired) break;
    }
    EXPECT_TRUE(ran_on_code);
}

}  // namespace
