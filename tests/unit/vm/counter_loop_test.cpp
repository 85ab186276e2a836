// A counter loop `while i < n: t += i & 7; i += 1` (and its downward and other-operator
// forms, n a constant): the counter's step fused with the jump back and the loop's test, and
// the accumulation with its operator known, take the ticks of the instructions they stand
// for and run only when no periodic point falls among them. From every ticker value and
// under short intervals, the services, the ticker left and the results are those of the same
// instructions run one by one (a NO_OPERATION, which takes no tick, keeps any sequence from
// being fused).
#include <vector>

#include "vm/vm_support.hpp"

#include "ceval.hpp"
#include "codeobject.hpp"
#include "quicken.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;

struct LoopShape {
    long start, limit, step;
    int compare, branch, inner;  // the loop's test, its branch, the accumulation's inner operator
};

// t = 300; i = start; while i <compare> limit: t += i <inner> 7; i += step; return [t, i]
zv::Ref loop_code(const LoopShape& s, bool plain) {
    Asm a;
    int i = a.local("i"), t = a.local("t");
    a.op(PUSH_CONST, a.konst(int_(300)));
    a.op(SET_LOCAL, t);
    a.op(PUSH_CONST, a.konst(int_(s.start)));
    a.op(SET_LOCAL, i);
    auto test = a.label(), done = a.label(), body = a.label();
    a.bind(test);
    a.op(PUSH_LOCAL, i);
    a.op(PUSH_CONST, a.konst(int_(s.limit)));
    a.op(COMPARE, s.compare);
    if (s.branch == BRANCH_IF_FALSE) {
        a.jump(BRANCH_IF_FALSE, done);
    } else {
        // The inverse test jumps into the body; the way on leaves the loop.
        a.jump(BRANCH_IF_TRUE, body);
        a.jump(JUMP_TO, done);
    }
    a.bind(body);
    a.op(PUSH_LOCAL, t);
    a.op(PUSH_LOCAL, i);
    a.op(PUSH_CONST, a.konst(int_(7)));
    a.op(s.inner);
    if (plain) a.op(NO_OPERATION);
    a.op(AUG_ADD);
    a.op(SET_LOCAL, t);
    a.op(PUSH_LOCAL, i);
    a.op(PUSH_CONST, a.konst(int_(s.step < 0 ? -s.step : s.step)));
    a.op(s.step < 0 ? AUG_SUB : AUG_ADD);
    a.op(SET_LOCAL, i);
    if (plain) a.op(NO_OPERATION);
    a.jump(JUMP_TO, test);
    a.bind(done);
    a.op(PUSH_LOCAL, t);
    a.op(PUSH_LOCAL, i);
    a.op(MAKE_LIST, 2);
    a.op(RETURN_TOP);
    return a.build();
}

// Whether the loop's copy of co has one of the fused opcodes ops.
bool copy_has(ZvCodeInstance* co, std::initializer_list<int> ops) {
    auto* record = reinterpret_cast<CodeRecord*>(co);
    if (record->quick == nullptr || record->quick_is_code) return false;
    for (Zv_ssize_t k = 0; k < ZvBytes_GET_SIZE(co->co_code); k++)
        for (int op : ops)
            if (record->quick[k] == op) return true;
    return false;
}

vmtest::TickedRun run_loop(const LoopShape& s, bool plain, int interval, int ticker) {
    zv::Ref co = loop_code(s, plain);
    vmtest::TickedRun run = vmtest::run_ticked(co.as<ZvCodeInstance>(), interval, ticker);
    // The fused form has both sequences, the plain one neither.
    EXPECT_EQ(copy_has(co.as<ZvCodeInstance>(), {FUSED_LOCAL_INT_STEP_LESS, FUSED_LOCAL_INT_STEP_BRANCH}), !plain);
    EXPECT_EQ(copy_has(co.as<ZvCodeInstance>(), {FUSED_ACCUMULATE_INT_ADD, FUSED_ACCUMULATE_INT_SUB,
                                                 FUSED_ACCUMULATE_INT_MUL, FUSED_ACCUMULATE_INT_AND}),
              !plain);
    return run;
}

// The loop's values worked out in C++.
std::vector<long> loop_values(const LoopShape& s) {
    long t = 300, i = s.start;
    auto holds = [&](long v) {
        switch (s.compare) {
            case ZV_CMP_LESS: return v < s.limit;
            case ZV_CMP_LESS_EQUAL: return v <= s.limit;
            case ZV_CMP_NOT_EQUAL: return v != s.limit;
            default: return v > s.limit;
        }
    };
    while (holds(i)) {
        switch (s.inner) {
            case BIN_AND: t += i & 7; break;
            case BIN_MUL: t += i * 7; break;
            case BIN_SUB: t += i - 7; break;
            default: t += i + 7; break;
        }
        i += s.step;
    }
    return {t, i};
}

TEST(CounterLoop, TakesTheTicksOfItsInstructions) {
    const LoopShape shapes[] = {
        {0, 9, 1, ZV_CMP_LESS, BRANCH_IF_FALSE, BIN_AND},
        // Past the shared small ints, where the counter takes its values in place.
        {250, 262, 1, ZV_CMP_LESS, BRANCH_IF_FALSE, BIN_MUL},
        {9, 1, -1, ZV_CMP_NOT_EQUAL, BRANCH_IF_FALSE, BIN_SUB},
        {20, 2, -3, ZV_CMP_GREATER, BRANCH_IF_TRUE, BIN_ADD},
        // Across the largest one-digit int: the counter's last value has two digits.
        {(1L << 30) - 4, (1L << 30) - 1, 1, ZV_CMP_LESS_EQUAL, BRANCH_IF_FALSE, BIN_AND},
    };
    for (const LoopShape& s : shapes) {
        std::vector<long> want = loop_values(s);
        for (int interval : {1, 2, 3, 5, 100}) {
            for (int ticker = 0; ticker <= 12; ticker++) {
                vmtest::TickedRun fused = run_loop(s, false, interval, ticker);
                vmtest::TickedRun plain = run_loop(s, true, interval, ticker);
                EXPECT_EQ(fused.services, plain.services) << s.start << " " << interval << " " << ticker;
                EXPECT_EQ(fused.ticker, plain.ticker) << s.start << " " << interval << " " << ticker;
                EXPECT_EQ(fused.items, want) << s.start << " " << interval << " " << ticker;
                EXPECT_EQ(plain.items, want) << s.start << " " << interval << " " << ticker;
            }
        }
    }
}

}  // namespace
