// Extension modules loaded from a shared library built in the tree: the search finds the
// ".so" row first, the module is initialised once and re-created from its record, a
// dotted name gets its package context, and the loader's failures give their messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "import/import_support.hpp"

namespace {

using zvtest::ImportTree;

// Copies the sample library into the tree under rel.
void place_library(const ImportTree& tree, const std::string& rel) {
    // Parent directories are created first, since copy_file does not make them. It also throws if
    // the target exists, so a test can place only one library under a given name in its tree.
    std::filesystem::path to = std::filesystem::path(tree.root()) / rel;
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(ZV_TEST_EXTSAMPLE, to);
}

// The decoy extsample.zv sets twice to None, so choosing it over the library would make the call
// to twice fail. The init_calls() value tells a module built again from its record, where it stays
// 1, from one whose init function ran a second time.
TEST(Extension, LoadsRunsAndIsRecreatedWithoutASecondInit) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    place_library(tree, "extsample.so");
    tree.file("extsample.zv", "twice = None\n");   // the shared library comes first
    int saved = Zv_VerboseFlag;
    Zv_VerboseFlag = 1;
    std::string out;
    {
        zvtest::StderrCapture cap;
        EXPECT_EQ(zvtest::run_and_eval("import extsample", "(extsample.twice(21), extsample.answer, "
                                                          "extsample.__file__[-13:], extsample.init_calls())"),
                  "(42, 42, '/extsample.so', 1)");
        // Only the module dictionary forgets the module here. The loader's own record remains, and
        // the second import is served from it.
        ZvDict_DelItemString(ZvImport_GetModuleDict(), "extsample");
        EXPECT_EQ(zvtest::run_and_eval("import extsample", "(extsample.twice('ab'), extsample.init_calls())"),
                  "('abab', 1)");
        out = cap.text();
    }
    Zv_VerboseFlag = saved;
    std::string lib = tree.root() + "/extsample.so";
    // One dlopen line for two imports is the point: the second import prints "previously loaded"
    // and never reaches the library loader.
    EXPECT_EQ(out, "dlopen(\"" + lib + "\", 2);\n" + "import extsample # dynamically loaded from " + lib + "\n" +
                       "import extsample # previously loaded (" + lib + ")\n");
}

TEST(Extension, DottedNameGetsItsPackageContext) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    tree.file("pkg/__init__.zv", "");
    place_library(tree, "pkg/extsample.so");
    // The module must carry the full dotted name, although the library file itself is called just
    // extsample.so.
    EXPECT_EQ(zvtest::run_and_eval("import pkg.extsample", "(pkg.extsample.__name__, pkg.extsample.twice(2))"),
              "('pkg.extsample', 4)");
}

TEST(Extension, HardLinkedLibraryIsNotOpenedAgain) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    place_library(tree, "a/extsample.so");
    std::filesystem::create_directories(std::filesystem::path(tree.root()) / "b");
    // b/extsample.so is the same file as a/extsample.so.
    ASSERT_EQ(link((tree.root() + "/a/extsample.so").c_str(), (tree.root() + "/b/extsample.so").c_str()), 0);
    ZvObject* path = Zv_BuildValue("[s]", (tree.root() + "/a").c_str());
    ZvDict_SetItemString(ZvThreadState_Get()->interpreter->sys_dict, "path", path);
    Zv_DECREF(path);
    // This import runs before the capture starts, so its own dlopen message cannot be mistaken for
    // one from the second import.
    ASSERT_EQ(zvtest::run_main("import extsample"), "ok");
    // Without this, the second import would return the module loaded from a/ and the search would
    // never reach b/.
    ZvDict_DelItemString(ZvImport_GetModuleDict(), "extsample");
    path = Zv_BuildValue("[s]", (tree.root() + "/b").c_str());
    ZvDict_SetItemString(ZvThreadState_Get()->interpreter->sys_dict, "path", path);
    Zv_DECREF(path);
    int saved = Zv_VerboseFlag;
    Zv_VerboseFlag = 1;
    std::string out;
    {
        zvtest::StderrCapture cap;
        // The last 15 characters are exactly "/b/extsample.so": the module reports the path it was
        // found under this time, even though no library was opened for it.
        EXPECT_EQ(zvtest::run_and_eval("import extsample", "extsample.__file__[-15:]"), "'/b/extsample.so'");
        out = cap.text();
    }
    Zv_VerboseFlag = saved;
    EXPECT_EQ(out.find("dlopen("), std::string::npos) << out;
}

TEST(Extension, DlopenFlagsComeFromTheInterpreter) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    place_library(tree, "extsample.so");
    ZvInterpreterState* interp = ZvThreadState_Get()->interpreter;
    // The interpreter outlives the test and ImportTree does not restore this field, so the old
    // flags are saved here and put back by hand.
    int saved_flags = interp->dlopen_flags;
    interp->dlopen_flags = 0x102;
    int saved = Zv_VerboseFlag;
    Zv_VerboseFlag = 1;
    std::string out;
    {
        zvtest::StderrCapture cap;
        EXPECT_EQ(zvtest::run_main("import extsample"), "ok");
        out = cap.text();
    }
    Zv_VerboseFlag = saved;
    interp->dlopen_flags = saved_flags;
    // The flags are printed in hexadecimal without a prefix: 0x102 appears as 102, where decimal
    // would give 258.
    EXPECT_NE(out.find("\", 102);\n"), std::string::npos) << out;
}

TEST(Extension, LoaderFailuresNameTheirCause) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ImportTree tree;
    // Both names are copies of the same sample library. The loader derives the init function's
    // name from the module name, so a copy called nothing.so is searched for ZvInit_nothing, which
    // the library does not define.
    place_library(tree, "nothing.so");
    place_library(tree, "extsample_bad.so");
    tree.file("junk.so", "not a library\n");
    EXPECT_EQ(zvtest::run_main("import nothing"),
              "ImportError: dynamic module does not define init function (ZvInit_nothing)");
    EXPECT_EQ(zvtest::run_main("import extsample_bad"),
              "SystemError: initialization of extsample_bad raised unreported exception");
    // A failed initialization must not leave a half-made module behind, or a later import would
    // find it and appear to succeed.
    EXPECT_EQ(zvtest::module_entry("extsample_bad"), "<absent>");
    std::string junk = zvtest::run_main("import junk");
    // The rest of this message is not fixed by the test, so only the exception type at position 0
    // and the mention of the file are checked.
    EXPECT_EQ(junk.rfind("ImportError: ", 0), 0u) << junk;
    EXPECT_NE(junk.find("junk.so"), std::string::npos) << junk;
}

}  // namespace
