// The loop's private copy of a code object's instructions: made on the first run, and when
// there is no memory for it the loop runs co_code itself, with the same results.
#include "vm/vm_support.hpp"

#include "codeobject.hpp"
#include "quicken.hpp"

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

namespace {

// x = 40; y = 3; return x * y + 2 - x, one expression run.
zv::Ref expression_code() {
    Asm a;
    int x = a.local("x"), y = a.local("y");
    a.op(PUSH_CONST, a.konst(int_(40)));
    a.op(SET_LOCAL, x);
    a.op(PUSH_CONST, a.konst(int_(3)));
    a.op(SET_LOCAL, y);
    a.op(PUSH_LOCAL, x);
    a.op(PUSH_LOCAL, y);
    a.op(BIN_MUL);
    a.op(PUSH_CONST, a.konst(int_(2)));
    a.op(BIN_ADD);
    a.op(PUSH_LOCAL, x);
    a.op(BIN_SUB);
    a.op(RETURN_TOP);
    return a.build();
}

TEST(Quicken, ExpressionRunSitsBelowTheCopy) {
    zv::Ref code = expression_code();
    auto* co = code.as<ZvCodeInstance>();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref r = zv::Ref::steal(ZvEval_EvalCode(co, globals.get(), nullptr));
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(r.get()), 82);
    auto* record = reinterpret_cast<CodeRecord*>(co);
    ASSERT_FALSE(record->quick_is_code);
    // The run starts at the first push of x (offset 12) and covers the three operators.
    EXPECT_EQ(record->quick[12], FUSED_EXPR_RUN);
    const ExprRun* run = expr_run_at(record->quick, 0);
    EXPECT_EQ(run->operators, 3);
    EXPECT_EQ(run->locals, 2);
    EXPECT_EQ(run->consts, 1);
    EXPECT_EQ(run->length, 15);
    EXPECT_EQ(run->last, 14);
    EXPECT_EQ(run->typed, 1);
    // Without the run the byte would start the fused product of two locals.
    EXPECT_EQ(run->before, FUSED_LOCAL_LOCAL_MUL);
}

}  // namespace
