// The fused slice copy s[:k + 1] = t[k::-1] takes the ticks of the instructions it stands
// for and runs only when no periodic point falls among them: from every ticker value and
// under short intervals, the services and the ticker left are those of the same
// instructions run one by one (as they run when t is a tuple).
#include <vector>

#include "vm/vm_support.hpp"

#include "ceval.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;

zv::Ref flip_code(bool tuple_source) {
    Asm a;
    int s = a.local("s"), t = a.local("t"), k = a.local("k");
    for (int i = 0; i < 5; i++) a.op(PUSH_CONST, a.konst(int_(i)));
    a.op(MAKE_LIST, 5);
    a.op(SET_LOCAL, s);
    for (int i = 0; i < 5; i++) a.op(PUSH_CONST, a.konst(int_(10 + i)));
    a.op(tuple_source ? MAKE_TUPLE : MAKE_LIST, 5);
    a.op(SET_LOCAL, t);
    a.op(PUSH_CONST, a.konst(int_(3)));
    a.op(SET_LOCAL, k);
    int none = a.konst(zv::Ref::borrow(Zv_None));
    a.op(PUSH_LOCAL, t);
    a.op(PUSH_LOCAL, k);
    a.op(PUSH_CONST, none);
    a.op(PUSH_CONST, a.konst(int_(-1)));
    a.op(MAKE_SLICE, 3);
    a.op(GET_SUBSCRIPT);
    a.op(PUSH_LOCAL, s);
    a.op(PUSH_CONST, none);
    a.op(PUSH_LOCAL, k);
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(BIN_ADD);
    a.op(MAKE_SLICE, 2);
    a.op(SET_SUBSCRIPT);
    a.op(PUSH_LOCAL, s);
    a.op(RETURN_TOP);
    return a.build();
}

vmtest::TickedRun run_flip(bool tuple_source, int interval, int ticker) {
    return vmtest::run_ticked(flip_code(tuple_source).as<ZvCodeInstance>(), interval, ticker);
}

TEST(SliceCopy, TakesTheTicksOfItsInstructions) {
    for (int interval : {1, 2, 3, 5, 100}) {
        for (int ticker = 0; ticker <= 14; ticker++) {
            vmtest::TickedRun fused = run_flip(false, interval, ticker);
            vmtest::TickedRun plain = run_flip(true, interval, ticker);
            EXPECT_EQ(fused.services, plain.services) << interval << " " << ticker;
            EXPECT_EQ(fused.ticker, plain.ticker) << interval << " " << ticker;
            EXPECT_EQ(fused.items, (std::vector<long>{13, 12, 11, 10, 4})) << interval << " " << ticker;
            EXPECT_EQ(plain.items, fused.items);
        }
    }
}

}  // namespace
