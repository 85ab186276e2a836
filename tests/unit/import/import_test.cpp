// The import statement over source files and packages in a temporary tree: each import
// form, relative imports, from-lists and star imports, the errors, the search path and
// its importer cache, reloading, the import lock and the clearing of modules at shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "import/import_support.hpp"

// Most tests write module sources into an ImportTree, run a snippet with run_main or run_and_eval
// and compare the text that comes back, which is either a repr or an error message, with an exact
// string. The others call the C functions directly, which shows results that the import statement
// hides, such as the kind of file found or the depth of the import lock. The interpreter's tables,
// sys.path_hooks, sys.meta_path and the verbose flag are shared by the whole process, so a test
// that changes one of them by hand puts it back before it ends. ZvInit_gc is declared here only to
// fill a row of the inittab test.
extern "C" ZvObject* ZvInit_gc(void);

namespace {

using zvtest::ImportTree;

// The files of one case, as pairs of relative path and text, written in list order. A path that
// ends in '/' stands for a bare directory, and an empty list leaves the tree empty.
struct Files {
    std::vector<std::pair<std::string, std::string>> list;
};

// One row of the table below. With an expr the case compares repr(expr) after the run; without one
// it compares "ok" or the error's text, so the error cases leave expr null.
struct ImportCase {
    const char* label;
    Files files;
    const char* src;
    const char* expr;     // nullptr: the run's own outcome is compared
    const char* expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ImportCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.label; }

class ImportForms : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ImportForms, GiveTheirResultOrError) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const ImportCase& c = GetParam();
    ImportTree tree;
    for (const auto& [rel, text] : c.files.list) {
        // For a directory the text of the pair is ignored. This is how a case gets a directory
        // without an __init__.zv, which file() alone would not make.
        if (!rel.empty() && rel.back() == '/') tree.dir(rel);
        else tree.file(rel, text);
    }
    // Both helpers answer an error as text instead of failing, so a case that breaks unexpectedly
    // shows its error message in the comparison.
    std::string got = c.expr ? zvtest::run_and_eval(c.src, c.expr) : zvtest::run_main(c.src);
    EXPECT_EQ(got, c.expected);
}

// The package body sets a and the submodule sets b, so the value that comes back tells which of
// the two was reached.
const Files kPkg{{{"pkg/__init__.zv", "a = 1\n"}, {"pkg/sub.zv", "b = 2\n"}}};

// The slices cut the temporary root off a path: '/mod.zv' is 7 characters, '/__init__.zv' 12 and
// '/pkg' 4. A failed dotted import names what was left to find after the last part that loaded:
// pkg.nope.deeper gives "nope.deeper", mod.sub gives "sub". In relative_beyond_top, p.m lies in
// package p, so one dot means p and the second has no package left to name. The two dunder_import
// cases differ only in the from-list: without it the head 'a' comes back, with it the tail
// 'a.b.c'.
INSTANTIATE_TEST_SUITE_P(
    Import, ImportForms,
    ::testing::Values(
        ImportCase{"plain", {{{"mod.zv", "x = 41 + 1\n"}}}, "import mod", "mod.x", "42"},
        ImportCase{"file_attribute", {{{"mod.zv", "x = 1\n"}}}, "import mod", "mod.__file__[-7:]", "'/mod.zv'"},
        ImportCase{"as_name", {{{"mod.zv", "x = 1\n"}}}, "import mod as m", "m.__name__", "'mod'"},
        ImportCase{"dotted_binds_package", kPkg, "import pkg.sub", "(pkg.a, pkg.sub.b)", "(1, 2)"},
        ImportCase{"from_package_import_module", kPkg, "from pkg import sub", "sub.b", "2"},
        ImportCase{"from_module_import_name", kPkg, "from pkg.sub import b", "b", "2"},
        ImportCase{"package_path", kPkg, "import pkg", "pkg.__path__[0][-4:]", "'/pkg'"},
        ImportCase{"package_file_is_its_init", kPkg, "import pkg", "pkg.__file__[-12:]", "'/__init__.zv'"},
        ImportCase{"relative_level_one",
                   {{{"pkg/__init__.zv", ""}, {"pkg/sub.zv", "b = 2\n"},
                     {"pkg/rel.zv", "from . import sub\nfrom .sub import b\n"}}},
                   "import pkg.rel", "(pkg.rel.b, pkg.rel.sub.b, pkg.rel.__package__)", "(2, 2, 'pkg')"},
        ImportCase{"relative_level_two",
                   {{{"p/__init__.zv", ""}, {"p/q/__init__.zv", ""}, {"p/top.zv", "v = 't'\n"},
                     {"p/q/m.zv", "from ..top import v\n"}}},
                   "import p.q.m", "p.q.m.v", "'t'"},
        ImportCase{"relative_from_package_itself", {{{"p/__init__.zv", "from . import x\n"}, {"p/x.zv", "v = 5\n"}}},
                   "import p", "p.x.v", "5"},
        ImportCase{"relative_beyond_top", {{{"p/__init__.zv", ""}, {"p/m.zv", "from .. import x\n"}}},
                   "import p.m", nullptr, "ValueError: Attempted relative import beyond toplevel package"},
        ImportCase{"relative_in_non_package", {}, "from . import x", nullptr,
                   "ValueError: Attempted relative import in non-package"},
        ImportCase{"missing", {}, "import nothere", nullptr, "ImportError: No module named nothere"},
        ImportCase{"missing_middle", {{{"pkg/__init__.zv", ""}}}, "import pkg.nope.deeper", nullptr,
                   "ImportError: No module named nope.deeper"},
        ImportCase{"plain_module_has_no_submodules", {{{"mod.zv", ""}}}, "import mod.sub", nullptr,
                   "ImportError: No module named sub"},
        ImportCase{"missing_name", {{{"mod.zv", ""}}}, "from mod import zz", nullptr,
                   "ImportError: cannot import name zz"},
        ImportCase{"star_imports_all_submodules",
                   {{{"pkg/__init__.zv", "__all__ = ['s1', 's2']\n"}, {"pkg/s1.zv", "v = 1\n"}, {"pkg/s2.zv", "v = 2\n"}}},
                   "from pkg import *", "(s1.v, s2.v)", "(1, 2)"},
        ImportCase{"star_without_all", {{{"mod.zv", "a = 1\n_b = 2\n"}}}, "from mod import *",
                   "('a' in globals(), '_b' in globals())", "(True, False)"},
        ImportCase{"body_error_passes_on", {{{"bad.zv", "x = 1\nraise KeyError('boom')\n"}}}, "import bad", nullptr,
                   "KeyError: boom"},
        ImportCase{"dunder_import_answers_head",
                   {{{"a/__init__.zv", ""}, {"a/b/__init__.zv", ""}, {"a/b/c.zv", "v = 3\n"}}},
                   "m = __import__('a.b.c')", "m.__name__", "'a'"},
        ImportCase{"dunder_import_fromlist_answers_tail",
                   {{{"a/__init__.zv", ""}, {"a/b/__init__.zv", ""}, {"a/b/c.zv", "v = 3\n"}}},
                   "m = __import__('a.b.c', None, None, ['v'])", "m.__name__", "'a.b.c'"},
        ImportCase{"fromlist_imports_unbound_submodule", kPkg, "m = __import__('pkg', None, None, ['sub'])",
                   "m.sub.b", "2"},
        ImportCase{"fromlist_missing_submodule_is_silent", kPkg, "m = __import__('pkg', None, None, ['zz'])",
                   "m.__name__", "'pkg'"},
        ImportCase{"fromlist_item_not_str", kPkg, "__import__('pkg', None, None, [5])", nullptr,
                   "TypeError: Item in ``from list'' not a string"},
        ImportCase{"empty_name", {}, "__import__('')", nullptr, "ValueError: Empty module name"},
        ImportCase{"empty_component", {{{"a/__init__.zv", ""}}}, "__import__('a..b')", nullptr, "ValueError: Empty module name"},
        ImportCase{"by_filename", {}, "__import__('a/b')", nullptr,
                   "ImportError: Import by filename is not supported."},
        ImportCase{"package_str_not_str", {}, "__package__ = 5\nfrom . import x", nullptr,
                   "ValueError: __package__ set to non-string"},
        ImportCase{"parent_not_loaded", {}, "__package__ = 'gone'\nfrom . import x", nullptr,
                   "SystemError: Parent module 'gone' not loaded, cannot perform relative import"},
        ImportCase{"directory_without_init_beside_file", {{{"d/", ""}, {"d.zv", "v = 7\n"}}}, "import d", "d.v", "7"},
        ImportCase{"builtin_module", {}, "import gc", "gc.isenabled()", "True"},
        ImportCase{"builtins_found_again", {}, "import builtins", "builtins.abs(-3)", "3"}));

// The second import binds another name, so that both results can be compared by identity with "is"
// and not merely by equal contents.
TEST(Import, SecondImportAnswersTheSameModule) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    tree.file("once.zv", "count = [0]\ncount[0] += 1\n");
    EXPECT_EQ(zvtest::run_and_eval("import once\nimport once as again", "(once is again, once.count)"),
              "(True, [1])");
}

// A module whose body raised must not stay in sys.modules, where the next import would take the
// half-filled module for a loaded one.
TEST(Import, FailedBodyLeavesNoEntry) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    tree.file("bad.zv", "raise ValueError('no')\n");
    EXPECT_EQ(zvtest::run_main("import bad"), "ValueError: no");
    EXPECT_EQ(zvtest::module_entry("bad"), "<absent>");
}

// The package body asks for q from inside p. There is no p/q.zv, so the lookup ends at the
// top-level q, and the miss is kept in sys.modules as None under "p.q". That entry is a value and
// not a gap, which is why module_entry answers "None" here and not "<absent>".
TEST(Import, TopLevelNameFoundFromPackageIsRecordedAsMiss) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    tree.file("q.zv", "v = 'top'\n");
    tree.file("p/__init__.zv", "q = __import__('q', globals(), None, None, 1)\n");
    EXPECT_EQ(zvtest::run_and_eval("import p", "p.q.v"), "'top'");
    EXPECT_EQ(zvtest::module_entry("p.q"), "None");
    EXPECT_NE(zvtest::module_entry("q"), "<absent>");
}

// A malformed hook attribute is an ImportError of the search; the import statement turns
// every ImportError of the search into "No module named".
std::string find_outcome(const char* name) {
    char buf[1025];
    FILE* fp = nullptr;
    ZvObject* loader = nullptr;
    // With a null path the search goes by sys.path, which the tests below replace before they call
    // this.
    const ZvImportFileDesc* fd = _ZvImport_FindModule(name, nullptr, buf, sizeof buf, &fp, &loader);
    // The search can hand back an open file and a reference to a loader, and both belong to the
    // caller. Either may be null, so each is released only when it is there.
    if (fp) std::fclose(fp);
    Zv_XDECREF(loader);
    // buf is read only after a success, when it holds what was found. For the built-in gc that is
    // the bare name, which gives "kind 6 gc".
    if (fd) return "kind " + std::to_string(fd->kind) + " " + buf;
    return zvtest::take_error();
}

TEST(Import, SysPathMustBeAList) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    ZvObject* sys_dict = ZvThreadState_Get()->interpreter->sys_dict;
    // "(s)" builds a tuple of one string: the entry itself would be good, and only the type of the
    // container is wrong. The dict takes its own reference, so ours is dropped right after.
    ZvObject* t = Zv_BuildValue("(s)", tree.root().c_str());
    ZvDict_SetItemString(sys_dict, "path", t);
    Zv_DECREF(t);
    // The same broken path is looked at twice: the search itself tells the real reason, while the
    // statement reports a plain missing module.
    EXPECT_EQ(find_outcome("anything"), "ImportError: sys.path must be a list of directory names");
    EXPECT_EQ(zvtest::run_main("import anything"), "ImportError: No module named anything");
    ZvObject* empty = ZvList_New(0);
    ZvDict_SetItemString(sys_dict, "path", empty);
    Zv_DECREF(empty);
    EXPECT_EQ(find_outcome("anything"), "ImportError: No module named anything");
    // A built-in module needs no search path, so gc is found even while sys.path is empty.
    EXPECT_EQ(find_outcome("gc"), "kind 6 gc");
}

TEST(Import, OddPathEntriesAreSkipped) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    tree.file("found.zv", "v = 1\n");
    ZvObject* sys_dict = ZvThreadState_Get()->interpreter->sys_dict;
    // The NUL is added as a counted string of one character, because a C literal would end at it.
    // For the same reason the entry is passed below with "y#", which takes a pointer and a length.
    std::string with_nul = tree.root() + std::string(1, '\0') + "x";
    std::string too_long(1010, 'a');
    // The arguments are variadic, so the length is cast to the exact type that the format reads.
    // The entries are an int, bytes with a NUL inside, a name of 1010 characters, a missing
    // directory and at last the real root. Since the root stands last, the import succeeds only if
    // none of the four before it ends the search.
    ZvObject* path = Zv_BuildValue("[iy#sss]", 5, with_nul.data(), static_cast<Zv_ssize_t>(with_nul.size()),
                                   too_long.c_str(), "/no/such/dir", tree.root().c_str());
    ASSERT_NE(path, nullptr);
    ZvDict_SetItemString(sys_dict, "path", path);
    Zv_DECREF(path);
    EXPECT_EQ(zvtest::run_and_eval("import found", "found.v"), "1");
    // A missing directory gets a null importer, an existing one None.
    ZvObject* cache = ZvSys_GetObject("path_importer_cache");
    // ZvDict_GetItemString lends its result, so neither cache entry is released here.
    ZvObject* missing = ZvDict_GetItemString(cache, "/no/such/dir");
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(Zv_TYPE(missing)->tp_name, "imp.NullImporter");
    EXPECT_EQ(ZvDict_GetItemString(cache, tree.root().c_str()), Zv_None);
}

TEST(Import, PathHooksAreAskedOncePerEntry) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    // The module is its own finder and loader.
    tree.file("hooks.zv",
              "import hooks as me\n"
              "calls = []\n"
              "def load_module(name):\n"
              "    return 'loaded ' + name\n"
              "def find_module(name, path=None):\n"
              "    return me if name == 'virtual' else None\n"
              "def hook(entry):\n"
              "    calls.append(entry)\n"
              "    if entry == 'virt':\n"
              "        return me\n"
              "    raise ImportError('not mine')\n");
    // The hook accepts only the entry 'virt' and turns down every other one with ImportError,
    // which sends the search on to the usual file lookup. Its finder in turn knows only the name
    // 'virtual'. The module can import itself because it is already in sys.modules while its body
    // runs.
    ZvObject* sys_dict = ZvThreadState_Get()->interpreter->sys_dict;
    zv::Ref globals;
    ASSERT_EQ(zvtest::run_main("import hooks\n", &globals), "ok");
    ZvObject* hooks_mod = ZvDict_GetItemString(globals.get(), "hooks");
    ZvObject* hook = ZvObject_GetAttrString(hooks_mod, "hook");
    ASSERT_NE(hook, nullptr);
    // The list takes its own reference to the hook, so the one from ZvObject_GetAttrString is
    // dropped afterwards.
    ZvList_Append(ZvSys_GetObject("path_hooks"), hook);
    Zv_DECREF(hook);
    ZvObject* path = Zv_BuildValue("[ss]", "virt", tree.root().c_str());
    // Importing hooks has already put the tree's root into the cache. Without this clearing the
    // new hook would never be asked about the root, and calls would hold 'virt' alone.
    ZvDict_Clear(ZvSys_GetObject("path_importer_cache"));
    ZvDict_SetItemString(sys_dict, "path", path);
    Zv_DECREF(path);
    // The loader returns a string and not a module, and the statement binds what it gets as it is.
    EXPECT_EQ(zvtest::run_and_eval("import virtual", "virtual"), "'loaded virtual'");
    EXPECT_EQ(zvtest::run_main("import nothere"), "ImportError: No module named nothere");
    // The second failing import is the point of the test: it walks the same two entries again and
    // must take both answers from the cache.
    EXPECT_EQ(zvtest::run_main("import nothere"), "ImportError: No module named nothere");
    ZvObject* calls = ZvObject_GetAttrString(hooks_mod, "calls");
    ZvObject* r = ZvObject_Repr(calls);
    // 'virt' is asked about during "import virtual", which its finder answers, so the root is
    // first reached by "import nothere". The repeated import adds nothing, and three searches
    // leave two calls.
    EXPECT_EQ(zvtest::text_of(r), "['virt', '" + tree.root() + "']");
    Zv_XDECREF(r);
    Zv_XDECREF(calls);
    ZvObject* hooks = ZvSys_GetObject("path_hooks");
    // Assigning null to the whole slice empties the list in place. A hook left behind would be
    // asked about the path entries of later tests.
    ZvList_SetSlice(hooks, 0, ZvList_Size(hooks), nullptr);
}

TEST(Import, MetaPathFinderComesFirst) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    tree.file("gc.zv", "v = 'shadow'\n");
    tree.file("metaf.zv",
              "import metaf as me\n"
              "def find_module(name, path=None):\n"
              "    return me if name == 'meta' else None\n"
              "def load_module(name):\n"
              "    return 'meta loaded'\n");
    zv::Ref globals;
    ASSERT_EQ(zvtest::run_main("import metaf\n", &globals), "ok");
    ZvObject* meta = ZvSys_GetObject("meta_path");
    // The reference from globals is a borrowed one. The list takes its own, so the finder stays
    // alive for as long as it is in meta_path.
    ZvList_Append(meta, ZvDict_GetItemString(globals.get(), "metaf"));
    EXPECT_EQ(zvtest::run_and_eval("import meta", "meta"), "'meta loaded'");
    // The built-in table comes before the search path.
    EXPECT_EQ(zvtest::run_and_eval("import gc", "hasattr(gc, 'v')"), "False");
    ZvList_SetSlice(meta, 0, ZvList_Size(meta), nullptr);
    // meta is borrowed from the sys dict. Putting the tuple in its place drops the dict's
    // reference, which could free the list before it is put back, so the test holds one of its own
    // until then.
    Zv_INCREF(meta);
    ZvObject* t = ZvTuple_New(0);
    ZvDict_SetItemString(ZvThreadState_Get()->interpreter->sys_dict, "meta_path", t);
    Zv_DECREF(t);
    // An empty tuple holds nothing that could fail, so the error comes from the type check alone.
    EXPECT_EQ(find_outcome("x"), "ImportError: sys.meta_path must be a list of import hooks");
    ZvDict_SetItemString(ZvThreadState_Get()->interpreter->sys_dict, "meta_path", meta);
    Zv_DECREF(meta);
}

TEST(Import, VerboseTraceNamesEachCandidate) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    tree.file("pkg/__init__.zv", "");
    tree.file("pkg/m.zv", "");
    // The flag is global to the process. It is set back right after the capture, before the
    // comparison, so that later tests do not print a trace.
    int saved = Zv_VerboseFlag;
    Zv_VerboseFlag = 2;
    std::string out;
    {
        // The text has to be taken while cap still exists, so out is declared outside this block.
        zvtest::StderrCapture cap;
        EXPECT_EQ(zvtest::run_main("import pkg.m"), "ok");
        out = cap.text();
    }
    Zv_VerboseFlag = saved;
    const std::string& r = tree.root();
    // The package directory is reported first, then __init__ is looked for inside it with the same
    // suffixes as any other module. The suffixes are tried in the order of _ZvImport_Filetab and
    // the search stops at .zv, so no line mentions trying .zvc. The compiled file is written only
    // after the source has been chosen, which puts "# wrote" behind "import ... # from".
    EXPECT_EQ(out, "import pkg # directory " + r + "/pkg\n" +
                       "# trying " + r + "/pkg/__init__.so\n" +
                       "# trying " + r + "/pkg/__init__module.so\n" +
                       "# trying " + r + "/pkg/__init__.zv\n" +
                       "import pkg # from " + r + "/pkg/__init__.zv\n" +
                       "# wrote " + r + "/pkg/__init__.zvc\n" +
                       "# trying " + r + "/pkg/m.so\n" +
                       "# trying " + r + "/pkg/mmodule.so\n" +
                       "# trying " + r + "/pkg/m.zv\n" +
                       "import pkg.m # from " + r + "/pkg/m.zv\n" +
                       "# wrote " + r + "/pkg/m.zvc\n");
}

TEST(Reload, RunsTheNewSourceInTheSameModule) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    // The body tells a first run from a later one: in a fresh module n is unknown and becomes 1,
    // while a run over the old globals adds to it.
    tree.file("r.zv", "try:\n    n += 1\nexcept NameError:\n    n = 1\n");
    zv::Ref globals;
    ASSERT_EQ(zvtest::run_main("import r", &globals), "ok");
    ZvObject* m = ZvDict_GetItemString(globals.get(), "r");
    // The reload returns a new reference, which the Ref takes over. m is only borrowed from
    // globals, so globals has to outlive its uses below.
    zv::Ref again = zv::Ref::steal(ZvImport_ReloadModule(m));
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), m);
    // A value of 2 means that the reload ran the body in the old globals: a new dict would give 1.
    // The "import r" in this line only looks the module up, or n would be 3.
    EXPECT_EQ(zvtest::run_and_eval("import r", "r.n"), "2");

    tree.file("r.zv", "raise ValueError('broken')\n");
    // A new time stamp, so the compiled file of the first version is not taken.
    auto source = std::filesystem::path(tree.root()) / "r.zv";
    std::filesystem::last_write_time(source, std::filesystem::last_write_time(source) + std::chrono::seconds(10));
    EXPECT_EQ(zvtest::outcome(ZvImport_ReloadModule(m)), "!ValueError");
    // Unlike a failed first import, a failed reload keeps the old module in the table.
    EXPECT_EQ(ZvDict_GetItemString(ZvImport_GetModuleDict(), "r"), m);
    // Both reloads, the good one and the failed one, must have taken their mark out again.
    EXPECT_EQ(ZvDict_Size(ZvThreadState_Get()->interpreter->reloading), 0);
}

TEST(Reload, RefusesWhatItCannotReload) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    EXPECT_EQ(zvtest::outcome(ZvImport_ReloadModule(Zv_None)), "!TypeError: reload() argument must be module");
    // ZvModule_New makes a module without entering it in sys.modules, which is just the state that
    // the reload has to refuse.
    ZvObject* loose = ZvModule_New("loose");
    std::string msg;
    {
        ZvObject* r = ZvImport_ReloadModule(loose);
        EXPECT_EQ(r, nullptr);
        msg = zvtest::take_error();
    }
    EXPECT_EQ(msg, "ImportError: reload(): module loose not in sys.modules");
    Zv_DECREF(loose);
}

TEST(ImportLock, IsReentrantForItsOwner) {
    // Nothing has been acquired in this test yet. The check rules out only the answer 1, a
    // successful release, and leaves open which other value comes back.
    EXPECT_EQ(_ZvImport_ReleaseLock() == 1, false);
    _ZvImport_AcquireLock();
    _ZvImport_AcquireLock();
    // Two acquisitions need two releases: the depth goes from 2 to 1 to 0, each step answering 1,
    // and the third call finds nothing held and answers -1.
    EXPECT_EQ(_ZvImport_ReleaseLock(), 1);
    EXPECT_EQ(_ZvImport_ReleaseLock(), 1);
    EXPECT_EQ(_ZvImport_ReleaseLock(), -1);
}

TEST(ImportNoBlock, AnswersFromTheModuleTable) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    tree.file("nb.zv", "v = 1\n");
    zv::Ref m = zv::Ref::steal(ZvImport_ImportModuleNoBlock("nb"));
    ASSERT_TRUE(m);
    zv::Ref again = zv::Ref::steal(ZvImport_ImportModuleNoBlock("nb"));
    // The pointers are compared, so an equal but freshly loaded module would not pass.
    EXPECT_EQ(m.get(), again.get());
    // nb is a plain module and has no submodules, so the error names only the part after the dot.
    EXPECT_EQ(zvtest::outcome(ZvImport_ImportModule("nb.not")), "!ImportError: No module named not");
}

TEST(Inittab, ListsTheBuiltinModules) {
    int with_init = 0, without = 0;
    // A row with a null name ends the table. A null init does not: those rows are counted apart,
    // as modules that have a name but no init function.
    for (ZvInittabEntry* p = ZvImport_Inittab; p->name; p++) (p->init ? with_init : without)++;
    EXPECT_EQ(with_init, 19);
    EXPECT_EQ(without, 3);
    // The added table ends with a null row as well. The counts above are taken first, because the
    // new row would raise with_init to 20.
    ZvInittabEntry extra[] = {{"zz_extra", ZvInit_gc}, {nullptr, nullptr}};
    ASSERT_EQ(ZvImport_ExtendInittab(extra), 0);
    // The global pointer is read again after the call, since a table that grows may have moved.
    // The loop looks one row ahead and stops on the last row that has a name.
    ZvInittabEntry* last = ZvImport_Inittab;
    while (last[1].name) last++;
    EXPECT_STREQ(last->name, "zz_extra");
    // The first row is where it was, so the new row went behind the built-in ones and did not
    // displace them.
    EXPECT_STREQ(ZvImport_Inittab[0].name, "_thread");
}

TEST(Filetab, OrdersSharedLibrariesFirst) {
    std::string rows;
    // A null suffix ends the table. The order of its rows is the order in which the search tries
    // the suffixes, as the verbose trace above shows, so a shared library wins over a source file
    // of the same name.
    for (ZvImportFileDesc* p = _ZvImport_Filetab; p->suffix; p++)
        rows += std::string(p->suffix) + " " + p->mode + " " + std::to_string(p->kind) + ";";
    EXPECT_EQ(rows, ".so rb 3;module.so rb 3;.zv U 1;.zvc rb 2;");
}

// Cleanup runs on a module table of its own, so the test runtime keeps its modules.
TEST(Cleanup, ClearsModulesInItsFixedOrder) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvInterpreterState* interp = ZvThreadState_Get()->interpreter;
    // The real tables are set aside and put back at the end. The checks in between are EXPECTs,
    // because an ASSERT would return early and leave the interpreter without its modules.
    ZvObject* saved_modules = interp->modules;
    ZvObject* saved_reloading = interp->reloading;
    interp->modules = ZvDict_New();
    interp->reloading = ZvDict_New();
    ZvObject* kept = ZvModule_New("kept");   // referenced from here too
    ZvDict_SetItemString(interp->modules, "kept", kept);
    ZvObject* lone = ZvModule_New("lone");
    ZvDict_SetItemString(interp->modules, "lone", lone);
    // After this the table holds the only reference to lone, while kept and __main__ are held by
    // the test as well. That difference decides in which pass a module is cleared.
    Zv_DECREF(lone);
    ZvObject* mainm = ZvModule_New("__main__");
    ZvDict_SetItemString(ZvModule_GetDict(mainm), "_x", Zv_True);
    ZvDict_SetItemString(interp->modules, "__main__", mainm);
    // A None entry, as a missed relative import leaves it, is no module and must be passed over
    // without a line in the trace.
    ZvDict_SetItemString(interp->modules, "missing", Zv_None);
    int saved = Zv_VerboseFlag;
    Zv_VerboseFlag = 1;
    std::string out;
    {
        zvtest::StderrCapture cap;
        ZvImport_Cleanup();
        out = cap.text();
    }
    Zv_VerboseFlag = saved;
    // __main__ goes first by its name, then in pass 1 the modules that only the table refers to,
    // and in pass 2 those still held elsewhere.
    EXPECT_EQ(out, "# cleanup __main__\n# cleanup[1] lone\n# cleanup[2] kept\n");
    // mainm was kept alive by the test's own reference, so its dict can still be read. Clearing
    // sets a name to None and does not delete it.
    EXPECT_EQ(ZvDict_GetItemString(ZvModule_GetDict(mainm), "_x"), Zv_None);
    // The cleanup leaves both fields null, so the saved tables can go back in without anything
    // being released first.
    EXPECT_EQ(interp->modules, nullptr);
    EXPECT_EQ(interp->reloading, nullptr);
    Zv_DECREF(mainm);
    Zv_DECREF(kept);
    interp->modules = saved_modules;
    interp->reloading = saved_reloading;
}

}  // namespace
