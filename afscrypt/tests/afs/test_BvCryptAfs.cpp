// Against the real AFS client library on a machine without the AFS client in the kernel.
#include <gtest/gtest.h>

#include <cstring>

#include "afscrypt/BvCrypt.h"

TEST(BvCryptWithAfsLibrary, GetWithoutAnAfsClientGivesZero) {
    ktc_principal srv;
    memset(&srv, 0, sizeof srv);
    strcpy(srv.name, "afs");
    strcpy(srv.cell, "cell.example");
    ktc_token t;
    memset(&t, 0, sizeof t);
    EXPECT_EQ(afs_GetToken(&srv, &t, nullptr), 0);
}
