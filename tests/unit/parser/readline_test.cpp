// Interactive line input: the plain reader's growth and end of input, re-entry, and the
// rule that redirected input never reaches the line editor.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/runtime.hpp"
#include "zv_parser.h"

namespace {

std::string read_all_lines(const std::string& input, int count) {
    // fmemopen asks for a non-const pointer, but a stream opened with "r" does not write to it.
    FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    FILE* out = std::tmpfile();
    std::string result;
    for (int i = 0; i < count; ++i) {
        char* line = ZvOS_StdioReadline(in, out, nullptr);
        if (!line) return result + "<NULL>";
        // The brackets make an empty line visible as [], which is how end of input shows, as
        // opposed to a null result.
        result += "[" + std::string(line) + "]";
        // Lines come from malloc, so they are released with std::free, not ZvObject_Free.
        std::free(line);
    }
    std::fclose(in);
    std::fclose(out);
    return result;
}

TEST(Readline, PlainReaderLines) {
    std::string longline(250, 'x');
    EXPECT_EQ(read_all_lines(longline + "\nab\n", 2), "[" + longline + "\n][ab\n]");
    // A last line without newline comes back without one; then end of input is "".
    EXPECT_EQ(read_all_lines("tail", 3), "[tail][][]");
    std::string huge(5000, 'y');
    EXPECT_EQ(read_all_lines(huge, 1), "[" + huge + "]");
}

TEST(Readline, PromptGoesToStderr) {
    zvtest::StderrCapture cap;
    EXPECT_EQ(read_all_lines("", 0), "");
    std::string in = "x\n";
    FILE* fp = fmemopen(const_cast<char*>(in.data()), in.size(), "r");
    FILE* out = std::tmpfile();
    // out is a separate stream, so a prompt written there would be absent from the captured
    // stderr.
    char* line = ZvOS_StdioReadline(fp, out, ">>> ");
    std::free(line);
    std::fclose(fp);
    std::fclose(out);
    EXPECT_EQ(cap.text(), ">>> ");
}

int editor_calls = 0;
// Stands in for a line editor and returns a malloc'd line, because the caller frees it. Eight
// bytes are exactly the word edited, the newline and the NUL.
char* fake_editor(FILE*, FILE*, const char*) {
    ++editor_calls;
    char* s = static_cast<char*>(std::malloc(8));
    std::snprintf(s, 8, "edited\n");
    return s;
}

TEST(Readline, RedirectedInputBypassesTheEditor) {
    ZvReadlineFn saved = ZvOS_ReadlineFunctionPointer;
    // The hook is a global, so it is saved and put back for the tests after this one.
    ZvOS_ReadlineFunctionPointer = fake_editor;
    editor_calls = 0;
    std::string in = "plain\n";
    FILE* fp = fmemopen(const_cast<char*>(in.data()), in.size(), "r");
    FILE* out = std::tmpfile();
    char* line = ZvOS_Readline(fp, out, nullptr);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "plain\n");
    EXPECT_EQ(editor_calls, 0);
    std::free(line);
    std::fclose(fp);
    std::fclose(out);
    ZvOS_ReadlineFunctionPointer = saved;
    EXPECT_EQ(_ZvOS_ReadlineTState, nullptr);
}

TEST(Readline, ReentryIsRefused) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_NE(_ZvThreadState_Current, nullptr);
    _ZvOS_ReadlineTState = _ZvThreadState_Current;   // as inside a read on this thread
    EXPECT_EQ(ZvOS_Readline(stdin, stdout, nullptr), nullptr);
    // Reset by hand, before the assertion that can leave the test, or later reads on this thread
    // would be refused too.
    _ZvOS_ReadlineTState = nullptr;
    ASSERT_TRUE(ZvErr_ExceptionMatches(ZvExc_RuntimeError));
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    EXPECT_EQ(zvtest::text_of(v), "can't re-enter readline");
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
}

}  // namespace
