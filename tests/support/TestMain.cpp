// The main of every test program: a helper role when one was asked for, else the tests.
// Either way the process sends credentials through the test run's credential service; the
// tests run in an IPC namespace of their own when they may make one (root).
#include <gtest/gtest.h>
#include <sched.h>

#include "Munged.h"
#include "TestRole.h"
#include "wire/RequestCredential.h"

int main(int argc, char** argv) {
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    brevtest::runRoleIfAsked(argc, argv);
    // The machine's System V objects (the configuration segment the masters' configurators
    // build) stay out of the tests, and the tests' out of the machine.
    unshare(CLONE_NEWIPC);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
