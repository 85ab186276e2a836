// Compiled module files written and taken on import, and the imp module's view of the
// machinery.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "import/import_support.hpp"

namespace {

using zvtest::ImportTree;

// A file that cannot be opened reads as an empty string, so a missing compiled file shows up as a
// failed size or prefix check, not as an exception.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CompiledFiles, AreWrittenThenTakenWhileCurrent) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    tree.file("cm.zv", "v = 'from source'\n");
    // The first import has only the source to go on and leaves cm.zvc beside it. This is an ASSERT
    // because everything below reads or reuses that file.
    ASSERT_EQ(zvtest::run_and_eval("import cm", "cm.v"), "'from source'");
    std::string zvc = read_file(tree.root() + "/cm.zvc");
    ASSERT_GT(zvc.size(), 8u);
    // The header is eight bytes, four of magic and four of stamp. The magic is the same value that
    // imp.get_magic() is expected to return further down, written there as b'O\x0c\r\n'.
    EXPECT_EQ(zvc.substr(0, 4), std::string("\x4F\x0C\x0D\x0A", 4));
    EXPECT_NE(zvc.substr(4, 4), std::string(4, '\0'));   // the stamp is patched in at the end

    // With the entry gone from the module dictionary, the next import has to go back to the files
    // instead of returning the module already loaded.
    ZvDict_DelItemString(ZvImport_GetModuleDict(), "cm");
    int saved = Zv_VerboseFlag;
    Zv_VerboseFlag = 1;
    std::string out;
    {
        zvtest::StderrCapture cap;
        // The slice takes six characters, exactly "/cm.zv", and the inner quotes come from repr.
        // The module names its source even though its code was taken from cm.zvc.
        EXPECT_EQ(zvtest::run_and_eval("import cm", "cm.__file__[-6:]"), "'/cm.zv'");
        out = cap.text();
    }
    Zv_VerboseFlag = saved;
    const std::string& r = tree.root();
    // The whole output is compared, so an extra message, such as one about writing the file again,
    // would fail the test too.
    EXPECT_EQ(out, "# " + r + "/cm.zvc matches " + r + "/cm.zv\nimport cm # precompiled from " + r + "/cm.zvc\n");

    // A compiled file with a wrong magic number is ignored and replaced.
    std::ofstream(r + "/cm.zvc", std::ios::binary) << "XXXXXXXX";
    // The temporary stream above closes at the end of its own statement, so the eight bad bytes
    // are on disk before the import looks at them.
    ZvDict_DelItemString(ZvImport_GetModuleDict(), "cm");
    EXPECT_EQ(zvtest::run_and_eval("import cm", "cm.v"), "'from source'");
    EXPECT_EQ(read_file(r + "/cm.zvc").substr(0, 4), std::string("\x4F\x0C\x0D\x0A", 4));
}

TEST(CompiledFiles, DontWriteBytecodeLeavesNoFile) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    tree.file("nw.zv", "v = 1\n");
    ZvSys_SetObject("dont_write_bytecode", Zv_True);
    EXPECT_EQ(zvtest::run_main("import nw"), "ok");
    // ImportTree puts back the path and the modules but not this flag. Left set, it would keep
    // later tests from getting their compiled files. The check before it is an EXPECT, so a
    // failure there still reaches this reset.
    ZvSys_SetObject("dont_write_bytecode", Zv_False);
    EXPECT_FALSE(std::filesystem::exists(tree.root() + "/nw.zvc"));
}

TEST(CompiledFiles, CompiledFileAloneIsLoadedAndMovedTreeKeepsFileNames) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    tree.file("old/mv.zv", "def where():\n    return where.__code__.co_filename\n");
    ZvObject* path = Zv_BuildValue("[s]", (tree.root() + "/old").c_str());
    ZvSys_SetObject("path", path);
    Zv_DECREF(path);
    ASSERT_EQ(zvtest::run_main("import mv"), "ok");
    // Both the module entry and the path have to change: a remaining entry would satisfy the
    // second import without any search in new/.
    ZvDict_DelItemString(ZvImport_GetModuleDict(), "mv");
    // Renaming the directory moves mv.zv and mv.zvc together, so the compiled file arrives in new/
    // still carrying whatever was recorded under old/.
    std::filesystem::rename(tree.root() + "/old", tree.root() + "/new");
    path = Zv_BuildValue("[s]", (tree.root() + "/new").c_str());
    ZvSys_SetObject("path", path);
    Zv_DECREF(path);
    // where() reports the file name held in its own code object, not the module's __file__, so
    // this shows that the name inside the code follows the move.
    EXPECT_EQ(zvtest::run_and_eval("import mv", "mv.where()[-10:]"), "'/new/mv.zv'");
    // Without its source the compiled file is imported by itself.
    ZvDict_DelItemString(ZvImport_GetModuleDict(), "mv");
    std::filesystem::remove(tree.root() + "/new/mv.zv");
    EXPECT_EQ(zvtest::run_and_eval("import mv", "mv.__file__[-11:]"), "'/new/mv.zvc'");
}

// The expected text is the repr of the expression's value, so a string result carries its own
// quotes: the name of new_module('fresh') is expected as 'fresh' with them. If the expression
// raises, the error text is compared instead and appears in the failure message.
struct ImpCase {
    const char* expr;
    const char* expected;
};

class Imp : public ::testing::TestWithParam<ImpCase> {};

TEST_P(Imp, AnswersAsTheMachinerySees) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    // An empty __init__.zv is enough to make pkg a package, which the find_module('pkg') case
    // needs.
    tree.file("pkg/__init__.zv", "");
    EXPECT_EQ(zvtest::run_and_eval("import imp", GetParam().expr), GetParam().expected) << GetParam().expr;
}

// The [0::2] slice keeps items 0 and 2 of the find_module result and drops item 1, the path, which
// differs on each run because the tree has a random name. The last numbers in the two find_module
// results, 5 and 6, are the values expected for PKG_DIRECTORY and C_BUILTIN.
INSTANTIATE_TEST_SUITE_P(
    Import, Imp,
    ::testing::Values(
        ImpCase{"imp.get_magic()", "b'O\\x0c\\r\\n'"},
        ImpCase{"imp.get_suffixes()",
                "[('.so', 'rb', 3), ('module.so', 'rb', 3), ('.zv', 'U', 1), ('.zvc', 'rb', 2)]"},
        ImpCase{"(imp.is_builtin('sys'), imp.is_builtin('gc'), imp.is_builtin('nope'))", "(-1, 1, 0)"},
        ImpCase{"(imp.PKG_DIRECTORY, imp.C_BUILTIN, imp.IMP_HOOK)", "(5, 6, 9)"},
        ImpCase{"imp.find_module('pkg')[0::2]", "(None, ('', '', 5))"},
        ImpCase{"imp.find_module('gc')", "(None, 'gc', ('', '', 6))"},
        ImpCase{"imp.new_module('fresh').__name__", "'fresh'"},
        ImpCase{"imp.lock_held()", "False"},
        ImpCase{"imp.NullImporter('/no/such/path').find_module('x')", "None"},
        ImpCase{"imp.is_frozen('nothing')", "False"}));

// A plain TEST can share the name Imp with the fixture, because the parameterized cases are
// registered under the suite name Import/Imp.
TEST(Imp, RefusesWhatTheMachineryRefuses) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    EXPECT_EQ(zvtest::run_main("import imp\nimp.release_lock()"), "RuntimeError: not holding the import lock");
    EXPECT_EQ(zvtest::run_main("import imp\nimp.init_builtin('sys')"),
              "ImportError: Cannot re-init internal module sys");
    EXPECT_EQ(zvtest::run_main("import imp\nimp.NullImporter('')"), "ImportError: empty pathname");
    EXPECT_EQ(zvtest::run_main("import imp\nimp.NullImporter('" + tree.root() + "')"),
              "ImportError: existing directory");
    // The file argument is None here and in the next call, yet only the next one complains about
    // it: the open mode is checked before the file object.
    EXPECT_EQ(zvtest::run_main("import imp\nimp.load_module('x', None, 'x', ('', 'r+', 1))"),
              "ValueError: invalid file open mode r+");
    EXPECT_EQ(zvtest::run_main("import imp\nimp.load_module('x', None, 'x', ('', 'r', 1))"),
              "ValueError: file object required for import (type code 1)");
    EXPECT_EQ(zvtest::run_main("import imp\nimp.get_frozen_object('nothing')"),
              "ImportError: No such frozen object named nothing");
}

}  // namespace
