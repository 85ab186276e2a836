// Code objects: construction checks, interning, the line-table lookups, hash and
// comparison; and the opcode table's facts.
#include "vm/vm_support.hpp"

namespace {

using vmtest::Asm;
using zv::Ref;

// ---- The opcode table ---------------------------------------------------------------------

TEST(OpcodeTable, StackEffectsOfPackedArguments) {
    // CALL packs two counts: 0x0102 is two positional arguments in the low byte and one keyword
    // pair in the next, so 2 + 2 * 1 = 4 values go while the result takes the callable's place.
    // NEW_FUNCTION has a third count from bit 16 up: 2 + 2 * 1 + 3 = 7. UNPACK_STARRED 0x201 turns
    // one value into one before the star, the starred list and two after it, four in all, for a
    // net 3.
    struct Case {
        int op, arg, effect;
    } cases[] = {
        {zv::CALL, 0x0102, -4},
        {zv::CALL_STAR_STARSTAR, 0, -2},
        {zv::NEW_FUNCTION, 2 | 1 << 8 | 3 << 16, -7},
        {zv::NEW_CLOSURE, 1, -2},
        {zv::UNPACK_STARRED, 0x201, 3},
        {zv::UNPACK_FIXED, 3, 2},
        {zv::MAKE_SLICE, 3, -2},
        {zv::MAKE_SLICE, 2, -1},
        {zv::DUP_TOPX, 3, 3},
        {zv::RAISE_VARARGS, 2, -2},
        {zv::BEGIN_FINALLY_BLOCK, 0, 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zv::stack_effect(c.op, c.arg), c.effect) << zv::opcode_name(c.op);
}

TEST(OpcodeTable, NumbersWithoutInstructionHaveNoNameOrEffect) {
    // Gaps in the numbering, up to 255, the largest one-byte value. A lookup must still answer for
    // them: nullptr for the name and the ZV_NO_EFFECT marker for the effect.
    for (int op : {0, 6, 8, 13, 21, 30, 53, 58, 72, 82, 85, 117, 123, 129, 138, 144, 148, 255}) {
        EXPECT_EQ(zv::opcode_name(op), nullptr) << op;
        EXPECT_EQ(zv::stack_effect(op, 0), zv::ZV_NO_EFFECT) << op;
    }
    // These two are real instructions and yet give the same marker, so ZV_NO_EFFECT alone does not
    // prove that a number is unassigned.
    EXPECT_EQ(zv::stack_effect(zv::NO_OPERATION, 0), zv::ZV_NO_EFFECT);
    EXPECT_EQ(zv::stack_effect(zv::ARG_PREFIX, 0), zv::ZV_NO_EFFECT);
    EXPECT_STREQ(zv::opcode_name(147), "COMP_DICT_STORE");
    // A Rel argument is a distance from the following instruction, an Abs argument an offset from
    // the start of the code.
    EXPECT_EQ(zv::opcode_info(zv::ITERATE_OR_JUMP).jump, zv::Jump::Rel);
    EXPECT_EQ(zv::opcode_info(zv::LOOP_CONTINUE).jump, zv::Jump::Abs);
}

// ---- Line tables --------------------------------------------------------------------------

Ref code_with_lnotab(std::initializer_list<int> pairs, int firstline = 10) {
    Asm a;
    a.set_firstline(firstline);
    std::string tab;
    // Each int becomes one byte; the cast keeps 255 as the bit pattern 0xff even where char is
    // signed.
    for (int b : pairs) tab += static_cast<char>(b);
    // The lookups read only the line table and never run the code, so one byte is enough.
    Ref code = Ref::steal(ZvBytes_FromStringAndSize("\x53", 1));
    Ref empty = Ref::steal(ZvTuple_New(0));
    Ref name = vmtest::str_("f");
    Ref file = vmtest::str_("f.zv");
    // The length is passed explicitly because the table holds zero bytes, as in the pair (0, 1),
    // where a C-string length would stop short.
    Ref lnotab = Ref::steal(ZvBytes_FromStringAndSize(tab.data(), tab.size()));
    return Ref::steal(ZvCode_New(0, 0, 0, 1, 0, code.get(), empty.get(), empty.get(), empty.get(),
                                 empty.get(), empty.get(), file.get(), name.get(), firstline, lnotab.get()));
}

TEST(CodeLines, Addr2LineAndLineStarts) {
    struct Case {
        std::initializer_list<int> pairs;
        int offset;
        int line;          // ZvCode_Addr2Line
        int start;         // ZvCode_CheckLineNumber
        int lower, upper;  // its bounds
    } cases[] = {
        {{}, 0, 10, 10, 0, 2147483647},
        {{}, 7, 10, -1, 0, 2147483647},
        {{0, 1, 6, 1}, 0, 11, 11, 0, 6},
        {{0, 1, 6, 1}, 3, 11, -1, 0, 6},
        {{0, 1, 6, 1}, 5, 11, -1, 0, 6},
        {{0, 1, 6, 1}, 6, 12, 12, 6, 2147483647},
        {{0, 1, 6, 1}, 40, 12, -1, 6, 2147483647},
        {{255, 0, 45, 1}, 299, 10, -1, 0, 300},
        {{255, 0, 45, 1}, 300, 11, 11, 300, 2147483647},
        {{255, 0, 45, 1}, 255, 10, 10, 0, 300},  // the address is reached exactly
    };
    for (const Case& c : cases) {
        Ref co = code_with_lnotab(c.pairs);
        ASSERT_TRUE(co);
        auto* code = co.as<ZvCodeInstance>();
        EXPECT_EQ(ZvCode_Addr2Line(code, c.offset), c.line) << "offset " << c.offset;
        // Both bounds start at a value that no row expects, which shows that the call writes them
        // even when it returns -1.
        ZvLineBounds b{-7, -7};
        EXPECT_EQ(ZvCode_CheckLineNumber(code, c.offset, &b), c.start) << "offset " << c.offset;
        EXPECT_EQ(b.lower, c.lower) << "offset " << c.offset;
        EXPECT_EQ(b.upper, c.upper) << "offset " << c.offset;
    }
}

// ---- Construction ---------------------------------------------------------------------------

TEST(CodeNew, RefusesBadArgumentsWithSystemError) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // One bytes object serves as both the code and the line table, since each of these slots only
    // asks for bytes here.
    Ref code = Ref::steal(ZvBytes_FromStringAndSize("\x53", 1));
    // The empty tuple fills the tuple slots and is also the wrong-typed value for the str, bytes
    // and buffer slots.
    Ref t = Ref::steal(ZvTuple_New(0));
    Ref s = vmtest::str_("x");
    Ref notab = Ref::steal(ZvList_New(0));
    // These raw pointers are borrowed from the Refs above, which must stay alive as long as the
    // table is used.
    ZvObject* c = code.get();
    ZvObject* tt = t.get();
    ZvObject* ss = s.get();
    ZvObject* l = notab.get();
    // Each row spoils one argument and keeps the others valid, so a failing row points at one
    // check. Name comes before filename here, while ZvCode_New takes filename first.
    struct Case {
        const char* what;
        int argcount, nlocals;
        ZvObject *code, *consts, *names, *name, *filename, *lnotab;
    } cases[] = {
        {"negative argcount", -1, 0, c, tt, tt, ss, ss, c},
        {"negative nlocals", 0, -1, c, tt, tt, ss, ss, c},
        {"no code", 0, 0, nullptr, tt, tt, ss, ss, c},
        {"consts not a tuple", 0, 0, c, l, tt, ss, ss, c},
        {"names not a tuple", 0, 0, c, tt, l, ss, ss, c},
        {"name not a str", 0, 0, c, tt, tt, tt, ss, c},
        {"filename not a str", 0, 0, c, tt, tt, ss, tt, c},
        {"lnotab not bytes", 0, 0, c, tt, tt, ss, ss, tt},
        {"code without a buffer", 0, 0, tt, tt, tt, ss, ss, c},
    };
    for (const Case& k : cases) {
        ZvCodeInstance* co = ZvCode_New(k.argcount, 0, k.nlocals, 1, 0, k.code, k.consts, k.names, tt,
                                        tt, tt, k.filename, k.name, 1, k.lnotab);
        EXPECT_EQ(co, nullptr) << k.what;
        EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_SystemError)) << k.what;
        // Only a part of the message is looked for, so text around it does not matter.
        EXPECT_NE(vmtest::error_text().find("bad argument to internal function"), std::string::npos) << k.what;
        // The pending exception is dropped so that the next row can only match one that it raised
        // itself.
        ZvErr_Clear();
    }
    // Keyword-only count and stack size are not checked.
    Ref ok = Ref::steal(ZvCode_New(0, -3, 0, -5, 0, c, tt, tt, tt, tt, tt, ss, ss, 1, c));
    // The type's own constructor is stricter: ConstructorChecks below has a stack size of -4
    // refused.
    EXPECT_TRUE(ok);
}

TEST(CodeNew, InternsNameLikeStringConstantsOnly) {
    // A constant is interned when it consists only of ASCII letters, digits and underscores. The
    // empty string passes because it has no character that breaks the rule; the space, the hyphen
    // and the two-byte UTF-8 letter each break it.
    struct Case {
        const char* text;
        bool interned;
    } cases[] = {{"abc_19", true}, {"", true}, {"a b", false}, {"caf\xc3\xa9", false}, {"x-y", false}};
    for (const Case& c : cases) {
        Asm a;
        int k = a.konst(vmtest::str_(c.text));
        a.op(zv::PUSH_CONST, k);
        a.op(zv::RETURN_TOP);
        Ref co = a.build();
        ASSERT_TRUE(co) << c.text;
        // The text is the first constant added, so it sits at index 0. The tuple lends the
        // reference, and co keeps it alive.
        ZvObject* v = ZvTuple_GET_ITEM(co.as<ZvCodeInstance>()->co_consts, 0);
        bool interned = reinterpret_cast<ZvUnicodeInstance*>(v)->interned != ZV_STR_NOT_INTERNED;
        EXPECT_EQ(interned, c.interned) << c.text;
    }
}

TEST(CodeNew, NameTuplesAreInterned) {
    Asm a;
    a.name("spam_and_eggs_not_seen_elsewhere");
    Ref co = a.build();
    ASSERT_TRUE(co);
    ZvObject* n = ZvTuple_GET_ITEM(co.as<ZvCodeInstance>()->co_names, 0);
    // Interning equal text returns the one shared object, so pointer equality below holds only if
    // building the code had already interned its name. The unusual spelling keeps other code from
    // having interned it first.
    Ref again = Ref::steal(ZvUnicode_InternFromString("spam_and_eggs_not_seen_elsewhere"));
    EXPECT_EQ(n, again.get());
}

TEST(CodeNew, NonStringInNameTupleIsFatal) {
    Ref code = Ref::steal(ZvBytes_FromStringAndSize("\x53", 1));
    Ref t = Ref::steal(ZvTuple_New(0));
    // The temporary int lives until the end of this statement, so its pointer is valid throughout
    // the call.
    Ref names = Ref::steal(ZvTuple_Pack(1, vmtest::int_(3).get()));
    Ref s = vmtest::str_("x");
    std::string msg;
    zvtest::StderrCapture quiet;
    // A wrong element inside a name tuple ends the process instead of raising SystemError as a
    // wrong argument type does. Callers of ZvCode_New must therefore check the elements
    // beforehand; the type's constructor answers the same mistake with a TypeError.
    EXPECT_TRUE(zvtest::ends_fatally(
        [&] {
            ZvCode_New(0, 0, 0, 1, 0, code.get(), t.get(), names.get(), t.get(), t.get(), t.get(), s.get(),
                       s.get(), 1, code.get());
        },
        &msg));
    EXPECT_EQ(msg, "non-string found in code slot");
}

// ---- Hash, comparison and repr -----------------------------------------------------------

TEST(CodeObject, FileNameAndLineTableTakeNoPartInEquality) {
    auto make = [](const char* file, int line_of_return) {
        Asm a;
        a.filename = file;
        a.op(zv::PUSH_CONST, a.konst(vmtest::int_(1)));
        // Moves the return to another line, which makes the line tables of the two objects differ
        // while instructions and constants stay equal.
        a.line(line_of_return);
        a.op(zv::RETURN_TOP);
        return a.build();
    };
    Ref x = make("a.zv", 2), y = make("b.zv", 7);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(ZvObject_RichCompareBool(x.get(), y.get(), ZV_CMP_EQUAL), 1);
    // Equal objects must hash alike, or a dict or set would keep both; the hash therefore has to
    // leave out the file name and line table too.
    EXPECT_EQ(ZvObject_Hash(x.get()), ZvObject_Hash(y.get()));

    // Same instructions, with the constant 2 in place of 1. That alone must make the objects
    // unequal.
    Asm other;
    other.op(zv::PUSH_CONST, other.konst(vmtest::int_(2)));
    other.op(zv::RETURN_TOP);
    Ref z = other.build();
    EXPECT_EQ(ZvObject_RichCompareBool(x.get(), z.get(), ZV_CMP_EQUAL), 0);
    EXPECT_EQ(ZvObject_RichCompareBool(x.get(), z.get(), ZV_CMP_NOT_EQUAL), 1);
    Ref lt = Ref::steal(ZvObject_RichCompare(x.get(), y.get(), ZV_CMP_LESS));
    EXPECT_FALSE(lt);  // unorderable
    // The refused ordering leaves an exception pending, which would otherwise reach the next test.
    ZvErr_Clear();
}

TEST(CodeObject, Repr) {
    Asm a;
    a.co_name = "spam";
    a.filename = "eggs.zv";
    // A first line of 0 is shown as -1 in the repr.
    a.set_firstline(0);
    a.op(zv::RETURN_TOP);
    Ref co = a.build();
    Ref r = Ref::steal(ZvObject_Repr(co.get()));
    ASSERT_TRUE(r);
    char expect[128];
    // The expected text holds the object's address and has to be built at run time. The cast is
    // needed because %p takes a void pointer.
    std::snprintf(expect, sizeof expect, "<code object spam at %p, file \"eggs.zv\", line -1>",
                  static_cast<void*>(co.get()));
    EXPECT_EQ(zvtest::text_of(r.get()), expect);
}

}  // namespace

namespace {

// code(argcount, kwonlyargcount, nlocals, stacksize, flags, codestring, constants, names,
//      varnames, filename, name, firstlineno, lnotab)
zv::Ref call_code_type(int argcount, int stacksize, ZvObject* names) {
    // Push the constant None and return it.
    zv::Ref code = zv::Ref::steal(ZvBytes_FromStringAndSize("\x64\x00\x00\x53", 4));
    zv::Ref consts = zv::Ref::steal(ZvTuple_Pack(1, Zv_None));
    zv::Ref empty = zv::Ref::steal(ZvTuple_New(0));
    zv::Ref s = vmtest::str_("n");
    zv::Ref lnotab = zv::Ref::steal(ZvBytes_FromStringAndSize("", 0));
    // The arguments stop at the line table, without free or cell variable names. The temporary
    // ints live until this statement ends, so their pointers hold during the call.
    zv::Ref args = zv::Ref::steal(ZvTuple_Pack(13, vmtest::int_(argcount).get(), vmtest::int_(0).get(),
                                               vmtest::int_(0).get(), vmtest::int_(stacksize).get(),
                                               vmtest::int_(0).get(), code.get(), consts.get(),
                                               names ? names : empty.get(), empty.get(), s.get(), s.get(),
                                               vmtest::int_(1).get(), lnotab.get()));
    // Calls the type object as a program would, so the constructor's own checks run before a code
    // object is made.
    return zv::Ref::steal(ZvObject_Call(reinterpret_cast<ZvObject*>(&ZvCode_Type), args.get(), nullptr));
}

TEST(CodeType, ConstructorChecks) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_FALSE(call_code_type(-1, 1, nullptr));
    EXPECT_TRUE(vmtest::raised(ZvExc_ValueError, "code: argcount must not be negative"));
    // The bytecode check that loading runs: here the stack cannot hold the constant.
    EXPECT_FALSE(call_code_type(0, -4, nullptr));
    // The wording speaks of marshal data because the constructor shares its bytecode check with
    // loading.
    EXPECT_TRUE(vmtest::raised(ZvExc_ValueError, "bad marshal data (invalid code)"));
    // A stack of one is just enough: the code pushes one constant and returns it.
    zv::Ref ok = call_code_type(0, 1, nullptr);
    ASSERT_TRUE(ok) << vmtest::error_text();
    EXPECT_EQ(ok.as<ZvCodeInstance>()->co_stacksize, 1);
    // No free variable names were passed, and the slot holds an empty tuple, not null.
    EXPECT_EQ(ZvTuple_GET_SIZE(ok.as<ZvCodeInstance>()->co_freevars), 0);
    zv::Ref bad_names = zv::Ref::steal(ZvTuple_Pack(1, vmtest::int_(3).get()));
    EXPECT_FALSE(call_code_type(0, 1, bad_names.get()));
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "name tuples must contain only strings, not 'int'"));
}

}  // namespace
