// The storage rule of array.array, which a script cannot see: the capacity after each
// append, the shrink that keeps the block and the one that reallocates. The module is
// the tree's own shared library, imported from a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "import/import_support.hpp"

namespace {

// The leading fields of an array object, in the module's order.
struct ArrayLayout {
    ZvVarSizeObject ob_base;
    char* items;
    Zv_ssize_t allocated;
};

struct ArrayUnderTest {
    zvtest::ImportTree tree;
    zv::Ref globals;

    ArrayUnderTest() {
        std::filesystem::copy_file(ZV_TEST_ARRAY_MODULE, std::filesystem::path(tree.root()) / "array.so");
    }
    // Runs src with the array module imported; the value of a afterwards.
    ZvObject* run(const std::string& src) {
        EXPECT_EQ(zvtest::run_main("import array\n" + src, &globals), "ok");
        return ZvDict_GetItemString(globals.get(), "a");
    }
};

const ArrayLayout* layout(ZvObject* a) { return reinterpret_cast<const ArrayLayout*>(a); }

TEST(ArrayStorage, AppendsReallocateOnTheGrowthSchedule) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ArrayUnderTest t;
    ZvObject* a = t.run("a = array.array('i')\n");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(layout(a)->allocated, 0);
    EXPECT_EQ(layout(a)->items, nullptr);
    std::vector<std::pair<Zv_ssize_t, Zv_ssize_t>> growth;  // (item number, new capacity)
    Zv_ssize_t cap = 0;
    for (int n = 1; n <= 80; n++) {
        zv::Ref r = zv::Ref::steal(ZvObject_CallMethod(a, "append", "(i)", n));
        ASSERT_TRUE(r);
        if (layout(a)->allocated != cap) {
            cap = layout(a)->allocated;
            growth.emplace_back(n, cap);
        }
    }
    std::vector<std::pair<Zv_ssize_t, Zv_ssize_t>> want = {
        {1, 4}, {5, 8}, {9, 16}, {17, 25}, {26, 34}, {35, 44}, {45, 54}, {55, 65}, {66, 77}, {78, 89}};
    EXPECT_EQ(growth, want);
}

TEST(ArrayStorage, ShrinkingByFewerThanSixteenKeepsTheBlock) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ArrayUnderTest t;
    ZvObject* a = t.run("a = array.array('h', list(range(66)))\na.append(0)\ndel a[-1]\n");
    ASSERT_NE(a, nullptr);
    // Made from a list of 66 items (capacity 66), then grown by one: 67 + 4 + 7.
    EXPECT_EQ(layout(a)->allocated, 78);
    a = t.run("a = array.array('h', list(range(66)))\na.append(0)\ndel a[-1]\ndel a[0:15]\n");
    EXPECT_EQ(Zv_SIZE(a), 51);
    EXPECT_EQ(layout(a)->allocated, 78);  // 66 < 51 + 16: the block stays
    a = t.run("a = array.array('h', list(range(66)))\ndel a[0:16]\n");
    EXPECT_EQ(Zv_SIZE(a), 50);
    EXPECT_EQ(layout(a)->allocated, 60);  // 50 + 3 + 7
    a = t.run("a = array.array('h', range(5))\ndel a[:]\n");
    EXPECT_EQ(Zv_SIZE(a), 0);
    EXPECT_EQ(layout(a)->allocated, 8);  // fewer than 16 items gone: the block stays
    a = t.run("a = array.array('h', list(range(16)))\ndel a[:]\n");
    EXPECT_EQ(layout(a)->allocated, 0);
    EXPECT_EQ(layout(a)->items, nullptr);
}

}  // namespace
