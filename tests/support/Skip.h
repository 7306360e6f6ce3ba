#pragma once
// A test that needs something the machine may not give (root, a job user, network
// namespaces, a tool) skips without it; in a CI run (the environment variable CI set and not
// empty) the same case fails, so that a green CI run means the test really ran.
#include <gtest/gtest.h>

namespace brevtest {
bool inCi();
}  // namespace brevtest

#define BREV_SKIP_UNLESS_CI(reason)                                                  \
    do {                                                                             \
        if (::brevtest::inCi()) GTEST_FAIL() << "cannot run in CI: " << (reason);    \
        GTEST_SKIP() << (reason);                                                    \
    } while (0)
