// Warnings issued from native code at an explicit place: the initial filters, the
// registry that silences a repeated place, the actions, malformed filters, the printer.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ref.hpp"
#include "support/runtime.hpp"
#include "types/class_scope.hpp"
#include "types/type_fixture.hpp"

using zv::Ref;

namespace {

// Issues warnings through ZvErr_WarnExplicit and the module's own warn and warn_explicit, and
// compares the exact stderr text, the result and any pending error. Tests change behaviour by
// inserting into filters_, the list the warning code itself consults, and TearDown puts its old
// contents back from saved_. A registry dict remembers the places already handled; registry_ is
// new for each test, and some calls pass another one or none. A result of -1 comes with an
// exception that the test has to take, because TearDown expects none pending. The later tests run
// source text in a zvtest::Scope, so that frames and globals decide the place.
class Warnings : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        zvtest::ready_core_types();
        module_ = Ref::steal(_ZvWarnings_Init());
        ASSERT_TRUE(module_);
        filters_ = Ref::steal(ZvObject_GetAttrString(module_.get(), "filters"));
        ASSERT_TRUE(filters_ && ZvList_Check(filters_.get()));
        // A slice is a new list, so later inserts into filters_ leave this copy as it was.
        saved_ = Ref::steal(ZvList_GetSlice(filters_.get(), 0, ZvList_GET_SIZE(filters_.get())));
        registry_ = Ref::steal(ZvDict_New());
    }
    void TearDown() override {
        // The contents are replaced inside the same list object, which the module goes on using.
        // filters_ is still null when SetUp stopped early, since TearDown runs even then.
        if (filters_) ZvList_SetSlice(filters_.get(), 0, ZvList_GET_SIZE(filters_.get()), saved_.get());
        // A leftover error fails the test that caused it and is then cleared, so that the next
        // test does not start with it.
        EXPECT_EQ(ZvErr_Occurred(), nullptr);
        ZvErr_Clear();
    }
    void push_filter(const char* action, ZvObject* category) {
        // The outer parentheses of the format make the argument tuple and the inner ones its
        // single argument, so push_filter("error", ZvExc_UserWarning) yields ("error", None,
        // UserWarning, None, 0).
        Ref f = Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvTuple_Type),
                                                 "((sOOOi))", action, Zv_None, category, Zv_None, 0));
        ASSERT_TRUE(f);
        // Filters are tried from the front, so index 0 lets the new one win over the initial
        // filters and over those pushed before.
        ASSERT_EQ(ZvList_Insert(filters_.get(), 0, f.get()), 0);
    }
    // Warns at a.zv line 3 and returns what was printed.
    std::string warn(ZvObject* category, const char* text, int* result, ZvObject* registry) {
        zvtest::StderrCapture cap;
        *result = ZvErr_WarnExplicit(category, text, "a.zv", 3, nullptr, registry);
        return cap.text();
    }
    // The value must be the True object itself; a missing key gives false as well.
    bool in_registry(ZvObject* key) { return ZvDict_GetItem(registry_.get(), key) == Zv_True; }
    Ref module_, filters_, saved_, registry_;
};

// The second call has the same text, category and line as the first, so it prints nothing, but
// still returns 0: silence is not a failure. A null category stands for RuntimeWarning.
TEST_F(Warnings, ShownOncePerPlaceThenSilencedByTheRegistry) {
    int r = 0;
    EXPECT_EQ(warn(ZvExc_DeprecationWarning, "old", &r, registry_.get()),
              "a.zv:3: DeprecationWarning: old\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(warn(ZvExc_DeprecationWarning, "old", &r, registry_.get()), "");
    EXPECT_EQ(r, 0);
    // without a registry nothing remembers the place
    EXPECT_EQ(warn(nullptr, "x", &r, nullptr), "a.zv:3: RuntimeWarning: x\n");
    EXPECT_EQ(warn(nullptr, "x", &r, nullptr), "a.zv:3: RuntimeWarning: x\n");
}

TEST_F(Warnings, InitialFiltersIgnoreButStillRecordThePlace) {
    for (ZvObject* cat : {ZvExc_PendingDeprecationWarning, ZvExc_ImportWarning, ZvExc_BytesWarning}) {
        // The -1 makes sure that the 0 below was written by the call.
        int r = -1;
        EXPECT_EQ(warn(cat, "quiet", &r, registry_.get()), "");
        EXPECT_EQ(r, 0);
        // The key of a place is (text, category, line). Text and line are the same in all three
        // rounds, so only the category keeps the entries apart in the shared registry.
        Ref key = Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvTuple_Type),
                                                   "((sOi))", "quiet", cat, 3));
        EXPECT_TRUE(in_registry(key.get()));
    }
}

TEST_F(Warnings, ErrorActionRaisesTheCategory) {
    push_filter("error", ZvExc_UserWarning);
    int r = 0;
    EXPECT_EQ(warn(ZvExc_UserWarning, "boom", &r, registry_.get()), "");
    EXPECT_EQ(r, -1);
    ZvObject* type = nullptr;
    // Under the "error" action the warning's text becomes the exception's message; taking the
    // error also leaves nothing pending for the next call.
    EXPECT_EQ(zvtest::take_error(&type), "boom");
    EXPECT_EQ(type, ZvExc_UserWarning);
    // a category outside the filter is only shown
    EXPECT_EQ(warn(ZvExc_RuntimeWarning, "fine", &r, registry_.get()),
              "a.zv:3: RuntimeWarning: fine\n");
}

TEST_F(Warnings, OnceRecordsTheTextInTheGivenRegistryAndAlwaysRepeats) {
    push_filter("once", ZvExc_UserWarning);
    int r = 0;
    EXPECT_EQ(warn(ZvExc_UserWarning, "o", &r, registry_.get()), "a.zv:3: UserWarning: o\n");
    // The "once" action records a key without a line, here ("o", UserWarning). The temporary Ref
    // for the text lives until the end of the full expression, so its pointer is valid during the
    // pack call.
    Ref pair = Ref::steal(ZvTuple_Pack(2, Ref::steal(ZvUnicode_FromString("o")).get(), ZvExc_UserWarning));
    EXPECT_TRUE(in_registry(pair.get()));
    // a different line, same text: still silenced by the (text, category) key
    zvtest::StderrCapture cap;
    // The place ("o", UserWarning, 9) was never recorded, so it is the pair without a line that
    // silences this call.
    EXPECT_EQ(ZvErr_WarnExplicit(ZvExc_UserWarning, "o", "a.zv", 9, nullptr, registry_.get()), 0);
    EXPECT_EQ(cap.text(), "");

    // a place already in the registry stays silent whatever the action
    push_filter("always", ZvExc_UserWarning);
    // The first call of this test recorded ("o", UserWarning, 3), and the registry is looked at
    // before the filters, so the new "always" filter is not reached.
    EXPECT_EQ(warn(ZvExc_UserWarning, "o", &r, registry_.get()), "");
    // With an empty registry "always" does get to act, and as it records no place, both calls
    // print.
    Ref fresh = Ref::steal(ZvDict_New());
    EXPECT_EQ(warn(ZvExc_UserWarning, "o", &r, fresh.get()), "a.zv:3: UserWarning: o\n");
    EXPECT_EQ(warn(ZvExc_UserWarning, "o", &r, fresh.get()), "a.zv:3: UserWarning: o\n");
}

TEST_F(Warnings, MalformedStateIsAValueOrTypeError) {
    int r = 0;
    Ref not_dict = Ref::steal(ZvList_New(0));
    EXPECT_EQ(warn(ZvExc_UserWarning, "w", &r, not_dict.get()), "");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(zvtest::take_error(), "'registry' must be a dict");

    Ref four = Ref::steal(ZvTuple_Pack(4, Zv_None, Zv_None, Zv_None, Zv_None));
    // Inserted at the front, the tuple of four is the item 0 that the message names.
    ASSERT_EQ(ZvList_Insert(filters_.get(), 0, four.get()), 0);
    EXPECT_EQ(warn(ZvExc_UserWarning, "w", &r, registry_.get()), "");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(zvtest::take_error(), "_warnings.filters item 0 isn't a 5-tuple");
    // A null replacement deletes the slice, here just the malformed tuple, so the next case
    // depends on its own filter alone.
    ZvList_SetSlice(filters_.get(), 0, 1, nullptr);

    push_filter("bogus", ZvExc_UserWarning);
    EXPECT_EQ(warn(ZvExc_UserWarning, "w", &r, registry_.get()), "");
    EXPECT_EQ(r, -1);
    // Only the start of the message is compared, as it goes on with a printout of the filter.
    EXPECT_EQ(zvtest::take_error().rfind("Unrecognized action (bogus) in warnings.filters:\n ", 0), 0u);
}

TEST_F(Warnings, PrinterShowsTheLineOfTheSourceFile) {
    char dir[] = "/tmp/zvwarnXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/w.zv";
    FILE* fp = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(fp);
    std::fputs("x = 1\n  \t  warn_here()\nz = 3\n", fp);
    std::fclose(fp);
    zvtest::StderrCapture cap;
    EXPECT_EQ(ZvErr_WarnExplicit(ZvExc_UserWarning, "t", path.c_str(), 2, nullptr, nullptr), 0);
    EXPECT_EQ(cap.text(), path + ":2: UserWarning: t\n  warn_here()\n");
    // The file has to go first, because rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}

// warn_explicit with module_globals asks the module's loader for the source line.
TEST_F(Warnings, SourceLineComesFromTheLoaderOfModuleGlobals) {
    zvtest::Scope s;
    // get_source returns the global `text`, so each row below changes the loader's answer just by
    // assigning that name, while `log` collects the module names asked for.
    ZvTypeInstance* loader = s.define("Loader", "def get_source(self, name):\n"
                                                "    log.append(name)\n"
                                                "    return text\n");
    ASSERT_TRUE(loader);
    s.instance(loader, "loader");
    s.set("_warnings", module_.get());
    s.set("UserWarning", ZvExc_UserWarning);
    ASSERT_EQ(s.run("def at(line):\n"
                    "    _warnings.warn_explicit('m', UserWarning, 'nofile.zv', line,\n"
                    "        module_globals={'__loader__': loader, '__name__': 'mod'})\n"),
              "");
    struct Case {
        const char* text;
        int line;
        const char* shown;
        const char* error;
    } cases[] = {
        {"'one\\n \\t\\x0c second\\nthree'", 2, "nofile.zv:2: UserWarning: m\nsecond\n", ""},
        {"'one'", 3, "", "IndexError: list index out of range"},
        {"'one'", 0, "", "IndexError: list index out of range"},
        {"None", 1, "nofile.zv:1: UserWarning: m\n", ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(s.run(std::string("text = ") + c.text), "");
        zvtest::StderrCapture cap;
        std::string err = s.run("at(" + std::to_string(c.line) + ")");
        EXPECT_EQ(cap.text(), c.shown) << c.text;
        EXPECT_EQ(err, c.error) << c.text;
    }
    // One entry per row shows that the loader was asked once for each warning, with the __name__
    // from module_globals.
    EXPECT_EQ(s.log(), "['mod', 'mod', 'mod', 'mod']");
    // Globals without a loader: no source lookup at all.
    zvtest::StderrCapture cap;
    EXPECT_EQ(s.run("_warnings.warn_explicit('n', UserWarning, 'nofile.zv', 4,"
                    " module_globals={'__name__': 'mod'})"),
              "");
    EXPECT_EQ(cap.text(), "nofile.zv:4: UserWarning: n\n");
}

// The place of a warning from running code: the file, module and registry of the frame's
// globals, stack levels, and the category rules of warn.
TEST_F(Warnings, PlaceComesFromTheCallingFrame) {
    zvtest::Scope s;
    s.set("_warnings", module_.get());
    s.set("UserWarning", ZvExc_UserWarning);
    // With argv empty, a __main__ without __file__ has no script name to use and is reported as
    // "__main__".
    Ref empty_argv = Ref::steal(ZvList_New(0));
    ASSERT_EQ(ZvSys_SetObject("argv", empty_argv.get()), 0);
    struct Case {
        const char* file;  // nullptr: no __file__
        const char* name;
        const char* shown;
    } cases[] = {
        {"m.ZVC", "m", "m.ZV:1: UserWarning: w0\n"},
        {"m.zvo", "m", "m.zv:1: UserWarning: w1\n"},
        {"m.zvx", "m", "m.zvx:1: UserWarning: w2\n"},
        {"mzvc", "m", "mzvc:1: UserWarning: w3\n"},
        {nullptr, "__main__", "__main__:1: UserWarning: w4\n"},
        {nullptr, "mod", "mod:1: UserWarning: w5\n"},
    };
    int i = 0;
    for (const Case& c : cases) {
        Ref name = zvtest::str(c.name);
        s.set("__name__", name.get());
        if (c.file) {
            Ref file = zvtest::str(c.file);
            s.set("__file__", file.get());
        } else {
            // The fifth row removes the name left by the fourth; the sixth finds none to delete,
            // and the error from that is cleared.
            ZvDict_DelItemString(s.globals(), "__file__");
            ZvErr_Clear();
        }
        zvtest::StderrCapture cap;
        EXPECT_EQ(s.run("_warnings.warn('w" + std::to_string(i++) + "')"), "");
        EXPECT_EQ(cap.text(), c.shown) << (c.file ? c.file : c.name);
    }
    // sys.argv[0] names the file of __main__ when it is there.
    Ref argv = Ref::steal(Zv_BuildValue("[s]", "prog.zv"));
    ASSERT_EQ(ZvSys_SetObject("argv", argv.get()), 0);
    Ref main_name = zvtest::str("__main__");
    s.set("__name__", main_name.get());
    {
        zvtest::StderrCapture cap;
        EXPECT_EQ(s.run("_warnings.warn('from main')"), "");
        EXPECT_EQ(cap.text(), "prog.zv:1: UserWarning: from main\n");
    }
    // The registry of the globals remembers the place; a second warning there is silent.
    EXPECT_EQ(s.eval("__warningregistry__[('from main', UserWarning, 1)]"), "True");
    {
        zvtest::StderrCapture cap;
        EXPECT_EQ(s.run("_warnings.warn('from main')"), "");
        EXPECT_EQ(cap.text(), "");
    }
    // Stack level 2 reports the caller's line.
    Ref file = zvtest::str("lv.zv");
    s.set("__file__", file.get());
    ASSERT_EQ(s.run("def f(level):\n    _warnings.warn('lv' + str(level), UserWarning, level)\n"), "");
    {
        zvtest::StderrCapture cap;
        EXPECT_EQ(s.run("x = 0\nf(1)\nf(2)\n"), "");
        EXPECT_EQ(cap.text(), "lv.zv:2: UserWarning: lv1\nlv.zv:3: UserWarning: lv2\n");
    }
}

TEST_F(Warnings, WarnSettlesTheCategory) {
    zvtest::Scope s;
    s.set("_warnings", module_.get());
    s.set("UserWarning", ZvExc_UserWarning);
    s.set("DeprecationWarning", ZvExc_DeprecationWarning);
    Ref file = zvtest::str("c.zv");
    s.set("__file__", file.get());
    zvtest::StderrCapture cap;
    // A warning instance brings its own class, so the UserWarning passed beside it has no effect.
    EXPECT_EQ(s.run("_warnings.warn(DeprecationWarning('inst'), UserWarning)"), "");
    EXPECT_EQ(s.run("_warnings.warn('plain', int)"),
              "ValueError: category is not a subclass of Warning");
    // One capture spans both calls, so this also shows that the rejected category printed nothing.
    EXPECT_EQ(cap.text(), "c.zv:1: DeprecationWarning: inst\n");
}

}  // namespace
