// Entry of the unit-test binary: starts the shared test runtime, then runs the tests.
#include <gtest/gtest.h>

#include "support/runtime.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zvtest::start_runtime();
    return RUN_ALL_TESTS();
}
