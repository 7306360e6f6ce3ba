// The user cache: a burst of lookups reads the databases once, a changed entry (or a user
// who appeared) is seen once the cached copy is older than the lifetime, and lookups from
// many threads at once are answered alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "model/Credential.h"
#include "core/UserCache.h"

namespace {

using Clock = std::chrono::steady_clock;

// A password database of the test's own, with a clock the test moves.
struct FakeDatabase {
    std::mutex m;
    std::map<std::string, brev::UserEntry> users;
    std::atomic<int> reads{0};
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);

    FakeDatabase() {
        brev::setUserSource({[this](const std::string& name, brev::UserEntry& e) {
                                 reads++;
                                 std::lock_guard<std::mutex> g(m);
                                 auto it = users.find(name);
                                 if (it == users.end()) return false;
                                 e = it->second;
                                 return true;
                             },
                             [this](uid_t uid, brev::UserEntry& e) {
                                 reads++;
                                 std::lock_guard<std::mutex> g(m);
                                 for (auto& [n, u] : users)
                                     if (u.uid == uid) {
                                         e = u;
                                         return true;
                                     }
                                 return false;
                             }});
        brev::setUserCacheClock([this] {
            std::lock_guard<std::mutex> g(m);
            return now;
        });
        brev::setUserCacheLifetime(std::chrono::seconds(5));
    }
    ~FakeDatabase() {
        brev::setUserSource({});
        brev::setUserCacheClock({});
        brev::setUserCacheLifetime(std::chrono::seconds(5));
    }
    void put(const std::string& name, uid_t uid, gid_t gid, const std::string& group) {
        std::lock_guard<std::mutex> g(m);
        brev::UserEntry e;
        e.name = name;
        e.uid = uid;
        e.gid = gid;
        e.groupName = group;
        e.groups = {gid};
        e.home = "/home/" + name;
        e.shell = "/bin/sh";
        users[name] = e;
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> g(m);
        now += d;
    }
};

}  // namespace

TEST(UserCache, AChangedEntryIsSeenOnceItsCopyIsOlderThanTheLifetime) {
    FakeDatabase db;
    db.put("alice", 1500, 1500, "alice");
    Credential* c = Credential::fromName("alice");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->uid(), 1500);
    delete c;
    // A burst of jobs of the same user, by name and by id: one read of the database.
    for (int i = 0; i < 100; i++) {
        c = Credential::fromName("alice");
        ASSERT_NE(c, nullptr);
        delete c;
        brev::UserEntry e;
        ASSERT_TRUE(brev::userByUid(1500, e));
        EXPECT_EQ(e.name, "alice");
    }
    EXPECT_EQ(db.reads.load(), 1);

    // The entry changes, and a user appears who was asked for while unknown.
    EXPECT_EQ(Credential::fromName("bob"), nullptr);
    db.put("alice", 1500, 2000, "staff");
    db.put("bob", 1501, 1501, "bob");
    db.advance(std::chrono::milliseconds(4900));
    c = Credential::fromName("alice");
    EXPECT_EQ(c->gid(), 1500) << "the copy is still within its lifetime";
    delete c;
    EXPECT_EQ(Credential::fromName("bob"), nullptr);
    db.advance(std::chrono::milliseconds(200));
    c = Credential::fromName("alice");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->gid(), 2000);
    EXPECT_EQ(c->groupName(), "staff");
    delete c;
    c = Credential::fromName("bob");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->uid(), 1501);
    EXPECT_EQ(c->verifyUid(), Credential::CRED_OK);
    delete c;
}

TEST(UserCache, ManyThreadsLookingUpAtOnceGetTheSameAnswers) {
    FakeDatabase db;
    for (int u = 0; u < 20; u++) db.put("user" + std::to_string(u), 2000 + u, 3000 + u, "g" + std::to_string(u));
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                int u = (i + t) % 20;
                brev::UserEntry e;
                bool byName = (i % 2) == 0;
                bool ok = byName ? brev::userByName("user" + std::to_string(u), e) : brev::userByUid(2000 + u, e);
                if (!ok || e.uid != (uid_t)(2000 + u) || e.groupName != "g" + std::to_string(u)) wrong++;
                if (i % 500 == 0 && t == 0) db.advance(std::chrono::seconds(6));
            }
        });
    for (auto& th : ts) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each user read a few times (once per lifetime and key at most), not once per lookup.
    EXPECT_LT(db.reads.load(), 20 * 2 * 5 + 8 * 20 * 2);
}

// A peer's name or an administrator's ids come from the password database alone, cached like
// full entries; such an entry never stands in for the full one a job's identity is made
// from (its supplementary groups would be lost).
TEST(UserCache, AccountEntriesCarryNoGroupsAndNeverAnswerForAFullEntry) {
    {
        FakeDatabase db;
        db.put("alice", 1500, 1500, "alice");
        brev::UserEntry e;
        ASSERT_TRUE(brev::accountByUid(1500, e));
        EXPECT_EQ(e.name, "alice");
        EXPECT_TRUE(e.groups.empty());
        ASSERT_TRUE(brev::accountByName("alice", e));
        EXPECT_EQ(e.uid, 1500u);
        EXPECT_FALSE(brev::accountByName("bob", e));
        EXPECT_FALSE(brev::accountByName("bob", e));
        EXPECT_EQ(db.reads.load(), 2) << "one read per user within the lifetime";

        ASSERT_TRUE(brev::userByName("alice", e));
        EXPECT_EQ(e.groups, std::vector<gid_t>{1500});
        EXPECT_EQ(e.groupName, "alice");
        Credential* c = Credential::fromUid(1500);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->groupName(), "alice");
        delete c;
        // A full entry in the cache answers the account lookups too.
        int reads = db.reads.load();
        ASSERT_TRUE(brev::accountByUid(1500, e));
        EXPECT_EQ(db.reads.load(), reads);
    }
    // The system's databases: root's name without a group lookup.
    brev::clearUserCache();
    brev::UserEntry root;
    ASSERT_TRUE(brev::accountByUid(0, root));
    EXPECT_EQ(root.name, "root");
    EXPECT_TRUE(root.groups.empty());
    ASSERT_TRUE(brev::userByUid(0, root));
    EXPECT_FALSE(root.groups.empty());
}

// The groups the execution daemon hands to a starter: the text it writes, what a starter takes
// from it (nothing from a malformed one), and the lookups of that user that take them.
TEST(UserCache, HandedOverGroupsAnswerForTheirUserAlone) {
    EXPECT_EQ(brev::encodeOwnerGroups("alice", {1500, 27, 100}), "alice:1500,27,100");
    // A list that would make too long an environment string is not handed over.
    std::vector<gid_t> many(20000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<gid_t>(100000 + i);
    EXPECT_EQ(brev::encodeOwnerGroups("alice", many), "");
    std::string tooLong = "alice:1";
    while (tooLong.size() <= brev::kOwnerGroupsLimit) tooLong += ",1";
    EXPECT_FALSE(brev::decodeOwnerGroups(tooLong, nullptr, nullptr));
    many.resize(5000);
    std::string fits = brev::encodeOwnerGroups("alice", many);
    std::vector<gid_t> back;
    ASSERT_TRUE(brev::decodeOwnerGroups(fits, nullptr, &back));
    EXPECT_EQ(back, many);
    struct Case {
        const char* text;
        bool taken;
        const char* name;
        std::vector<gid_t> groups;
    };
    const Case cases[] = {
        {"alice:1500,27,100", true, "alice", {1500, 27, 100}},
        {"alice:0", true, "alice", {0}},
        {"a:b:1500", true, "a:b", {1500}},  // a colon in the name: the list follows the last one
        {"alice:4294967294", true, "alice", {4294967294u}},
        {"alice:4294967295", false, "", {}},  // (gid_t)-1 is no group
        {"alice:99999999999999999999", false, "", {}},
        {"alice:", false, "", {}},
        {":1500", false, "", {}},
        {"alice", false, "", {}},
        {"alice:1500,", false, "", {}},
        {"alice:,1500", false, "", {}},
        {"alice:15 00", false, "", {}},
        {"alice:-1", false, "", {}},
        {"alice:1500,,27", false, "", {}},
    };
    for (const Case& c : cases) {
        std::string name = "unchanged";
        std::vector<gid_t> groups{7};
        EXPECT_EQ(brev::decodeOwnerGroups(c.text, &name, &groups), c.taken) << c.text;
        if (c.taken) {
            EXPECT_EQ(name, c.name) << c.text;
            EXPECT_EQ(groups, c.groups) << c.text;
        } else {
            EXPECT_EQ(name, "unchanged") << c.text;
        }
    }

    FakeDatabase db;
    db.put("alice", 1500, 1500, "alice");
    db.put("bob", 1501, 1501, "bob");
    brev::UserEntry e;
    ASSERT_TRUE(brev::userByName("alice", e));  // cached with the database's groups
    brev::presetGroups("alice", {1500, 27});
    Credential* c = Credential::fromName("alice");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->groups(), (std::vector<gid_t>{1500, 27})) << "an entry cached before is not used";
    delete c;
    ASSERT_TRUE(brev::userByUid(1500, e));
    EXPECT_EQ(e.groups, (std::vector<gid_t>{1500, 27}));
    ASSERT_TRUE(brev::userByNameNow("alice", e));
    EXPECT_EQ(e.groups, (std::vector<gid_t>{1500, 27}));
    ASSERT_TRUE(brev::userByName("bob", e));
    EXPECT_EQ(e.groups, std::vector<gid_t>{1501});
    brev::clearUserCache();
    ASSERT_TRUE(brev::userByName("alice", e));
    EXPECT_EQ(e.groups, std::vector<gid_t>{1500}) << "cleared with the cache";
}

// The uncached lookup reads the database each time.
TEST(UserCache, ALookupOfNowReadsTheDatabaseEachTime) {
    FakeDatabase db;
    db.put("alice", 1500, 1500, "alice");
    brev::UserEntry e;
    ASSERT_TRUE(brev::userByName("alice", e));
    db.put("alice", 1500, 2000, "staff");
    ASSERT_TRUE(brev::userByNameNow("alice", e));
    EXPECT_EQ(e.gid, 2000u);
    ASSERT_TRUE(brev::userByName("alice", e));
    EXPECT_EQ(e.gid, 1500u) << "the cached copy is left as it was";
    EXPECT_FALSE(brev::userByNameNow("nobody-here", e));
    EXPECT_FALSE(brev::userByNameNow("", e));
}
