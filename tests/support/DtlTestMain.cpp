// The tests' main: each executable enters its own world before any test
// runs, so a run by hand beside the user's own server leaves it alone.
#include "DtlTestWorld.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    DtlTestEnterOwnWorld(argv[0]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
