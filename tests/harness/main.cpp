// main() of every test program: the sandbox first, then GoogleTest.
#include "harness/sandbox.h"

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv)
{
    bool death_test_child = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0)
            death_test_child = true;
    // A re-executed death-test child already runs in its parent's namespace; entering a new one
    // would hide the parent's /dev/log capture from it.
    if (death_test_child)
        vt::harness::adopt_inherited_sandbox();
    else
        vt::harness::enter_sandbox();

    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
