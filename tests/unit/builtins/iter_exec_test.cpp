// The builtins filter, map and zip, and compile, exec, eval and input, run from source as a
// program reaches them.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compile_support.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "vm/vm_support.hpp"
#include "zelvan.h"
#include "zv_io.h"

using zv::Ref;
using vmtest::int_;
using vmtest::str_;

namespace {

// Checks what the builtins filter, map, zip, compile, exec, eval and input return or raise, either
// by compiling short programs and running them in a fresh dict of globals or by calling the
// function and type objects straight from C++. The fixture's run does the compiling and
// evaluating, and eval_outcome narrows that to the repr or error text of one expression, which the
// table tests compare with their rows. One builtins module is shared by the tests, while each
// program gets globals of its own. The input tests replace the sys streams, so they save them
// first and put them back before they check the final results or return.
class BuiltinsRun : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        // The pointer is static because gtest builds a new fixture object for each test. The first
        // SetUp creates the module and later ones find it already set.
        if (!module_) module_ = _ZvBuiltin_Init();
        ASSERT_NE(module_, nullptr);
    }

    static ZvObject* builtins() { return ZvModule_GetDict(module_); }

    // Globals with the builtins and the exception classes the programs name.
    static Ref fresh_globals() {
        Ref g = Ref::steal(ZvDict_New());
        // Programs reach names such as list and eval through this entry, so a dict built without
        // it could not run them.
        ZvDict_SetItemString(g.get(), "__builtins__", module_);
        ZvDict_SetItemString(g.get(), "SyntaxError", ZvExc_SyntaxError);
        ZvDict_SetItemString(g.get(), "TypeError", ZvExc_TypeError);
        return g;
    }

    // Runs src; the globals, or null with *error set to "Class: message".
    static Ref run(const std::string& src, std::string* error) {
        // A compile failure and a run-time failure both come back as an empty Ref with error
        // filled in, so callers need one check for the two.
        Ref code = zvtest::compile_src(src, error);
        if (!code) return {};
        Ref g = fresh_globals();
        // The same dict serves as globals and locals, so names assigned at the top level of src
        // can be read from g afterwards.
        Ref r = Ref::steal(ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()), g.get(), g.get()));
        // The exception is still pending here, and outcome(nullptr) renders it with a leading "!".
        // That mark is cut off to leave "Class: message"; eval_outcome puts it back.
        if (!r) {
            *error = zvtest::outcome(nullptr).substr(1);
            return {};
        }
        return g;
    }

    // The outcome of one expression: its repr, or "!Class: message".
    static std::string eval_outcome(const std::string& expr) {
        std::string error;
        // The expression becomes an assignment so that its value can be fetched by name: "zip()"
        // runs as "r = zip()". The expression must therefore fit on the right of an assignment.
        Ref g = run("r = " + expr + "\n", &error);
        if (!g) return "!" + error;
        return zvtest::outcome(ZvObject_Repr(ZvDict_GetItemString(g.get(), "r")));
    }

    static inline ZvObject* module_ = nullptr;
};

// One table entry: source for eval_outcome and the exact text it must give. A string result
// carries its repr quotes, as in "'code'", and a leading "!" marks an expected exception.
struct Row {
    const char* expr;
    const char* expected;
};

TEST_F(BuiltinsRun, FilterMapZip) {
    // Inputs of unequal length stop at the shortest: map over [1, 2, 3] and [10, 20] yields 1+10
    // and 2+20, then ends. The zip errors count arguments from 1, so the 5 in zip([1], 5) is
    // argument #2. The division rows check that an exception raised by the callback comes out
    // through list() unchanged.
    const Row rows[] = {
        {"list(filter(None, [0, 1, '', 'x']))", "[1, 'x']"},
        {"list(filter(bool, [0, 2, [], [0]]))", "[2, [0]]"},
        {"list(filter(lambda v: v > 1, [1, 2, 3]))", "[2, 3]"},
        {"list(map(lambda x, y: x + y, [1, 2, 3], [10, 20]))", "[11, 22]"},
        {"list(map(abs, [-1, -2]))", "[1, 2]"},
        {"list(zip())", "[]"},
        {"list(zip([1, 2, 3], 'ab'))", "[(1, 'a'), (2, 'b')]"},
        {"list(zip([1, 2]))", "[(1,), (2,)]"},
        {"map(abs)", "!TypeError: map() must have at least two arguments."},
        {"zip([1], 5)", "!TypeError: zip argument #2 must support iteration"},
        {"zip(5)", "!TypeError: zip argument #1 must support iteration"},
        {"list(map(lambda v: 1 // v, [1, 0]))", "!ZeroDivisionError: integer division or modulo by zero"},
        {"list(filter(lambda v: 1 // v, [1, 0]))", "!ZeroDivisionError: integer division or modulo by zero"},
    };
    for (const Row& r : rows) EXPECT_EQ(eval_outcome(r.expr), r.expected) << r.expr;
    // The rest of the wording may differ between the three, so these calls are checked for the
    // exception class and the word "keyword", not for a full message.
    for (const char* call : {"filter(None, [], x=1)", "map(abs, [], x=1)", "zip(x=1)"}) {
        std::string out = eval_outcome(call);
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(out.rfind("!TypeError: ", 0), 0u) << call << " -> " << out;
        EXPECT_NE(out.find("keyword"), std::string::npos) << call << " -> " << out;
    }
}

TEST_F(BuiltinsRun, ZipAdvancesEarlierIteratorsAndReusesItsTuple) {
    std::string error;
    // zip takes 1 from it before it finds the second iterable empty. No tuple comes out and the 1
    // is lost, so the following next(it) gives 2.
    Ref g = run("it = iter([1, 2, 3])\n"
                "short = list(zip(it, []))\n"
                "after = next(it)\n",
                &error);
    ASSERT_TRUE(g) << error;
    EXPECT_EQ(zvtest::outcome(ZvObject_Repr(ZvDict_GetItemString(g.get(), "short"))), "[]");
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(g.get(), "after")), 2);

    Ref a = Ref::steal(Zv_BuildValue("[iii]", 1, 2, 3));
    Ref b = Ref::steal(Zv_BuildValue("[iii]", 4, 5, 6));
    Ref args = Ref::steal(ZvTuple_Pack(2, a.get(), b.get()));
    Ref z = Ref::steal(ZvObject_Call(reinterpret_cast<ZvObject*>(&ZvZip_Type), args.get(), nullptr));
    ASSERT_TRUE(z);
    Ref first = Ref::steal(ZvIter_Next(z.get()));
    ZvObject* first_ptr = first.get();
    // Held by the caller: the next step must not overwrite it.
    Ref second = Ref::steal(ZvIter_Next(z.get()));
    // Comparing addresses is meaningful because first still holds its tuple, so that memory cannot
    // have been handed out again for second.
    EXPECT_NE(second.get(), first_ptr);
    EXPECT_EQ(zvtest::outcome(ZvObject_Repr(first.get())), "(1, 4)");
    // Dropping both results leaves no reference on the caller's side, so zip is free to refill a
    // tuple it has kept. The next step must then still show the new values, 3 and 6, with nothing
    // left over from an earlier pair.
    first = Ref();
    second = Ref();
    Ref third = Ref::steal(ZvIter_Next(z.get()));
    EXPECT_EQ(zvtest::outcome(ZvObject_Repr(third.get())), "(3, 6)");
    third = Ref();
    // The lists have three items, so the fourth step returns null. Exhaustion must leave no
    // exception pending, which is what tells it apart from a failed step.
    EXPECT_FALSE(Ref::steal(ZvIter_Next(z.get())));
    EXPECT_FALSE(ZvErr_Occurred());
}

// An iterable whose iter slot raises ValueError, and a zip subclass.
ZvObject* refusing_iter(ZvObject*) {
    // A ValueError differs from the TypeError "must support iteration" that zip reports for a
    // plain non-iterable such as 5, so the test can tell whether the original error got through.
    ZvErr_SetString(ZvExc_ValueError, "no iterator here");
    return nullptr;
}
ZvTypeInstance RefusingIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "refusing",
    .tp_basicsize = sizeof(ZvObject),
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_iter = refusing_iter,
};
// The instance size is that of the zip struct because the inherited slots work on those fields. No
// call or iteration slot is set here; both behaviours come from tp_base once ZvType_Ready has run.
ZvTypeInstance SubZip_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "subzip",
    .tp_basicsize = sizeof(ZvZipInstance),
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_base = &ZvZip_Type,
};

TEST_F(BuiltinsRun, ZipPassesOtherIterErrorsAndSubclassesTakeKeywords) {
    // A static type has to be readied before an instance is made or the type is called; the same
    // holds for SubZip_Type below.
    ASSERT_EQ(ZvType_Ready(&RefusingIter_Type), 0);
    Ref obj = Ref::steal(_ZvObject_New(&RefusingIter_Type));
    Ref args = Ref::steal(ZvTuple_Pack(1, obj.get()));
    EXPECT_FALSE(Ref::steal(ZvObject_Call(reinterpret_cast<ZvObject*>(&ZvZip_Type), args.get(), nullptr)));
    EXPECT_TRUE(vmtest::raised(ZvExc_ValueError, "no iterator here"));

    ASSERT_EQ(ZvType_Ready(&SubZip_Type), 0);
    Ref list = Ref::steal(Zv_BuildValue("[ii]", 1, 2));
    Ref zargs = Ref::steal(ZvTuple_Pack(1, list.get()));
    // zip itself refuses zip(x=1) with a TypeError, whereas the subclass must accept an unknown
    // keyword and still iterate over its positional arguments.
    Ref kwargs = Ref::steal(Zv_BuildValue("{s:i}", "extra", 1));
    Ref z = Ref::steal(ZvObject_Call(reinterpret_cast<ZvObject*>(&SubZip_Type), zargs.get(), kwargs.get()));
    ASSERT_TRUE(z) << zvtest::outcome(nullptr);
    EXPECT_EQ(Zv_TYPE(z.get()), &SubZip_Type);
    Ref item = Ref::steal(ZvIter_Next(z.get()));
    EXPECT_EQ(zvtest::outcome(ZvObject_Repr(item.get())), "(1,)");
}

TEST_F(BuiltinsRun, ExecAndEvalNamespacesAndSources) {
    // Backslashes are doubled so that the escape is read by the program and not by C++. eval skips
    // leading spaces and tabs. As globals, 5 and [] fail with different messages, the list getting
    // the hint about a real dict. A call with both a bad mode and bad flags reports the flags, so
    // changing the order of those checks would break that row.
    const Row rows[] = {
        {"eval('  1 + 2')", "3"},
        {"eval('\\t 4', {})", "4"},
        {"eval(b'6 * 7')", "42"},
        {"eval('x', {'x': 5})", "5"},
        {"eval('y', {}, {'y': 6})", "6"},
        {"eval(compile('1 + 2', 'f', 'eval'))", "3"},
        {"exec('z = 1', {})", "None"},
        {"eval('1', {}, 5)", "!TypeError: locals must be a mapping"},
        {"eval('1', 5)", "!TypeError: globals must be a dict"},
        {"eval('1', [])", "!TypeError: globals must be a real dict; try eval(expr, {}, mapping)"},
        {"eval(5)", "!TypeError: eval() arg 1 must be a string, bytes or code object"},
        {"exec(5)", "!TypeError: exec() arg 1 must be a string, bytes or code object"},
        {"exec('1', 5)", "!TypeError: exec() arg 2 must be a dict, not int"},
        {"exec('1', {}, 5)", "!TypeError: arg 3 must be a mapping or None, not int"},
        {"exec(b'x = 1\\x00')", "!TypeError: source code string cannot contain null bytes"},
        {"compile('1', 'f', 'exec', 0x800)", "!ValueError: compile(): unrecognised flags"},
        {"compile('1', 'f', 'exec', 0x100)", "!ValueError: compile(): unrecognised flags"},
        {"compile('1', 'f', 'bad')", "!ValueError: compile() arg 3 must be 'exec', 'eval' or 'single'"},
        {"compile('1', 'f', 'bad', 0x800)", "!ValueError: compile(): unrecognised flags"},
        {"compile(5, 'f', 'exec')", "!TypeError: compile() arg 1 must be a string, bytes, AST or code object"},
        {"type(compile('1', 'f', 'exec', 0x10)).__name__", "'code'"},
        {"compile('x = 1', 'name.zv', 'exec').co_filename", "'name.zv'"},
    };
    for (const Row& r : rows) EXPECT_EQ(eval_outcome(r.expr), r.expected) << r.expr;
}

TEST_F(BuiltinsRun, ExecRunsInTheCallersNamespacesAndAddsBuiltins) {
    std::string error;
    // Without namespaces exec writes into the caller's globals, so a lands in g. With separate
    // dicts c goes to the locals, and loc must end up exactly {'c': 4}, so __builtins__ may not be
    // added there. Passing None as globals to eval falls back to the caller's, while v comes from
    // the mapping: 21 * 2 is 42. Unlike eval, exec keeps leading blanks, so the indented source is
    // a SyntaxError.
    Ref g = run("exec('a = 1 + 1')\n"
                "ns = {}\n"
                "exec('b = 3', ns)\n"
                "has_builtins = '__builtins__' in ns\n"
                "loc = {}\n"
                "exec('c = 4', {}, loc)\n"
                "def f():\n"
                "    return eval('v * 2', None, {'v': 21})\n"
                "d = f()\n"
                "try:\n"
                "    exec('  e = 1')\n"
                "    stripped = True\n"
                "except SyntaxError:\n"
                "    stripped = False\n",
                &error);
    ASSERT_TRUE(g) << error;
    auto get = [&](const char* name) { return zvtest::outcome(ZvObject_Repr(ZvDict_GetItemString(g.get(), name))); };
    EXPECT_EQ(get("a"), "2");
    EXPECT_EQ(zvtest::outcome(ZvObject_Repr(ZvDict_GetItemString(ZvDict_GetItemString(g.get(), "ns"), "b"))), "3");
    EXPECT_EQ(get("has_builtins"), "True");
    EXPECT_EQ(get("loc"), "{'c': 4}");
    EXPECT_EQ(get("d"), "42");
    EXPECT_EQ(get("stripped"), "False");
}

TEST_F(BuiltinsRun, CodeWithFreeVariablesIsRefused) {
    std::string error;
    // inner reads x from outer, which makes x a free variable of its code object. Run bare, that
    // code would have no closure to supply x.
    Ref g = run("def outer():\n"
                "    x = 1\n"
                "    def inner():\n"
                "        return x\n"
                "    return inner\n"
                "code = outer().__code__\n",
                &error);
    ASSERT_TRUE(g) << error;
    // Lookups here hand back a pointer held by the dict, so g has to outlive the use of code.
    ZvObject* code = ZvDict_GetItemString(g.get(), "code");
    ASSERT_TRUE(code && ZvCode_Check(code));
    Ref ns = Ref::steal(ZvDict_New());
    ZvDict_SetItemString(ns.get(), "__builtins__", module_);
    for (const char* fn : {"exec", "eval"}) {
        // A complete namespace is passed so that the code object is the one thing left to refuse.
        // Both functions must give the same message apart from their own name.
        Ref args = Ref::steal(ZvTuple_Pack(2, code, ns.get()));
        EXPECT_FALSE(Ref::steal(ZvObject_Call(ZvDict_GetItemString(builtins(), fn), args.get(), nullptr)));
        EXPECT_EQ(zvtest::outcome(nullptr), std::string("!TypeError: code object passed to ") + fn +
                                                 "() may not contain free variables");
    }
}

TEST_F(BuiltinsRun, EvalWithoutAFrameNeedsNamespaces) {
    // The defaults for missing namespaces come from the calling frame. This test calls from C++
    // with no program running, so there is none, and the two functions report it differently: eval
    // with a TypeError, exec with a SystemError.
    ASSERT_EQ(ZvEval_GetFrame(), nullptr);
    Ref src = str_("1");
    Ref args = Ref::steal(ZvTuple_Pack(1, src.get()));
    EXPECT_FALSE(Ref::steal(ZvObject_Call(ZvDict_GetItemString(builtins(), "eval"), args.get(), nullptr)));
    EXPECT_EQ(zvtest::outcome(nullptr), "!TypeError: eval must be given globals and locals when called without a frame");
    EXPECT_FALSE(Ref::steal(ZvObject_Call(ZvDict_GetItemString(builtins(), "exec"), args.get(), nullptr)));
    EXPECT_EQ(zvtest::outcome(nullptr), "!SystemError: globals and locals cannot be NULL");
}

TEST_F(BuiltinsRun, StrSourceIgnoresTheCodingDeclarationBytesHonourIt) {
    // The same line as str (already decoded) and as Latin-1 bytes with its declaration.
    std::string error;
    // The outer program decodes its own escapes first, so the first eval receives a str holding
    // the character U+00E9 and the second receives bytes holding the single byte 0xE9.
    Ref g = run("s = eval('# -*- coding: latin-1 -*-\\n\"\\u00e9\"')\n"
                "b = eval(b'# -*- coding: latin-1 -*-\\n\"\\xe9\"')\n",
                &error);
    ASSERT_TRUE(g) << error;
    for (const char* name : {"s", "b"}) {
        ZvObject* v = ZvDict_GetItemString(g.get(), name);
        ASSERT_TRUE(v && ZvUnicode_Check(v)) << name;
        // A length of 1 is the real test for the str case. In UTF-8 the character is the two bytes
        // C3 A9, and applying the Latin-1 declaration to those would give two characters.
        ASSERT_EQ(ZvUnicode_GET_SIZE(v), 1) << name << " = " << zvtest::outcome(ZvObject_Repr(v));
        EXPECT_EQ(ZvUnicode_AS_UNICODE(v)[0], 0xe9) << name;
    }
}

TEST_F(BuiltinsRun, InputNeedsAllThreeStreams) {
    ZvObject* input = ZvDict_GetItemString(builtins(), "input");
    Ref saved_in = Ref::borrow(ZvSys_GetObject("stdin"));
    Ref saved_out = Ref::borrow(ZvSys_GetObject("stdout"));
    Ref saved_err = Ref::borrow(ZvSys_GetObject("stderr"));
    Ref stream = Ref::steal(ZvList_New(0));  // any object: the checks come before any call
    // Null and None both count as a lost stream. In the last case all three are lost and stdin is
    // the one named, so it has to be checked ahead of the others.
    struct Case {
        ZvObject* in;
        ZvObject* out;
        ZvObject* err;
        const char* message;
    } cases[] = {
        {nullptr, stream.get(), stream.get(), "!RuntimeError: input(): lost sys.stdin"},
        {stream.get(), Zv_None, stream.get(), "!RuntimeError: input(): lost sys.stdout"},
        {stream.get(), stream.get(), Zv_None, "!RuntimeError: input(): lost sys.stderr"},
        {Zv_None, nullptr, nullptr, "!RuntimeError: input(): lost sys.stdin"},
    };
    Ref noargs = Ref::steal(ZvTuple_New(0));
    for (const Case& c : cases) {
        ZvSys_SetObject("stdin", c.in);
        ZvSys_SetObject("stdout", c.out);
        ZvSys_SetObject("stderr", c.err);
        EXPECT_FALSE(Ref::steal(ZvObject_Call(input, noargs.get(), nullptr)));
        EXPECT_EQ(zvtest::outcome(nullptr), c.message);
    }
    // The loop uses EXPECT checks, which do not leave the function, so these lines are reached
    // even after a mismatch. An ASSERT in the loop could return early and leave later tests with
    // the wrong streams.
    ZvSys_SetObject("stdin", saved_in.get());
    ZvSys_SetObject("stdout", saved_out.get());
    ZvSys_SetObject("stderr", saved_err.get());
}

}  // namespace

namespace iotest {
// Declared between the two unnamed namespaces because a declaration inside one would name a
// separate function local to this source file.
bool ready();
}

namespace {

TEST_F(BuiltinsRun, InputReadsALineFromANonTerminalStdin) {
    ASSERT_TRUE(iotest::ready());
    Ref saved_in = Ref::borrow(ZvSys_GetObject("stdin"));
    Ref saved_out = Ref::borrow(ZvSys_GetObject("stdout"));
    std::string error;
    // The first call returns 'first' without its newline, the second returns 'second' although no
    // newline ends it, and the third finds nothing left and raises EOFError.
    Ref code = zvtest::compile_src("sys.stdin = StringIO('first\\nsecond')\n"
                                   "out = StringIO()\n"
                                   "sys.stdout = out\n"
                                   "a = input('prompt> ')\n"
                                   "b = input()\n"
                                   "try:\n"
                                   "    input()\n"
                                   "    c = None\n"
                                   "except EOFError as e:\n"
                                   "    c = str(e)\n"
                                   "written = out.getvalue()\n",
                                   &error);
    ASSERT_TRUE(code) << error;
    // The globals need three names that run does not supply, StringIO, sys and EOFError, so this
    // test compiles and evaluates by itself.
    Ref g = fresh_globals();
    ZvDict_SetItemString(g.get(), "StringIO", reinterpret_cast<ZvObject*>(&ZvStringIO_Type));
    ZvDict_SetItemString(g.get(), "sys", zvtest::sys_module());
    ZvDict_SetItemString(g.get(), "EOFError", ZvExc_EOFError);
    Ref r = Ref::steal(ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()), g.get(), g.get()));
    // Any error text is taken at once, and the streams are put back before the ASSERT below, which
    // would otherwise return with the StringIO objects still installed.
    std::string outcome = r ? "" : zvtest::outcome(nullptr);
    ZvSys_SetObject("stdin", saved_in.get());
    ZvSys_SetObject("stdout", saved_out.get());
    ASSERT_TRUE(r) << outcome;
    auto get = [&](const char* name) { return zvtest::outcome(ZvObject_Repr(ZvDict_GetItemString(g.get(), name))); };
    EXPECT_EQ(get("a"), "'first'");
    EXPECT_EQ(get("b"), "'second'");
    EXPECT_EQ(get("c"), "'EOF when reading a line'");
    // The prompt is written as given, with no newline added, and the two calls without an argument
    // write nothing.
    EXPECT_EQ(get("written"), "'prompt> '");
}

}  // namespace
