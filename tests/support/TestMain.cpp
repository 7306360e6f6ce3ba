// The main of every test program: a helper role when one was asked for, else the tests.
#include <gtest/gtest.h>

#include "TestRole.h"

int main(int argc, char** argv) {
    brevtest::runRoleIfAsked(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
