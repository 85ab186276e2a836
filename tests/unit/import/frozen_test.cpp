// The frozen modules built into the executable: a plain module, a package and its
// submodule, found by their full names in the frozen table.
#include <gtest/gtest.h>

#include "import/import_support.hpp"

namespace {

TEST(Frozen, ModulesImportFromTheTable) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zvtest::ImportTree tree;
    int saved = Zv_VerboseFlag;
    Zv_VerboseFlag = 1;
    std::string out;
    {
        zvtest::StderrCapture cap;
        // Importing the dotted name loads its parent first, which is why one statement accounts
        // for both the package line and the sample line in the output below.
        EXPECT_EQ(zvtest::run_and_eval("import __hello__\nimport __phello__.sample",
                                       "(__hello__.initialized, __phello__.__path__, __phello__.__file__, "
                                       "__phello__.sample.initialized, __hello__.__file__)"),
                  "(True, ['__phello__'], '<frozen>', True, '<frozen>')");
        out = cap.text();
    }
    Zv_VerboseFlag = saved;
    EXPECT_EQ(out, "import __hello__ # frozen\nimport __phello__ # frozen package\n"
                   "import __phello__.sample # frozen\n");
    // The code object keeps the file name it was compiled with, flag.zv, while the module's
    // __file__ above is the marker '<frozen>'.
    EXPECT_EQ(zvtest::run_and_eval("import imp", "(imp.is_frozen('__hello__'), imp.is_frozen_package('__phello__'), "
                                                 "imp.get_frozen_object('__hello__').co_filename)"),
              "(True, True, 'flag.zv')");
}

TEST(Frozen, TableHoldsTheRealSize) {
    int size = 0;
    // The table ends at an entry with a null name. If __phello__ were not in it, size would stay 0
    // and the check below would fail.
    for (const ZvFrozenEntry* p = ZvImport_FrozenModules; p->name; p++)
        if (std::string(p->name) == "__phello__") size = p->size;
    // A package is marked by a negative size, so the length in bytes is the negated value.
    EXPECT_LT(size, 0);
    zv::Ref back = zv::Ref::steal(
        ZvMarshal_ReadObjectFromString(reinterpret_cast<const char*>(ZvImport_FrozenModules[0].code), -size));
    EXPECT_TRUE(back && ZvCode_Check(back.get()));
}

}  // namespace
