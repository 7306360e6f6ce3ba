// The token cipher: DES and CBC against published vectors in both host word orders, the
// token rules (what changes, what never does, the refused lengths, the schedule cache) and
// the get and set calls against the stand-in token library.
#include <gtest/gtest.h>
#include <time.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "KtcStandIn.h"
#include "config/BvConfig.h"
#include "tests/support/FakePeer.h"
#include "afscrypt/BvCrypt.h"
#include "tests/support/LogCapture.h"

using namespace brev::afscrypt;

namespace {

std::vector<unsigned char> hex(const std::string& s) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((unsigned char)std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

std::string toHex(const unsigned char* p, int n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

struct WordOrder {
    explicit WordOrder(int swapped) { force_word_order(swapped); }
    ~WordOrder() { force_word_order(-1); }
};

// A token with recognisable bytes everywhere, the ticket buffer included.
ktc_token token(int start, int end, int ticketLen) {
    ktc_token t;
    memset(&t, 0, sizeof t);
    t.startTime = start;
    t.endTime = end;
    for (int i = 0; i < 8; i++) t.sessionKey.data[i] = (char)(0x11 * (i + 1));
    t.kvno = 7;
    t.ticketLen = ticketLen;
    for (int i = 0; i < MAXKTCTICKETLEN; i++) t.ticket[i] = (char)(i * 31 + 5);
    return t;
}

bool same(const ktc_token& a, const ktc_token& b) { return memcmp(&a, &b, sizeof a) == 0; }

ktc_principal server(const char* cell) {
    ktc_principal p;
    memset(&p, 0, sizeof p);
    strcpy(p.name, "afs");
    strcpy(p.cell, cell);
    return p;
}

// The values the token tests use, so that the expected bytes can be worked out here.
const unsigned char kK1[8] = {1, 2, 3, 4, 5, 6, 7, 8}, kK3[8] = {9, 10, 11, 12, 13, 14, 15, 16},
                    kChain[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};

class TokenCipher : public ::testing::Test {
protected:
    void SetUp() override { use_values(kK1, kK3, kChain, 0x7C); }
    void TearDown() override { reload_settings(); }
    // The schedule of a token's key, built here step by step.
    KeySchedule scheduleOf(int start, int end) {
        unsigned char k[8] = {(unsigned char)(start >> 24), (unsigned char)(start >> 16), (unsigned char)(start >> 8),
                              (unsigned char)start,         (unsigned char)(end >> 24),   (unsigned char)(end >> 16),
                              (unsigned char)(end >> 8),    (unsigned char)end};
        shortnkey(k);
        KeySchedule s;
        initktab(k, s);
        return s;
    }
};

}  // namespace

TEST(DesCipher, PublishedVectorsInEitherWordOrder) {
    for (int swapped : {0, 1}) {
        WordOrder order(swapped);
        EXPECT_EQ(is_swap(), swapped);
        KeySchedule s;
        std::vector<unsigned char> key = hex("133457799BBCDFF1"), block = hex("0123456789ABCDEF");
        initktab(key.data(), s);
        des_block_crypt(1, s, block.data());
        EXPECT_EQ(toHex(block.data(), 8), "85e813540f0ab405") << "word order " << swapped;
        des_block_crypt(0, s, block.data());
        EXPECT_EQ(toHex(block.data(), 8), "0123456789abcdef");

        std::vector<unsigned char> k2 = hex("0123456789abcdef"), iv = hex("1234567890abcdef");
        std::string text = "Now is the time for all ";
        std::vector<unsigned char> data(text.begin(), text.end());
        initktab(k2.data(), s);
        encstring(1, s, iv.data(), (int)data.size(), data.data());
        EXPECT_EQ(toHex(data.data(), (int)data.size()), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
        encstring(0, s, iv.data(), (int)data.size(), data.data());
        EXPECT_EQ(std::string(data.begin(), data.end()), text);
    }
    EXPECT_EQ(reverse_order(0x01020304u), 0x04030201u);
}

TEST_F(TokenCipher, LockThenUnlockRestoresEveryByteAndTwoLocksNeedTwoUnlocks) {
    for (int len : {0, 1, 5, 8, 13, 16, 11999, MAXKTCTICKETLEN}) {
        ktc_token plain = token(1700000000, 1700086400, len), t = plain;
        afs_LockToken(nullptr, &t);
        EXPECT_FALSE(same(t, plain)) << len;
        ktc_token once = t;
        afs_LockToken(nullptr, &t);
        EXPECT_FALSE(same(t, once)) << len;
        afs_UnLockToken(nullptr, &t);
        EXPECT_TRUE(same(t, once)) << len;
        afs_UnLockToken(nullptr, &t);
        EXPECT_TRUE(same(t, plain)) << len;
    }
}

TEST_F(TokenCipher, OnlyTheSessionKeyAndTheTicketLengthBytesChange) {
    for (int len : {0, 5, 8, 13, 24, 100, MAXKTCTICKETLEN}) {
        ktc_token plain = token(1700000000, 1700086400, len), t = plain;
        afs_LockToken(nullptr, &t);
        EXPECT_EQ(t.startTime, plain.startTime);
        EXPECT_EQ(t.endTime, plain.endTime);
        EXPECT_EQ(t.kvno, plain.kvno);
        EXPECT_EQ(t.ticketLen, plain.ticketLen);
        EXPECT_NE(memcmp(t.sessionKey.data, plain.sessionKey.data, 8), 0);
        EXPECT_EQ(memcmp(t.ticket + len, plain.ticket + len, MAXKTCTICKETLEN - len), 0) << len;
        // Every enciphered byte of a whole block takes part; ticket length 0 leaves the ticket.
        if (len == 0) {
            EXPECT_EQ(memcmp(t.ticket, plain.ticket, MAXKTCTICKETLEN), 0);
        }
    }
}

TEST_F(TokenCipher, ShortTicketsTakeTheirBytesFromTheEncipheredVectorOrLastBlock) {
    const int start = 1700000000, end = 1700003600;
    KeySchedule s = scheduleOf(start, end);
    unsigned char ofVector[8];
    memcpy(ofVector, kChain, 8);
    des_block_crypt(1, s, ofVector);

    ktc_token plain = token(start, end, 5), t = plain;
    afs_LockToken(nullptr, &t);
    for (int i = 0; i < 5; i++) EXPECT_EQ((unsigned char)(t.ticket[i] ^ plain.ticket[i]), ofVector[i]) << i;
    // The session key is its own CBC string from the same vector.
    unsigned char key[8];
    for (int i = 0; i < 8; i++) key[i] = (unsigned char)plain.sessionKey.data[i] ^ kChain[i];
    des_block_crypt(1, s, key);
    EXPECT_EQ(memcmp(key, t.sessionKey.data, 8), 0);

    plain = token(start, end, 13), t = plain;
    afs_LockToken(nullptr, &t);
    unsigned char first[8];
    for (int i = 0; i < 8; i++) first[i] = (unsigned char)plain.ticket[i] ^ kChain[i];
    des_block_crypt(1, s, first);
    EXPECT_EQ(memcmp(first, t.ticket, 8), 0);
    unsigned char pad[8];
    memcpy(pad, t.ticket, 8);
    des_block_crypt(1, s, pad);
    for (int i = 0; i < 5; i++) EXPECT_EQ((unsigned char)(t.ticket[8 + i] ^ plain.ticket[8 + i]), pad[i]) << i;
}

TEST_F(TokenCipher, EqualTimesBuildTheScheduleOnceOtherTimesRebuildIt) {
    ktc_token a = token(100, 200, 10), b = token(100, 200, 20), c = token(100, 201, 10);
    unsigned long before = schedules_built();
    afs_LockToken(nullptr, &a);
    afs_LockToken(nullptr, &b);
    afs_UnLockToken(nullptr, &a);
    EXPECT_EQ(schedules_built() - before, 1u);
    afs_LockToken(nullptr, &c);
    afs_UnLockToken(nullptr, &b);
    EXPECT_EQ(schedules_built() - before, 3u);
}

TEST_F(TokenCipher, TicketLengthsOutsideTheBufferAreRefusedUntouched) {
    brev::ktc::reset();
    ktc_principal srv = server("cell.example");
    for (int len : {-1, INT_MIN, MAXKTCTICKETLEN + 1, INT_MAX}) {
        ktc_token plain = token(1700000000, (int)time(nullptr) + 3600, len), t = plain;
        afs_LockToken(nullptr, &t);
        EXPECT_TRUE(same(t, plain)) << len;
        afs_UnLockToken(nullptr, &t);
        EXPECT_TRUE(same(t, plain)) << len;
        EXPECT_EQ(afs_SetToken(&srv, &t, nullptr), 2) << len;
        EXPECT_TRUE(same(t, plain)) << len;
        brev::ktc::place(srv, plain);
        EXPECT_EQ(afs_GetToken(&srv, &t, nullptr), 0) << len;
        EXPECT_TRUE(same(t, plain)) << len;
    }
    EXPECT_EQ(brev::ktc::setCalls(), 0);
}

TEST_F(TokenCipher, GetEnciphersWhatTheLibraryGaveAndLogsBothOutcomes) {
    brev::ktc::reset();
    brevtest::LogCapture log(0x1 | 0x10000000);
    ktc_principal srv = server("cell.example"), other = server("other.example");
    ktc_token plain = token(1700000000, (int)time(nullptr) + 3600, 40);
    brev::ktc::place(srv, plain);

    ktc_token t;
    memset(&t, 0, sizeof t);
    EXPECT_EQ(afs_GetToken(&srv, &t, nullptr), 1);
    EXPECT_FALSE(same(t, plain));
    afs_UnLockToken(nullptr, &t);
    EXPECT_TRUE(same(t, plain));

    ktc_token untouched = token(1, 2, 3);
    t = untouched;
    EXPECT_EQ(afs_GetToken(&other, &t, nullptr), 0);
    EXPECT_TRUE(same(t, untouched));
    brev::ktc::failNext(KTC_PIOCTLFAIL, 38);
    EXPECT_EQ(afs_GetToken(&srv, &t, nullptr), 0);
    std::string text = log.text();
    EXPECT_NE(text.find("afs_GetToken Service=cell.example, rc=0, errno ="), std::string::npos) << text;
    EXPECT_NE(text.find("afs_GetToken Service=other.example, rc=" + std::to_string(KTC_NOENT) + ", errno =2."),
              std::string::npos) << text;
    EXPECT_NE(text.find("afs_GetToken Service=cell.example, rc=" + std::to_string(KTC_PIOCTLFAIL) + ", errno =38."),
              std::string::npos) << text;
}

TEST_F(TokenCipher, SetHandsTheLibraryTheDecipheredTokenAndKeepsTheCallersEnciphered) {
    brev::ktc::reset();
    brevtest::LogCapture log(0x1 | 0x10000000);
    ktc_principal srv = server("cell.example");
    ktc_token plain = token(1700000000, (int)time(nullptr) + 3600, 29), t = plain;
    afs_LockToken(nullptr, &t);
    ktc_token locked = t;

    EXPECT_EQ(afs_SetToken(&srv, &t, nullptr), 1);
    ktc_token stored;
    ASSERT_TRUE(brev::ktc::held(srv, stored));
    EXPECT_TRUE(same(stored, plain));
    EXPECT_TRUE(same(t, locked));

    brev::ktc::failNext(KTC_PIOCTLFAIL, 1);
    EXPECT_EQ(afs_SetToken(&srv, &t, nullptr), 2);
    EXPECT_TRUE(same(t, locked));
    std::string text = log.text();
    EXPECT_NE(text.find("afs_SetToken Service=cell.example, rc=0, errno ="), std::string::npos) << text;
    EXPECT_NE(text.find("afs_SetToken Service=cell.example, rc=" + std::to_string(KTC_PIOCTLFAIL) + ", errno =1."),
              std::string::npos) << text;
}

TEST_F(TokenCipher, SetOfATokenEndingNowDoesNothingAndLogsNothing) {
    brev::ktc::reset();
    brevtest::LogCapture log(~0ULL);
    ktc_principal srv = server("cell.example");
    for (int end : {(int)time(nullptr), (int)time(nullptr) - 1}) {
        ktc_token plain = token(1700000000, end, 16), t = plain;
        EXPECT_EQ(afs_SetToken(&srv, &t, nullptr), 3);
        EXPECT_TRUE(same(t, plain));
    }
    EXPECT_EQ(brev::ktc::setCalls(), 0);
    EXPECT_EQ(log.text(), "");
}

TEST(TokenCipherSettings, ConfiguredValuesReplaceTheBuiltInOnesAndAreNeverLogged) {
    auto lockedWith = [](const std::vector<std::pair<std::string, std::string>>& settings, std::string& logText) {
        brevtest::TestCluster tc;
        for (auto& [k, v] : settings) tc.set(k, v);
        tc.machine("node1", "127.0.0.1");
        tc.write();
        for (auto& [k, v] : tc.env("node1")) setenv(k.c_str(), v.c_str(), 1);
        string error;
        EXPECT_EQ(BvConfig::readConfiguration(error), 0) << error.c_str();
        brevtest::LogCapture log(~0ULL);
        reload_settings();
        ktc_token t = token(1700000000, 1700086400, 13);
        afs_LockToken(nullptr, &t);
        logText = log.text();
        reload_settings();
        return t;
    };
    std::string log;
    ktc_token builtIn = lockedWith({}, log);
    ktc_token chained = lockedWith({{"AFS_TOKEN_CHAIN", "00112233445566AA"}}, log);
    EXPECT_FALSE(same(builtIn, chained));
    EXPECT_EQ(log.find("00112233445566AA"), std::string::npos) << log;
    ktc_token keyed = lockedWith({{"AFS_TOKEN_K1", "0F1E2D3C4B5A6978"}, {"AFS_TOKEN_MASK", "3e"}}, log);
    EXPECT_FALSE(same(builtIn, keyed));
    EXPECT_EQ(log.find("0F1E2D3C4B5A6978"), std::string::npos) << log;
    // A malformed value is named, not shown, and the built-in one holds.
    ktc_token malformed = lockedWith({{"AFS_TOKEN_K3", "secretZZ"}}, log);
    EXPECT_TRUE(same(builtIn, malformed));
    EXPECT_NE(log.find("AFS_TOKEN_K3 is not 16 hexadecimal digits"), std::string::npos) << log;
    EXPECT_EQ(log.find("secretZZ"), std::string::npos) << log;
}
