// The evaluation loop run on hand-assembled code: values and operators, branches, loops,
// unwinding through except and finally blocks, unpacking, raising and the loop's own
// errors.
#include "vm/vm_support.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;
using vmtest::str_;

// ---- Values, operators and branches -------------------------------------------------------

TEST(Eval, ArithmeticFastAndSlowPaths) {
    // Division rounds down: -7 // 2 is -4, not C's -3, and the remainder takes the divisor's sign,
    // since -4 * 2 + 1 = -7. For the bit operators, 12 is 1100 and 10 is 1010, so and gives 1000 =
    // 8, xor 0110 = 6 and or 1110 = 14. On ints the AUG forms give the same values as the BIN
    // forms.
    struct Case {
        long a, b;
        int op;
        long expect;
    } cases[] = {
        {2, 3, BIN_ADD, 5},
        {-7, 3, BIN_SUB, -10},
        {(1L << 30) - 1, 1, BIN_ADD, 1L << 30},          // leaves the one-digit range
        {1L << 40, 1L << 40, BIN_ADD, 1L << 41},          // multi-digit operands
        {-(1L << 29), 1L << 29, BIN_SUB, -(1L << 30)},
        {6, 7, BIN_MUL, 42},
        {-7, 2, BIN_FLOORDIV, -4},
        {-7, 2, BIN_MOD, 1},
        {1, 10, BIN_LSHIFT, 1024},
        {12, 10, BIN_AND, 8},
        {12, 10, BIN_XOR, 6},
        {12, 10, BIN_OR, 14},
        {2, 10, BIN_POW, 1024},
        {5, 4, AUG_ADD, 9},
        {5, 4, AUG_SUB, 1},
    };
    for (const Case& c : cases) {
        Asm a;
        // The left operand goes first and the right one ends on top; swapping them would turn -7 -
        // 3 = -10 into 10.
        a.op(PUSH_CONST, a.konst(int_(c.a)));
        a.op(PUSH_CONST, a.konst(int_(c.b)));
        a.op(c.op);
        a.op(RETURN_TOP);
        zv::Ref r = a.run();
        // Stops here on failure, since the next line reads the result object.
        ASSERT_TRUE(r) << opcode_name(c.op) << ": " << vmtest::error_text();
        EXPECT_EQ(vmtest::as_long(r.get()), c.expect) << c.a << " " << opcode_name(c.op) << " " << c.b;
    }
}

TEST(Eval, ComparisonsAndBranches) {
    // The values lie on both sides of the edges that matter: equal operands, mixed signs and a
    // large negative number. The identity row holds because small ints such as 7 are shared
    // objects.
    struct Case {
        long a, b;
        int cmp;
        bool expect;
    } cases[] = {
        {1, 2, ZV_CMP_LESS, true},           {2, 2, ZV_CMP_LESS, false},
        {2, 2, ZV_CMP_LESS_EQUAL, true},     {3, 2, ZV_CMP_GREATER, true},
        {-3, 2, ZV_CMP_GREATER_EQUAL, false}, {5, 5, ZV_CMP_EQUAL, true},
        {5, 6, ZV_CMP_NOT_EQUAL, true},      {-5, 256, ZV_CMP_NOT_EQUAL, true},
        {-(1L << 29), 1, ZV_CMP_LESS, true}, {7, 7, 8 /* is */, true},
    };
    for (const Case& c : cases) {
        // Each comparison runs before both branch opcodes, so a pair that is right for one
        // direction only is noticed.
        for (int branch : {BRANCH_IF_FALSE, BRANCH_IF_TRUE}) {
            // r = 1; if (a cmp b) is as the branch wants: r = 0
            Asm a;
            auto out = a.label();
            // The two ways out return different constants: 1 at the jump target and 0 on falling
            // through. The result thus tells which way was taken.
            int one = a.konst(int_(1)), zero = a.konst(int_(0));
            a.op(PUSH_CONST, a.konst(int_(c.a)));
            a.op(PUSH_CONST, a.konst(int_(c.b)));
            a.op(COMPARE, c.cmp);
            a.jump(branch, out);
            a.op(PUSH_CONST, zero);
            a.op(RETURN_TOP);
            a.bind(out);
            a.op(PUSH_CONST, one);
            a.op(RETURN_TOP);
            zv::Ref r = a.run();
            ASSERT_TRUE(r);
            bool jumped = vmtest::as_long(r.get()) == 1;
            // BRANCH_IF_TRUE must jump exactly when the comparison holds and BRANCH_IF_FALSE
            // exactly when it does not. For 1 < 2 the first returns 1 and the second 0.
            EXPECT_EQ(jumped, branch == BRANCH_IF_TRUE ? c.expect : !c.expect)
                << c.a << " cmp" << c.cmp << " " << c.b << " " << opcode_name(branch);
        }
    }
}

TEST(Eval, BranchesOnTruthOfOtherValues) {
    // BRANCH_IF_*_KEEP leave the value when they jump and pop it otherwise.
    struct Case {
        // With BRANCH_IF_FALSE_KEEP, 0 is false, so the jump is taken and the 0 itself is
        // returned. The 5 is true, so it is popped and the 99 pushed after it is returned.
        int op;
        long value;
        long expect;  // the value when it was kept, else 99
    } cases[] = {
        {BRANCH_IF_FALSE_KEEP, 0, 0},
        {BRANCH_IF_FALSE_KEEP, 5, 99},
        {BRANCH_IF_TRUE_KEEP, 5, 5},
        {BRANCH_IF_TRUE_KEEP, 0, 99},
    };
    for (const Case& c : cases) {
        Asm a;
        auto out = a.label();
        a.op(PUSH_CONST, a.konst(int_(c.value)));
        a.jump(c.op, out);
        a.op(PUSH_CONST, a.konst(int_(99)));
        // Both ways reach the return with one value on the stack: the kept one or the 99.
        a.bind(out);
        a.op(RETURN_TOP);
        zv::Ref r = a.run();
        ASSERT_TRUE(r);
        EXPECT_EQ(vmtest::as_long(r.get()), c.expect) << opcode_name(c.op) << " " << c.value;
    }
}

TEST(Eval, StackShuffles) {
    // Builds a tuple of the stack after the shuffle, bottom first.
    struct Case {
        // The stack starts as 1 2 3 4 with 4 on top. ROTATE_THREE moves the 4 below the two values
        // under it, giving 1 4 2 3, and ROTATE_FOUR moves it below three. DUP_TOPX 3 copies 2 3 4
        // as a group and keeps their order.
        int op, arg;
        std::vector<long> expect;
    } cases[] = {
        {SWAP_TOP_TWO, 0, {1, 2, 4, 3}},
        {ROTATE_THREE, 0, {1, 4, 2, 3}},
        {ROTATE_FOUR, 0, {4, 1, 2, 3}},
        {COPY_TOP, 0, {1, 2, 3, 4, 4}},
        {DUP_TOPX, 2, {1, 2, 3, 4, 3, 4}},
        {DUP_TOPX, 3, {1, 2, 3, 4, 2, 3, 4}},
        {DISCARD_TOP, 0, {1, 2, 3}},
        {NO_OPERATION, 0, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        Asm a;
        for (long v = 1; v <= 4; v++) a.op(PUSH_CONST, a.konst(int_(v)));
        a.op(c.op, c.arg);
        // The count comes from the expected list, so the tuple should take the whole stack: three
        // values after DISCARD_TOP, seven after DUP_TOPX 3.
        a.op(MAKE_TUPLE, static_cast<int>(c.expect.size()));
        a.op(RETURN_TOP);
        zv::Ref r = a.run();
        ASSERT_TRUE(r);
        ASSERT_EQ(ZvTuple_GET_SIZE(r.get()), static_cast<Zv_ssize_t>(c.expect.size())) << opcode_name(c.op);
        for (size_t i = 0; i < c.expect.size(); i++)
            EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), i)), c.expect[i]) << opcode_name(c.op) << i;
    }
}

TEST(Eval, WideArgumentThroughPrefix) {
    Asm a;
    // An instruction's own argument has 16 bits and ends at 0xffff. Index 0x10000 must exist, so
    // each konst call has to add a slot even for a repeated value. The mask keeps the values
    // small.
    for (int i = 0; i < 0x10001; i++) a.konst(int_(i & 0xff));
    // The prefix carries the high 16 bits: 1 << 16 | 0 = 65536.
    a.op(PUSH_CONST, 0x10000);   // written as ARG_PREFIX 1, PUSH_CONST 0
    a.op(RETURN_TOP);
    zv::Ref r = a.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(vmtest::as_long(r.get()), 0x10000 & 0xff);
}

// ---- Names, locals and cells -----------------------------------------------------------------

TEST(Eval, NameErrors) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The wording depends on the opcode: the GLOBAL forms say "global name", the NAME forms just
    // "name". Reading and deleting a missing name give the same message.
    struct Case {
        int op;
        ZvObject* exc;
        const char* message;
    } cases[] = {
        {PUSH_NAME, ZvExc_NameError, "name 'nope' is not defined"},
        {PUSH_GLOBAL, ZvExc_NameError, "global name 'nope' is not defined"},
        {DEL_NAME, ZvExc_NameError, "name 'nope' is not defined"},
        {DEL_GLOBAL, ZvExc_NameError, "global name 'nope' is not defined"},
    };
    for (const Case& c : cases) {
        Asm a;
        a.op(c.op, a.name("nope"));
        // The deleting opcodes push nothing, so this gives the return a value. It is not reached
        // when the error is raised as expected.
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
        a.op(RETURN_TOP);
        EXPECT_FALSE(a.run()) << opcode_name(c.op);
        EXPECT_TRUE(vmtest::raised(c.exc, c.message)) << opcode_name(c.op);
    }
}

TEST(Eval, UnboundLocalsAndCells) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    {
        Asm a;
        a.op(PUSH_LOCAL, a.local("x"));
        a.op(RETURN_TOP);
        EXPECT_FALSE(a.run());
        EXPECT_TRUE(vmtest::raised(ZvExc_UnboundLocalError, "local variable 'x' referenced before assignment"));
    }
    {
        Asm a;
        // No return follows, because deleting an unbound local raises at once.
        a.op(DEL_LOCAL, a.local("x"));
        EXPECT_FALSE(a.run());
        EXPECT_TRUE(vmtest::raised(ZvExc_UnboundLocalError, "local variable 'x' referenced before assignment"));
    }
    {
        Asm a;
        // The cell exists but is empty. For the function's own cell variable the error is the same
        // as for a plain local, type and wording alike.
        a.op(PUSH_CELL_VALUE, a.cell("c"));
        a.op(RETURN_TOP);
        EXPECT_FALSE(a.run());
        EXPECT_TRUE(vmtest::raised(ZvExc_UnboundLocalError, "local variable 'c' referenced before assignment"));
    }
}

TEST(Eval, GlobalsBuiltinsAndNames) {
    // The frame finds its builtins through the "__builtins__" entry of the globals, so b is
    // visible only by way of this dict.
    zv::Ref builtins = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItemString(builtins.get(), "b", int_(20).get());
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItemString(globals.get(), "__builtins__", builtins.get());
    ZvDict_SetItemString(globals.get(), "g", int_(1).get());
    // g + b, then stored as "r" through SET_NAME (module code: locals are the globals)
    Asm a;
    a.op(PUSH_GLOBAL, a.name("g"));
    // The b is in neither locals nor globals, so PUSH_NAME has to fall back to the builtins: 1 +
    // 20 = 21.
    a.op(PUSH_NAME, a.name("b"));
    a.op(BIN_ADD);
    // Each of the two stores below pops a value, so the sum is needed twice.
    a.op(COPY_TOP);
    a.op(SET_NAME, a.name("r"));
    a.op(SET_GLOBAL, a.name("s"));
    a.op(PUSH_NAME, a.name("r"));
    a.op(RETURN_TOP);
    zv::Ref r = a.run(globals.get());
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(r.get()), 21);
    // SET_GLOBAL's effect is checked in the dict itself, while SET_NAME's was read back by the
    // code through PUSH_NAME.
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(globals.get(), "s")), 21);
}

TEST(Eval, CellsHoldValues) {
    Asm a;
    int c = a.cell("c");
    a.op(PUSH_CONST, a.konst(int_(8)));
    a.op(SET_CELL_VALUE, c);
    a.op(PUSH_CELL_VALUE, c);
    // PUSH_CELL pushes the cell object, PUSH_CELL_VALUE above it what the cell holds.
    a.op(PUSH_CELL, c);
    a.op(MAKE_TUPLE, 2);
    a.op(RETURN_TOP);
    // Cells are made by the argument binding: an empty one per name.
    zv::Ref r = a.run();
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 0)), 8);
    EXPECT_EQ(Zv_TYPE(ZvTuple_GET_ITEM(r.get(), 1)), &ZvCell_Type);
}

// ---- Loops and unwinding ---------------------------------------------------------------------

// total = 0; for i in [1..5]: if i == skip: continue; if i == stop: break; total += i
zv::Ref run_loop(long skip, long stop, bool continue_inside_try) {
    Asm a;
    int total = a.local("total"), i = a.local("i");
    auto loop_end = a.label(), after = a.label(), top = a.label(), next = a.label();
    a.op(PUSH_CONST, a.konst(int_(0)));
    a.op(SET_LOCAL, total);
    // The block is set up before the iterator is pushed, so unwinding to the block's stack level
    // on a break also discards the iterator.
    a.jump(BEGIN_LOOP_BLOCK, loop_end);
    for (long v = 1; v <= 5; v++) a.op(PUSH_CONST, a.konst(int_(v)));
    a.op(MAKE_LIST, 5);
    a.op(MAKE_ITERATOR);
    a.bind(top);
    // LOOP_CONTINUE takes an absolute offset as a plain argument, so the position of top is needed
    // as a number besides the label.
    int top_offset = a.here();
    // When the list is exhausted, the iterator is dropped and control goes to after, where
    // END_BLOCK still has to remove the loop block.
    a.jump(ITERATE_OR_JUMP, after);
    a.op(SET_LOCAL, i);
    a.op(PUSH_LOCAL, i);
    a.op(PUSH_CONST, a.konst(int_(skip)));
    a.op(COMPARE, ZV_CMP_EQUAL);
    a.jump(BRANCH_IF_FALSE, next);
    if (continue_inside_try) {
        auto handler = a.label();
        a.jump(BEGIN_EXCEPT_BLOCK, handler);
        // A plain jump would leave the except block in place on every skipped item. LOOP_CONTINUE
        // unwinds it first and then goes on at top with the iterator kept.
        a.op(LOOP_CONTINUE, top_offset);
        a.op(END_BLOCK);
        // The handler only completes the block's shape; nothing in this try body raises.
        a.bind(handler);
        a.op(FINALLY_DONE);
    } else {
        a.jump(JUMP_TO, top);
    }
    a.bind(next);
    a.op(PUSH_LOCAL, i);
    a.op(PUSH_CONST, a.konst(int_(stop)));
    a.op(COMPARE, ZV_CMP_EQUAL);
    auto go_on = a.label();
    a.jump(BRANCH_IF_FALSE, go_on);
    // Unwinding removes the loop block and jumps to loop_end, past the END_BLOCK that the normal
    // way out runs. Landing on that END_BLOCK would remove a block that is already gone.
    a.op(LOOP_BREAK);
    a.bind(go_on);
    a.op(PUSH_LOCAL, total);
    a.op(PUSH_LOCAL, i);
    a.op(AUG_ADD);
    a.op(SET_LOCAL, total);
    a.jump(JUMP_TO, top);
    a.bind(after);
    a.op(END_BLOCK);
    a.bind(loop_end);
    a.op(PUSH_LOCAL, total);
    a.op(RETURN_TOP);
    return a.run();
}

TEST(Eval, LoopsWithBreakAndContinue) {
    // The items are 1 to 5, so a skip or stop of 0 matches none and turns that branch off.
    // Skipping 2 gives 15 - 2 = 13, stopping at 4 gives 1 + 2 + 3 = 6, and skipping 3 while
    // stopping at 5 gives 1 + 2 + 4 = 7. The item that stops the loop is not added.
    struct Case {
        long skip, stop;
        bool in_try;
        long expect;
    } cases[] = {
        {0, 0, false, 15}, {2, 0, false, 13}, {0, 4, false, 6},
        {3, 5, false, 7},  {2, 0, true, 13},  {3, 5, true, 7},
    };
    for (const Case& c : cases) {
        zv::Ref r = run_loop(c.skip, c.stop, c.in_try);
        ASSERT_TRUE(r) << vmtest::error_text();
        EXPECT_EQ(vmtest::as_long(r.get()), c.expect) << c.skip << " " << c.stop << " " << c.in_try;
    }
}

}  // namespace

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;
using vmtest::str_;

// ---- Building values, subscripts, attributes ---------------------------------------------------

TEST(Eval, ContainersAndSubscripts) {
    // d = {}; d[k] = v through DICT_INSERT and SET_SUBSCRIPT; read back; delete one
    Asm a;
    int d = a.local("d");
    // The stack is empty at this point, so the argument takes no pairs from it; the dict starts
    // empty and DICT_INSERT fills it.
    a.op(MAKE_DICT, 2);
    a.op(PUSH_CONST, a.konst(int_(10)));  // value
    a.op(PUSH_CONST, a.konst(int_(1)));   // key
    // Takes the key from the top and the value below it, and leaves the dict for the store that
    // follows.
    a.op(DICT_INSERT);
    a.op(SET_LOCAL, d);
    // SET_SUBSCRIPT wants value, container and key in this order, with the key on top, and leaves
    // nothing behind.
    a.op(PUSH_CONST, a.konst(int_(20)));
    a.op(PUSH_LOCAL, d);
    a.op(PUSH_CONST, a.konst(int_(2)));
    a.op(SET_SUBSCRIPT);
    a.op(PUSH_LOCAL, d);
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(DEL_SUBSCRIPT);
    a.op(PUSH_LOCAL, d);
    a.op(PUSH_CONST, a.konst(int_(2)));
    a.op(GET_SUBSCRIPT);
    a.op(PUSH_LOCAL, d);
    a.op(MAKE_TUPLE, 2);
    a.op(RETURN_TOP);
    zv::Ref r = a.run();
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 0)), 20);
    ZvObject* dict = ZvTuple_GET_ITEM(r.get(), 1);
    // The dict held 1: 10 and 2: 20 before key 1 was deleted, so one entry remains.
    EXPECT_EQ(ZvDict_Size(dict), 1);
}

TEST(Eval, SlicesWithAndWithoutStep) {
    // The argument is the number of values taken, start first. With two the step is filled in as
    // None; with three it is the value on top.
    for (int n : {2, 3}) {
        Asm a;
        a.op(PUSH_CONST, a.konst(int_(1)));
        a.op(PUSH_CONST, a.konst(int_(5)));
        if (n == 3) a.op(PUSH_CONST, a.konst(int_(2)));
        a.op(MAKE_SLICE, n);
        a.op(RETURN_TOP);
        zv::Ref r = a.run();
        ASSERT_TRUE(r) << vmtest::error_text();
        ASSERT_TRUE(ZvSlice_Check(r.get()));
        auto* s = r.as<ZvSliceInstance>();
        EXPECT_EQ(vmtest::as_long(s->start), 1);
        EXPECT_EQ(vmtest::as_long(s->stop), 5);
        if (n == 2)
            EXPECT_EQ(s->step, Zv_None);
        else
            EXPECT_EQ(vmtest::as_long(s->step), 2);
    }
}

TEST(Eval, ComprehensionAppendsReachTheListBelow) {
    // [x * 2 for x in (1, 2, 3)] in the shape the compiler gives it
    Asm a;
    int x = a.local("x");
    auto top = a.label(), done = a.label();
    // The result list stays below the iterator for the whole loop.
    a.op(MAKE_LIST, 0);
    for (int v = 1; v <= 3; v++) a.op(PUSH_CONST, a.konst(int_(v)));
    a.op(MAKE_TUPLE, 3);
    a.op(MAKE_ITERATOR);
    a.bind(top);
    a.jump(ITERATE_OR_JUMP, done);
    a.op(SET_LOCAL, x);
    a.op(PUSH_LOCAL, x);
    a.op(PUSH_CONST, a.konst(int_(2)));
    a.op(BIN_MUL);
    // The argument is the depth of the list once the value has been popped: the iterator is at 1
    // and the list at 2. With another value kept on the stack during the loop, the argument would
    // have to grow by one.
    a.op(COMP_LIST_APPEND, 2);
    a.jump(JUMP_TO, top);
    // Exhaustion drops the iterator, which leaves the list on top for the return.
    a.bind(done);
    a.op(RETURN_TOP);
    zv::Ref r = a.run();
    ASSERT_TRUE(r) << vmtest::error_text();
    ASSERT_TRUE(ZvList_CheckExact(r.get()));
    ASSERT_EQ(ZvList_GET_SIZE(r.get()), 3);
    EXPECT_EQ(vmtest::as_long(ZvList_GET_ITEM(r.get(), 2)), 6);
}

TEST(Eval, LogicalNotAndMembership) {
    struct Case {
        std::function<void(Asm&)> emit;
        bool expect;
    } cases[] = {
        {[](Asm& a) { a.op(PUSH_CONST, a.konst(int_(0))); a.op(LOGICAL_NOT); }, true},
        {[](Asm& a) { a.op(PUSH_CONST, a.konst(str_("x"))); a.op(LOGICAL_NOT); }, false},
        {[](Asm& a) {
             // The item goes below the list, since the left operand is pushed first. Comparison 6
             // tests membership, and 2 is among 1, 2 and 3.
             a.op(PUSH_CONST, a.konst(int_(2)));
             for (int v = 1; v <= 3; v++) a.op(PUSH_CONST, a.konst(int_(v)));
             a.op(MAKE_LIST, 3);
             a.op(COMPARE, 6);
         }, true},
        {[](Asm& a) {
             a.op(PUSH_CONST, a.konst(int_(4)));
             a.op(MAKE_LIST, 0);
             // Comparison 7 is the negated membership test, which is true of any item and an empty
             // list.
             a.op(COMPARE, 7);
         }, true},
        {[](Asm& a) {
             a.op(PUSH_CONST, a.konst(int_(1)));
             a.op(PUSH_CONST, a.konst(int_(2)));
             a.op(COMPARE, 9);
         }, true},
    };
    for (const Case& c : cases) {
        Asm a;
        c.emit(a);
        a.op(RETURN_TOP);
        zv::Ref r = a.run();
        ASSERT_TRUE(r) << vmtest::error_text();
        // Compares pointers, so the result must be the True or False singleton itself and not
        // merely something equal to it.
        EXPECT_EQ(r.get(), c.expect ? Zv_True : Zv_False);
    }
}

// ---- str concatenation in place ------------------------------------------------------------------

ZvObject* address_of(ZvObject*, ZvObject* arg) { return ZvLong_FromVoidPtr(arg); }
// Kept at namespace scope so that the entry outlives the function objects made from it. The
// function returns the argument's address as an int and holds no reference to the argument.
ZvMethodEntry address_entry = {"addr", address_of, METH_ONE_ARG, nullptr};

// s = <first> + "c d"; before = addr(s); s += "x y"; return (before, addr(s), s)
zv::Ref grow_string(const char* first, bool through_name) {
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref fn = zv::Ref::steal(ZvCFunction_NewEx(&address_entry, nullptr, nullptr));
    ZvDict_SetItemString(globals.get(), "addr", fn.get());
    Asm a;
    // The same program is built for a local or for a name in the frame's mapping; only the load,
    // the store and the index they use differ.
    int s = through_name ? a.name("s") : a.local("s");
    int load = through_name ? PUSH_NAME : PUSH_LOCAL;
    int store = through_name ? SET_NAME : SET_LOCAL;
    a.op(PUSH_CONST, a.konst(str_(first)));
    // Adding at run time makes a fresh str that only the variable refers to. The plain "ab" stays
    // the constant itself, interned and also held by the constants tuple.
    if (std::string(first) != "ab") {
        a.op(PUSH_CONST, a.konst(str_("c d")));
        a.op(BIN_ADD);
    }
    a.op(store, s);
    a.op(PUSH_GLOBAL, a.name("addr"));
    a.op(load, s);
    // Only the address comes back from the call, so the variable is again the sole owner of the
    // str afterwards.
    a.op(CALL, 1);
    a.op(load, s);
    a.op(PUSH_CONST, a.konst(str_("x y")));
    // At this point both the variable and the stack refer to the str. It can grow in place only
    // because the next instruction overwrites that same variable, so nothing may be put between
    // the two.
    a.op(AUG_ADD);
    a.op(store, s);
    a.op(PUSH_GLOBAL, a.name("addr"));
    a.op(load, s);
    a.op(CALL, 1);
    a.op(load, s);
    a.op(MAKE_TUPLE, 3);
    a.op(RETURN_TOP);
    return a.run(globals.get());
}

TEST(Eval, StrConcatenationExtendsTheOnlyReferenceInPlace) {
    // "a b" + "c d" makes "a bc d", and adding "x y" gives "a bc dx y". Growing in place must not
    // change the text, so the rows check both the identity and the result.
    struct Case {
        const char* first;
        bool through_name;
        bool same_object;
        const char* text;
    } cases[] = {
        {"a b", false, true, "a bc dx y"},
        {"a b", true, true, "a bc dx y"},
        {"ab", false, false, "abx y"},  // an interned str is copied instead
    };
    for (const Case& c : cases) {
        zv::Ref r = grow_string(c.first, c.through_name);
        ASSERT_TRUE(r) << vmtest::error_text();
        // The two recorded addresses are compared as ints. The test for 1 keeps an error result of
        // -1 from counting as equal.
        bool same = ZvObject_RichCompareBool(ZvTuple_GET_ITEM(r.get(), 0), ZvTuple_GET_ITEM(r.get(), 1),
                                             ZV_CMP_EQUAL) == 1;
        EXPECT_EQ(same, c.same_object) << c.first << " " << c.through_name;
        EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(r.get(), 2)), c.text);
    }
}

// ---- Imports, classes and display --------------------------------------------------------------

int import_arg_count = -1;
ZvObject* fake_import(ZvObject*, ZvObject* args) {
    // Records how many arguments arrived. The empty dict returned as the module has no attribute
    // "missing", so the IMPORT_ATTRIBUTE that follows must fail.
    import_arg_count = static_cast<int>(ZvTuple_GET_SIZE(args));
    return ZvDict_New();
}
ZvMethodEntry import_entry = {"__import__", fake_import, METH_POSITIONAL, nullptr};

TEST(Eval, ImportPassesTheLevelOnlyWhenNotMinusOne) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref builtins = zv::Ref::steal(ZvDict_New());
    zv::Ref fn = zv::Ref::steal(ZvCFunction_NewEx(&import_entry, nullptr, nullptr));
    ZvDict_SetItemString(builtins.get(), "__import__", fn.get());
    for (long level : {-1L, 0L, 2L}) {
        zv::Ref globals = zv::Ref::steal(ZvDict_New());
        ZvDict_SetItemString(globals.get(), "__builtins__", builtins.get());
        Asm a;
        // The level goes below the from-list, for which None stands here.
        a.op(PUSH_CONST, a.konst(int_(level)));
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
        a.op(IMPORT_MODULE, a.name("mod"));
        a.op(IMPORT_ATTRIBUTE, a.name("missing"));
        a.op(RETURN_TOP);
        // Reset for each level, so that a count left by the previous run cannot pass for this one.
        import_arg_count = -1;
        EXPECT_FALSE(a.run(globals.get()));
        // Name, globals, locals and from-list make four arguments; a level other than -1 is the
        // fifth.
        EXPECT_EQ(import_arg_count, level == -1 ? 4 : 5) << level;
        EXPECT_TRUE(vmtest::raised(ZvExc_ImportError, "cannot import name missing")) << level;
    }
}

TEST(Eval, MissingBuiltinsForImportClassesAndDisplay) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    struct Case {
        std::function<void(Asm&)> emit;
        ZvObject* exc;
        const char* message;
    } cases[] = {
        {[](Asm& a) {
             a.op(PUSH_CONST, a.konst(int_(0)));
             a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
             a.op(IMPORT_MODULE, a.name("m"));
         }, ZvExc_ImportError, "__import__ not found"},
        {[](Asm& a) { a.op(PUSH_BUILD_CLASS); }, ZvExc_ImportError, "__build_class__ not found"},
        {[](Asm& a) {
             a.op(PUSH_CONST, a.konst(int_(0)));
             a.op(DISPLAY_VALUE);
         }, ZvExc_RuntimeError, "lost sys.displayhook"},
    };
    // The sys module of the test runtime has a displayhook; the last case needs it gone.
    zv::Ref hook = zv::Ref::borrow(ZvSys_GetObject("displayhook"));
    // A null value removes the entry.
    ZvSys_SetObject("displayhook", nullptr);
    for (const Case& c : cases) {
        Asm a;
        c.emit(a);
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
        a.op(RETURN_TOP);
        // Run without globals of its own, the code must get builtins that lack both __import__ and
        // __build_class__, or the first two cases would not fail in this way.
        EXPECT_FALSE(a.run()) << c.message;
        EXPECT_TRUE(vmtest::raised(c.exc, c.message)) << c.message;
    }
    // The sys module is shared with later tests, so the hook has to go back. The loop above uses
    // EXPECT and not ASSERT, so a failed check does not return before this line.
    if (hook) ZvSys_SetObject("displayhook", hook.get());
}

TEST(Eval, ClassBodyLocalsAndStarImport) {
    // SET_FRAME_LOCALS installs a fresh mapping; names then go there, not to globals.
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    Asm a;
    a.op(MAKE_DICT, 0);
    // Pops the dict and makes it the frame's locals. In module code the locals are the globals, so
    // without this step the store below would land there.
    a.op(SET_FRAME_LOCALS);
    a.op(PUSH_CONST, a.konst(int_(3)));
    a.op(SET_NAME, a.name("attr"));
    a.op(PUSH_NAME, a.name("attr"));
    a.op(RETURN_TOP);
    zv::Ref r = a.run(globals.get());
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(r.get()), 3);
    // A null result means that the name never reached the globals, so the 3 read back above came
    // from the new mapping.
    EXPECT_EQ(ZvDict_GetItemString(globals.get(), "attr"), nullptr);
}

}  // namespace

namespace {

TEST(Eval, RemainderOfAnExactStrFormats) {
    vmtest::Asm a;
    a.op(zv::PUSH_CONST, a.konst(vmtest::str_("%d items")));
    a.op(zv::PUSH_CONST, a.konst(vmtest::int_(3)));
    // The opcode is the one used for the remainder of ints; a str on the left makes it format
    // instead.
    a.op(zv::BIN_MOD);
    a.op(zv::RETURN_TOP);
    zv::Ref r = a.run();
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(zvtest::text_of(r.get()), "3 items");
}

}  // namespace

namespace {

TEST(Eval, SetDisplayKeepsTheItemNearestTheTop) {
    // {1, 1.0}: the last item is added first, so the set holds the float
    vmtest::Asm a;
    // 1 and 1.0 are equal and hash alike, so the set keeps only one of them: the one added first.
    a.op(zv::PUSH_CONST, a.konst(vmtest::int_(1)));
    a.op(zv::PUSH_CONST, a.konst(zv::Ref::steal(ZvFloat_FromDouble(1.0))));
    a.op(zv::MAKE_SET, 2);
    a.op(zv::MAKE_ITERATOR);
    // The set has one item, so this pushes it above the iterator. The jump is relative, and a
    // distance of 0 leads to the next instruction, so no label is needed.
    a.op(zv::ITERATE_OR_JUMP, 0);
    a.op(zv::RETURN_TOP);
    zv::Ref r = a.run();
    ASSERT_TRUE(r) << vmtest::error_text();
    // Only the type can tell the two apart, since the values compare equal.
    EXPECT_EQ(Zv_TYPE(r.get()), &ZvFloat_Type);
}

}  // namespace
