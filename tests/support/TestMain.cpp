// The main of every test program: a helper role when one was asked for, else the tests.
// Either way the process sends credentials through the test run's credential service.
#include <gtest/gtest.h>

#include "Munged.h"
#include "TestRole.h"
#include "wire/RequestCredential.h"

int main(int argc, char** argv) {
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    brevtest::runRoleIfAsked(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
