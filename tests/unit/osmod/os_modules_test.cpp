// The errno, pwd, _locale, _functools and xxsubtype modules, driven by source snippets that
// run with the module at hand.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "compiler/compile_support.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"

extern "C" {
// Runs short source snippets against five modules and compares one string per snippet with the
// expected text. Each snippet is compiled and evaluated in a fresh globals dict that holds the
// shared builtins and the modules its text mentions. The string is the repr of the global r, or
// starts with "!" when something failed, so results and errors are checked the same way. Snippets
// share no globals, but process state such as the locale carries over between them.
ZvObject* ZvInit_errno(void);
ZvObject* ZvInit_pwd(void);
ZvObject* ZvInit__locale(void);
ZvObject* ZvInit__functools(void);
ZvObject* ZvInit_xxsubtype(void);
}

using zv::Ref;

namespace {

// Consumes the reference to s, so the new object from ZvObject_Str or ZvObject_Repr can be passed
// straight in. The characters are copied before the release because t may point into s. Text that
// cannot be encoded gives the placeholder, and its error is cleared so that it does not leak into
// the next snippet.
std::string text(ZvObject* s) {
    if (!s) return "<unprintable>";
    const char* t = _ZvUnicode_AsString(s);
    std::string out = t ? t : "<unprintable>";
    if (!t) ZvErr_Clear();
    Zv_DECREF(s);
    return out;
}

struct Module {
    // Serves both as the text searched for in a snippet and as the global name the module is bound
    // to, so the two cannot differ.
    const char* name;
    ZvObject* (*init)(void);
};

const std::initializer_list<Module>& modules() {
    // The array behind a static initializer_list lives as long as the list itself, so the returned
    // reference stays valid after the call.
    static const std::initializer_list<Module> list = {{"errno", ZvInit_errno},
                                                       {"pwd", ZvInit_pwd},
                                                       {"_locale", ZvInit__locale},
                                                       {"_functools", ZvInit__functools},
                                                       {"xxsubtype", ZvInit_xxsubtype}};
    return list;
}

// repr(r) for the global r that src sets, or "!Class: message" for its exception.
std::string run(const std::string& src) {
    // Built on the first run and then shared by all later snippets; a change a snippet made to
    // this dict would be seen by the ones after it.
    static ZvObject* builtins = nullptr;
    if (!builtins) {
        ZvType_Ready(&ZvBool_Type);
        ZvObject* b = _ZvBuiltin_Init();
        if (!b) return "!<no builtins>";
        // The dict is kept as a plain pointer for the rest of the process, and the module b is not
        // released here.
        builtins = ZvModule_GetDict(b);
        // Snippets look these classes up by name, as the _locale case does with Exception in its
        // issubclass call.
        ZvDict_SetItemString(builtins, "KeyError", ZvExc_KeyError);
        ZvDict_SetItemString(builtins, "TypeError", ZvExc_TypeError);
        ZvDict_SetItemString(builtins, "Exception", ZvExc_Exception);
    }
    std::string error;
    Ref code = zvtest::compile_src(src, &error);
    if (!code) return "!<compile> " + error;
    Ref globals = Ref::steal(ZvDict_New());
    ZvDict_SetItemString(globals.get(), "__builtins__", builtins);
    for (const Module& m : modules()) {
        // A plain substring search decides which modules are set up, so a snippet gets only those
        // it names. The partial case that uses sampledict names two modules and gets both, while a
        // failing module affects only the snippets that mention it.
        if (src.find(m.name) == std::string::npos) continue;
        Ref mod = Ref::steal(m.init());
        if (!mod) {
            // The error is dropped and only the module's name is reported. LocaleServices compares
            // against this exact text to decide whether to skip.
            ZvErr_Clear();
            return "!<init " + std::string(m.name) + ">";
        }
        ZvDict_SetItemString(globals.get(), m.name, mod.get());
    }
    // The same dict serves as globals and locals, so names assigned at the top level of the
    // snippet land where r is looked up below.
    Ref result = Ref::steal(
        ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()), globals.get(), globals.get()));
    if (!result) {
        ZvObject *type, *value, *tb;
        ZvErr_Fetch(&type, &value, &tb);
        // Makes value an instance of type, so that its str is the message shown to a user.
        ZvErr_NormalizeException(&type, &value, &tb);
        std::string out = std::string("!") + reinterpret_cast<ZvTypeInstance*>(type)->tp_name;
        std::string msg = value ? text(ZvObject_Str(value)) : "";
        // An exception without a message is reported by its class name alone, with no colon after
        // it.
        if (!msg.empty()) out += ": " + msg;
        Zv_XDECREF(type);
        Zv_XDECREF(value);
        Zv_XDECREF(tb);
        return out;
    }
    // The lookup lends its reference, so r must not be released here; text() consumes only the new
    // repr object.
    ZvObject* r = ZvDict_GetItemString(globals.get(), "r");
    if (!r) return "<no r>";
    return text(ZvObject_Repr(r));
}

class OSModules : public ::testing::Test {
protected:
    void SetUp() override { ZVTEST_REQUIRE_EXCEPTIONS(); }
};

struct Case {
    std::string src;
    std::string expected;
};

void run_cases(std::initializer_list<Case> cases) {
    // A mismatch does not stop the loop, and the snippet is printed with it to show which case
    // failed.
    for (const Case& c : cases) EXPECT_EQ(run(c.src), c.expected) << c.src;
}

// Expected numbers come from the C constants and so follow the platform. Where EDEADLK and
// EDEADLOCK share a number, errorcode must give the second name. The comprehension checks that
// each name in errorcode leads back to its number. The count covers attributes starting with a
// capital E, so it changes whenever such a name is added or removed.
TEST_F(OSModules, ErrnoNamesAndCodes) {
    run_cases({
        {"r = (errno.ENOENT, errno.EINTR, errno.EAGAIN)",
         "(" + std::to_string(ENOENT) + ", " + std::to_string(EINTR) + ", " + std::to_string(EAGAIN) + ")"},
        // A later name in the table wins a shared number.
        {"r = (errno.errorcode[errno.EAGAIN], errno.EWOULDBLOCK == errno.EAGAIN)", "('EAGAIN', True)"},
        {"r = errno.errorcode[errno.EDEADLK]", EDEADLK == EDEADLOCK ? "'EDEADLOCK'" : "'EDEADLK'"},
        {"r = [n for n, v in errno.errorcode.items() if getattr(errno, v) != n]", "[]"},
        {"r = len([k for k in dir(errno) if k.startswith('E')])", "116"},
    });
}

TEST_F(OSModules, PwdEntries) {
    run_cases({
        {"e = pwd.getpwuid(0)\nr = (e.pw_name, e.pw_uid, e.pw_gid, len(e), e[0] == e.pw_name)",
         "('root', 0, 0, 7, True)"},
        {"r = pwd.getpwnam('root').pw_dir", "'/root'"},
        {"pwd.getpwuid(3999999999)", "!KeyError: 'getpwuid(): uid not found: -294967297'"},
        {"pwd.getpwnam('no-such-account-zv')", "!KeyError: 'getpwnam(): name not found: no-such-account-zv'"},
        {"pwd.getpwnam('\\ud800')",
         "!UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"},
        {"pwd.getpwnam('r\\udcffx')", "!KeyError: 'getpwnam(): name not found: r\xef\xbf\xbd" "x'"},
        {"pwd.getpwnam(3)", "!TypeError: getpwnam() argument 1 must be str, not int"},
        {"r = [e for e in pwd.getpwall() if e.pw_uid == 0][0][:3]", "('root', 'x', 0)"},
        {"r = type(pwd.getpwall()[0]) is pwd.struct_passwd", "True"},
    });
}

TEST_F(OSModules, LocaleServices) {
    // locale.Error is made with the class machinery, which may not exist yet.
    if (run("r = _locale") == "!<init _locale>") GTEST_SKIP() << "classes cannot be made yet";
    // The values assume the process is still in the C locale: setlocale with one argument only
    // asks, and the call with an unknown name fails without changing anything. 127 is CHAR_MAX
    // where char is signed, and localeconv uses it for a number the locale does not define.
    // strxfrm stops at the NUL, so 'ab\x00cd' and 'ab' give the same key.
    run_cases({
        {"r = (_locale.setlocale(_locale.LC_NUMERIC), _locale.LC_ALL == " + std::to_string(LC_ALL) +
             ", _locale.CHAR_MAX)",
         "('C', True, 127)"},
        {"try:\n    _locale.setlocale(_locale.LC_ALL, 'no_such_locale_zv')\nexcept _locale.Error as e:\n"
         "    r = (str(e), issubclass(_locale.Error, Exception))",
         "('unsupported locale setting', True)"},
        {"c = _locale.localeconv()\n"
         "r = (c['decimal_point'], c['thousands_sep'], c['grouping'], c['int_frac_digits'], c['mon_grouping'])",
         "('.', '', [], 127, [])"},
        {"r = len(_locale.localeconv())", "18"},
        {"r = (_locale.strcoll('a', 'b') < 0, _locale.strcoll('b', 'b'), _locale.strcoll('c', 'b') > 0)",
         "(True, 0, True)"},
        {"r = (_locale.strxfrm('ab\\x00cd') == _locale.strxfrm('ab'), _locale.strxfrm('ab'))", "(True, 'ab')"},
        {"r = type(_locale.nl_langinfo(_locale.CODESET)), len(_locale.nl_langinfo(_locale.CODESET)) > 0",
         "(<class 'str'>, True)"},
        {"_locale.nl_langinfo(-1)", "!ValueError: unsupported langinfo constant"},
        {"r = (_locale.gettext('x' * 29) == 'x' * 29, _locale.gettext('y' * 30) == 'y' * 30)", "(True, True)"},
        {"r = _locale.dgettext(None, 'msg')", "'msg'"},
        {"try:\n    _locale.bindtextdomain('', None)\nexcept _locale.Error as e:\n    r = str(e)",
         "'domain must be a non-empty string'"},
        {"r = _locale.bind_textdomain_codeset('zvtest', None)", "None"},
    });
}

// Keywords of a call win over the stored ones but must not alter them: after p(a=5) p.keywords is
// still {'a': 1}. In the __reduce__ case q starts as a bare partial of f, and __setstate__ then
// brings back the argument 1 and the attribute x, so q(2) returns (1, 2). Item 3 of the state is
// the attribute dict, or None when there is none yet.
TEST_F(OSModules, PartialObjects) {
    run_cases({
        {"def f(*a, **k): return (a, k)\nP = _functools.partial\n"
         "r = (P(f)(), P(f, 1)(2), P(f, a=1)(a=2), P(f, a=1)(b=2))",
         "(((), {}), ((1, 2), {}), ((), {'a': 2}), ((), {'a': 1, 'b': 2}))"},
        {"def f(**k): return k\nkw = {'a': 1}\np = _functools.partial(f, **kw)\np(a=5)\n"
         "r = (p.keywords, p.keywords is kw, _functools.partial(f, 1).keywords, p.func is f, p.args)",
         "({'a': 1}, False, None, True, ())"},
        {"_functools.partial()", "!TypeError: type 'partial' takes at least one argument"},
        {"_functools.partial(1)", "!TypeError: the first argument must be callable"},
        {"def f(*a): return a\np = _functools.partial(f, 1)\np.__dict__['x'] = 3\n"
         "t = p.__reduce__()\nq = t[0](*t[1])\nq.__setstate__(t[2])\n"
         "r = (t[0] is _functools.partial, t[1] == (f,), q(2), q.x, q.args)",
         "(True, True, (1, 2), 3, (1,))"},
        {"p = _functools.partial(len)\ndel p.__dict__", "!TypeError: a partial object's dictionary may not be deleted"},
        {"p = _functools.partial(len)\np.__dict__ = 3",
         "!TypeError: setting partial object's dictionary to a non-dict"},
        {"p = _functools.partial(len)\np.__dict__ = xxsubtype.sampledict(a=1)\nr = p.a", "1"},
        {"p = _functools.partial(len)\nr = p.__reduce__()[2][3]", "None"},
    });
}

// With start value 5 the steps are 5*10+1 = 51 and 51*10+2 = 512. A single item without a start
// value is returned without calling the function, so its 1 / 0 never runs. The last case keeps
// each argument tuple: reusing one tuple in place while f still holds it would change what kept
// shows.
TEST_F(OSModules, Reduce) {
    run_cases({
        {"r = _functools.reduce(lambda a, b: a + b, [1, 2, 3, 4])", "10"},
        {"r = _functools.reduce(lambda a, b: a + b, [], 0)", "0"},
        {"r = _functools.reduce(lambda a, b: 1 / 0, [7])", "7"},
        {"r = _functools.reduce(lambda a, b: a * 10 + b, [1, 2], 5)", "512"},
        {"_functools.reduce(len, [])", "!TypeError: reduce() of empty sequence with no initial value"},
        {"_functools.reduce(len, 5)", "!TypeError: reduce() arg 2 must support iteration"},
        {"_functools.reduce(len)", "!TypeError: reduce expected at least 2 arguments, got 1"},
        {"_functools.reduce(lambda a, b: 1 / 0, [1, 2])", "!ZeroDivisionError: int division or modulo by zero"},
        {"kept = []\ndef f(*args):\n    kept.append(args)\n    return args[0] + args[1]\n"
         "_functools.reduce(f, [1, 2, 3])\nr = kept",
         "[(1, 2), (3, 3)]"},
    });
}

// The state is read both through getstate() and through the state attribute, and the two must
// agree after setstate(). The slice [1:] leaves out the class that classmeth puts first. bench
// reports a float even for zero rounds, and an error from the attribute lookup reaches the caller.
TEST_F(OSModules, SampleSubtypes) {
    run_cases({
        {"s = xxsubtype.samplelist([1, 2])\na = (s.getstate(), s.state)\ns.setstate(42)\n"
         "r = (a, s.getstate(), s.state, list(s), isinstance(s, list))",
         "((0, 0), 42, 42, [1, 2], True)"},
        {"xxsubtype.samplelist().setstate('x')", "!TypeError: an integer is required"},
        {"xxsubtype.samplelist().getstate(1)", "!TypeError: getstate() takes exactly 0 arguments (1 given)"},
        {"r = xxsubtype.samplelist.classmeth(1, a=2)[1:]", "((1,), {'a': 2})"},
        {"r = xxsubtype.samplelist.classmeth()[0] is xxsubtype.samplelist", "True"},
        {"r = xxsubtype.samplelist.staticmeth()", "(None, (), None)"},
        {"d = xxsubtype.sampledict(a=1)\nr = (d['a'], d.state, d.getstate(), isinstance(d, dict))",
         "(1, 0, 0, True)"},
        {"d = xxsubtype.sampledict()\nd.setstate(-3)\nr = d.state", "-3"},
        {"r = type(xxsubtype.bench([], 'append', 0))", "<class 'float'>"},
        {"xxsubtype.bench(1, 'nope', 3)", "!AttributeError: 'int' object has no attribute 'nope'"},
    });
}

}  // namespace
