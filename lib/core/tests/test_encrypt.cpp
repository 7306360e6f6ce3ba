#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/EnCrypt.h"

namespace {

std::string toHex(const std::vector<unsigned>& words) {
    std::string out;
    char b[9];
    for (unsigned w : words) {
        std::snprintf(b, sizeof b, "%08x", w);
        out += b;
    }
    return out;
}

// The published HMAC-SHA-256 test vectors (a short key, a key shorter than the digest, a key
// longer than the block, which is digested first, and a long text under a long key), and a
// key of exactly one block with an empty text, which is used as it stands.
TEST(EnCrypt, KnownDigests) {
    struct Case {
        std::string key, text;
        const char* digest;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {std::string(64, 'k'), "", "83026a325aaee70e36cfe607536aa1054104ad1077c36134810d4ccded1ccd3b"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned> w = brev::enCryptData(c.text, c.key);
        ASSERT_EQ(w.size(), 8u);
        EXPECT_EQ(toHex(w), c.digest) << c.text;
        EXPECT_TRUE(brev::verifyData(c.text, c.key, w));
    }
}

TEST(EnCrypt, RefusesWhatDoesNotMatch) {
    std::vector<unsigned> w = brev::enCryptData("hold job 12", "secret");
    EXPECT_FALSE(brev::verifyData("hold job 13", "secret", w));
    EXPECT_FALSE(brev::verifyData("hold job 12", "secreT", w));
    std::vector<unsigned> shorter(w.begin(), w.end() - 1);
    EXPECT_FALSE(brev::verifyData("hold job 12", "secret", shorter));
    // No key, no digest: nothing verifies.
    EXPECT_TRUE(brev::enCryptData("hold job 12", "").empty());
    EXPECT_FALSE(brev::verifyData("hold job 12", "", {}));
}

}  // namespace
