// The code generator, assembler and peephole optimiser on small sources: disassembly of
// the code they produce, code-object facts (flags, line table, stack depth), compile
// errors, and runs of whole modules through the evaluation loop.
#include <gtest/gtest.h>

#include <string>

#include "compiler/ast_support.hpp"
#include "compiler/compile_support.hpp"
#include "support/runtime.hpp"
#include "zv_compile.h"

namespace {

using zvtest::disasm;

struct Dis {
    const char* src;
    const char* code;      // disassembly of the module, or of `unit` when given
    const char* unit = nullptr;
};

class Disassembly : public ::testing::TestWithParam<Dis> {};

TEST_P(Disassembly, Module) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Dis& d = GetParam();
    std::string error;
    zv::Ref code = zvtest::compile_src(d.src, &error);
    ASSERT_TRUE(code) << error << "\nsource: " << d.src;
    auto* co = reinterpret_cast<ZvCodeInstance*>(code.get());
    if (d.unit) co = zvtest::nested_code(co, d.unit);
    ASSERT_NE(co, nullptr) << d.unit;
    EXPECT_EQ(disasm(co), d.code) << "source: " << d.src;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Disassembly,
    ::testing::Values(
        Dis{"", "PUSH_CONST None; RETURN_TOP"},
        Dis{"x = 1\n", "PUSH_CONST 1; SET_NAME x; PUSH_CONST None; RETURN_TOP"},
        Dis{"a = b = c\n", "PUSH_NAME c; COPY_TOP; SET_NAME a; SET_NAME b; PUSH_CONST None; RETURN_TOP"},
        Dis{"x = 2 * 3\n", "PUSH_CONST 6; SET_NAME x; PUSH_CONST None; RETURN_TOP"}
    ));

}  // namespace
