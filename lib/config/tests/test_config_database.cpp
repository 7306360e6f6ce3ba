// The configuration database: files loaded through bvr_config read back as the same
// configuration, keyword changes and displays per machine, registered hosts, change times
// and the statistics of a read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ConfigDbFixture.h"
#include "config/BvCluster.h"
#include "config/BvConfigStats.h"
#include "config/BvrConfig.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigReader.h"
#include "config/DatabaseConfigReader.h"
#include "dbapi/DBConnection.h"

namespace {
std::string example() { return std::string(BREV_SOURCE_DIR) + "/etc/Brev_config"; }

// A second file over the example: $(...) references, a stanza given twice, a machine group,
// every stanza kind.
const char* kExtra =
    "NOTE = built for $(HOST) in $(BREV_ROOT)\n"
    "[machine node3]\n"
    "ADDRESS = 127.0.0.3\n"
    "MACHINE_GROUP = grp1\n"
    "MAX_STARTERS = 4\n"
    "[machine_group grp1]\n"
    "CLASS = big\n"
    "[machine node1]\n"
    "SCHEDD_RUNS_HERE = false\n"
    "[class big]\n"
    "NICE = 3\n"
    "[user alice]\n"
    "ACCOUNT = a1\n"
    "[group staff]\n"
    "[cluster other]\n"
    "[region east]\n"
    "REGION_MGR_LIST = node3\n";

struct Held {
    void operator()(BvCluster* c) const { c->rel_ref("test"); }
};
using ClusterPtr = std::unique_ptr<BvCluster, Held>;
ClusterPtr hold(BvCluster* c) {
    if (c) c->get_ref("test");
    return ClusterPtr(c);
}

int load(const std::vector<std::string>& files, BvError** err) {
    std::vector<char*> v;
    for (auto& f : files) v.push_back(const_cast<char*>(f.c_str()));
    v.push_back(nullptr);
    return bvr_config(410, 0, v.data(), nullptr, nullptr, err);
}

int change(const std::vector<std::string>& items, const std::vector<std::string>& hosts, BvError** err) {
    std::vector<char*> i, h;
    for (auto& s : items) i.push_back(const_cast<char*>(s.c_str()));
    for (auto& s : hosts) h.push_back(const_cast<char*>(s.c_str()));
    i.push_back(nullptr);
    h.push_back(nullptr);
    return bvr_config(410, 1, i.data(), nullptr, h.data(), err);
}

std::vector<std::string> show(const std::vector<std::string>& kws, const std::vector<std::string>& hosts,
                              int* rc = nullptr) {
    std::vector<char*> k, h;
    for (auto& s : kws) k.push_back(const_cast<char*>(s.c_str()));
    for (auto& s : hosts) h.push_back(const_cast<char*>(s.c_str()));
    k.push_back(nullptr);
    h.push_back(nullptr);
    char** res = nullptr;
    BvError* err = nullptr;
    int r = bvr_config(410, 2, k.data(), &res, h.data(), &err);
    if (rc) *rc = r;
    delete err;
    std::vector<std::string> out;
    for (char** p = res; p && *p; ++p) out.push_back(*p);
    bvr_config_free(res);
    return out;
}

// Every stanza of every kind, its own keywords with their values and source lines, and every
// keyword as each machine reads it, equal in both configurations.
void expectSameCluster(BvCluster* a, BvCluster* b) {
    std::set<std::string> everyKeyword;
    auto sameObject = [&](const BvConfig* x, const BvConfig* y) {
        ASSERT_EQ(x->name(), y->name());
        std::vector<string> kx = x->ownKeywords(), ky = y->ownKeywords();
        ASSERT_EQ(kx, ky) << x->name().str();
        for (const string& k : kx) {
            everyKeyword.insert(k.str());
            EXPECT_EQ(x->value(k.c_str()), y->value(k.c_str())) << x->name().str() << " " << k.str();
            EXPECT_EQ(x->where(k.c_str()), y->where(k.c_str())) << x->name().str() << " " << k.str();
        }
    };
    sameObject(a, b);
    for (int type : {BV_STANZA_MACHINE, BV_STANZA_CLASS, BV_STANZA_USER, BV_STANZA_GROUP, BV_STANZA_CLUSTER,
                     BV_STANZA_MACHINE_GROUP, BV_STANZA_REGION}) {
        std::vector<BvConfig*> sa = a->stanzas(type), sb = b->stanzas(type);
        ASSERT_EQ(sa.size(), sb.size()) << type;
        for (size_t i = 0; i < sa.size(); ++i) sameObject(sa[i], sb[i]);
    }
    EXPECT_EQ(a->files(), b->files());
    ASSERT_EQ(a->machines().size(), b->machines().size());
    for (size_t i = 0; i < a->machines().size(); ++i)
        for (const std::string& k : everyKeyword)
            EXPECT_EQ(a->machines()[i]->value(k.c_str()), b->machines()[i]->value(k.c_str()))
                << a->machines()[i]->name().str() << " " << k;
}
}  // namespace

TEST(ConfigDatabase, LoadedFilesReadBackAsTheSameCluster) {
    ConfigDbFixture db;
    std::string extra = db.write("extra", kExtra);
    BvError* err = nullptr;
    ASSERT_EQ(load({example(), extra}, &err), 0) << (err ? err->explain().c_str() : "");

    string why;
    ClusterPtr files = hold(FileConfigReader({string(example()), string(extra)}).read(why));
    ASSERT_TRUE(files) << why.c_str();
    ClusterPtr fromDb = hold(DatabaseConfigReader().read(why));
    ASSERT_TRUE(fromDb) << why.c_str();
    expectSameCluster(files.get(), fromDb.get());
    // $(...) references still expand per machine.
    EXPECT_EQ(fromDb->machine("node3")->value("NOTE"), "built for node3 in /var/brev");
    EXPECT_EQ(fromDb->spoolDir(fromDb->machine("node2")), "/var/brev/node2/spool");
    EXPECT_EQ(fromDb->machine("node1")->value("SCHEDD_RUNS_HERE"), "false");  // the stanza given twice
    ASSERT_TRUE(fromDb->masterConfig());
    EXPECT_TRUE(fromDb->masterConfig()->databaseBacked());

    // The programs' own reader takes the database when the master file names no files.
    FileConfigReader programs;
    ClusterPtr viaMaster = hold(programs.read(why));
    ASSERT_TRUE(viaMaster) << why.c_str();
    expectSameCluster(files.get(), viaMaster.get());
}

TEST(ConfigDatabase, FaultyFilesAndMissingDatabaseAreReportedAndChangeNothing) {
    ConfigDbFixture db;
    BvError* err = nullptr;
    ASSERT_EQ(load({example()}, &err), 0);
    std::string bad = db.write("bad", "[machine node9]\nMAX_STARTERS = many\n");
    EXPECT_EQ(load({example(), bad}, &err), BVR_CONFIG_BAD_DATA);
    ASSERT_TRUE(err);
    EXPECT_NE(err->explain().find("bad, line 2"), std::string::npos) << err->explain().c_str();
    delete err;
    EXPECT_EQ(show({"max_starters"}, {"node9"}).size(), 0u);  // not loaded
    EXPECT_EQ(load({db.dir + "/missing"}, &err), BVR_CONFIG_BAD_DATA);
    delete err;

    std::ofstream(db.master) << "BrevDB = nosuchdsn\n";
    EXPECT_EQ(load({example()}, &err), BVR_CONFIG_NO_CONNECTION);
    delete err;
    std::ofstream(db.master) << "BrevConfig = /etc/Brev_config\n";
    EXPECT_EQ(load({example()}, &err), BVR_CONFIG_NO_BREVDB);
    delete err;
}

TEST(ConfigDatabase, ChangesAndDisplaysPerMachine) {
    ConfigDbFixture db;
    std::string extra = db.write("extra", kExtra);
    BvError* err = nullptr;
    ASSERT_EQ(load({example(), extra}, &err), 0);

    struct Case {
        std::string host, keyword, text;
    };
    const std::vector<Case> before = {
        {"default", "max_starters", "default:max_starters=2"},
        {"node1", "max_starters", "node1:max_starters=#default#2"},
        {"node3", "max_starters", "node3:max_starters=4"},
        {"node3", "class", "node3:class=#grp1#big"},
        {"node2", "class", "node2:class=NULL"},
        {"default", "spool", "default:spool=$(BREV_ROOT)/$(HOST)/spool"},  // the cluster-wide line
        {"default", "no_such_keyword", "default:no_such_keyword=NULL"},
    };
    for (const Case& c : before) {
        std::vector<std::string> r = show({c.keyword}, {c.host});
        ASSERT_EQ(r.size(), 1u) << c.host << " " << c.keyword;
        EXPECT_EQ(r[0], c.text);
    }

    // Values reach the database as data, quotes and statement text included.
    const std::string tricky = "it's \"x\"; DROP TABLE RBV_Keyword; --";
    ASSERT_EQ(change({"max_starters=6", "note=" + tricky}, {"node1", "node2"}, &err), 0)
        << (err ? err->explain().c_str() : "");
    EXPECT_EQ(show({"max_starters", "note"}, {"node1", "node2"}),
              (std::vector<std::string>{"node1:max_starters=6", "node1:note=" + tricky, "node2:max_starters=6",
                                        "node2:note=" + tricky}));
    ASSERT_EQ(change({"max_starters=3"}, {"default"}, &err), 0);
    EXPECT_EQ(show({"max_starters"}, {"node3", "default"}),
              (std::vector<std::string>{"node3:max_starters=4", "default:max_starters=3"}));

    // A wrong value, keyword or host changes nothing.
    int rc = 0;
    EXPECT_EQ(change({"max_starters=lots"}, {"node1"}, &err), BVR_CONFIG_BAD_DATA);
    delete err;
    EXPECT_EQ(change({"max_starters=7", "bad-keyword=1"}, {"node1"}, &err), BVR_CONFIG_BAD_DATA);
    delete err;
    EXPECT_EQ(change({"max_starters=7"}, {"node1", "nosuchhost"}, &err), BVR_CONFIG_BAD_DATA);
    ASSERT_TRUE(err);
    EXPECT_NE(err->explain().find("nosuchhost is not a machine"), std::string::npos);
    delete err;
    EXPECT_EQ(show({"max_starters"}, {"node1"}), std::vector<std::string>{"node1:max_starters=6"});
    EXPECT_TRUE(show({"max_starters"}, {"nosuchhost"}, &rc).empty());
    EXPECT_EQ(rc, BVR_CONFIG_BAD_DATA);

    // What the programs read follows the change.
    string why;
    ClusterPtr c = hold(DatabaseConfigReader().read(why));
    ASSERT_TRUE(c) << why.c_str();
    EXPECT_EQ(c->machine("node1")->intValue("MAX_STARTERS"), 6);
    EXPECT_EQ(c->machine("node2")->value("NOTE"), tricky);
    EXPECT_EQ(c->machine("node3")->intValue("MAX_STARTERS"), 4);
    EXPECT_NE(c->machine("node1")->where("MAX_STARTERS").str().find("bvrconfig"), std::string::npos);
}

TEST(ConfigDatabase, RegisteredHostsTimesAndStatistics) {
    ConfigDbFixture db;
    BvError* err = nullptr;
    ASSERT_EQ(load({example()}, &err), 0);
    string why;
    BvConfig::install(DatabaseConfigReader().read(why));
    ASSERT_TRUE(BvConfig::this_cluster) << why.c_str();

    ASSERT_EQ(BvConfig::registerHost("node1", "node1"), 0);
    ASSERT_EQ(BvConfig::registerHost("node2", "node1"), 0);
    ASSERT_EQ(BvConfig::registerHost("node1", "node2"), 0);  // again: still one row, first place kept
    std::vector<string> hosts;
    ASSERT_EQ(BvConfig::getRegisteredHostList(hosts), 0);
    EXPECT_EQ(hosts, (std::vector<string>{"node1", "node2"}));
    ASSERT_EQ(BvConfig::deregisterHost("node1"), 0);
    hosts.clear();
    ASSERT_EQ(BvConfig::getRegisteredHostList(hosts), 0);
    EXPECT_EQ(hosts, std::vector<string>{"node2"});

    BvConfigStats* stats = BvConfig::configStats();
    ASSERT_TRUE(stats);
    BvConfigDBTimes* t0 = BvConfig::getDBTimes();
    ASSERT_TRUE(t0);
    EXPECT_FALSE(stats->differsFrom(*t0));
    EXPECT_FALSE(stats->isMasterFileChanged());
    ASSERT_EQ(change({"max_starters=5"}, {"node2"}, &err), 0);
    BvConfigDBTimes* t1 = BvConfig::getDBTimes();
    ASSERT_TRUE(t1);
    EXPECT_GT(t1->generation(), t0->generation());
    EXPECT_TRUE(stats->differsFrom(*t1));
    // Loading again keeps the registered hosts and moves the times on.
    ASSERT_EQ(load({example()}, &err), 0);
    BvConfigDBTimes* t2 = BvConfig::getDBTimes();
    EXPECT_GT(t2->generation(), t1->generation());
    hosts.clear();
    ASSERT_EQ(BvConfig::getRegisteredHostList(hosts), 0);
    EXPECT_EQ(hosts, std::vector<string>{"node2"});

    std::ofstream(db.master, std::ios::app) << "BrevConfigShmKey = 17\n";
    EXPECT_TRUE(stats->isMasterFileChanged());
    for (BvConfigDBTimes* t : {t0, t1, t2}) t->rel_ref("test");
    stats->rel_ref("test");
}

TEST(ConfigDatabase, DisplayTextsFollowTheInheritanceOrder) {
    brev::RawConfig raw;
    std::string err;
    ASSERT_TRUE(brev::parseConfigText("MAX_JOBS = 9\nMACHINE_GROUP = g0\n"
                                      "[machine default]\nMAX_STARTERS = 2\n"
                                      "[machine a]\nMAX_STARTERS = 3\n"
                                      "[machine b]\nMACHINE_GROUP = g1\n"
                                      "[machine c]\n"
                                      "[machine_group g1]\nMAX_STARTERS = 5\nCLASS = big\n"
                                      "[machine_group g0]\nCLASS = small\n",
                                      "f", raw, err))
        << err;
    struct Case {
        const char* host;
        const char* kw;
        const char* text;
    } cases[] = {
        {"a", "max_starters", "a:max_starters=3"},       {"b", "max_starters", "b:max_starters=#g1#5"},
        {"c", "max_starters", "c:max_starters=#default#2"}, {"c", "class", "c:class=#g0#small"},
        {"A", "MAX_JOBS", "A:MAX_JOBS=#default#9"},      {"b", "class", "b:class=#g1#big"},
        {"DEFAULT", "max_jobs", "DEFAULT:max_jobs=9"},   {"default", "class", "default:class=NULL"},
        {"a", "nothing", "a:nothing=NULL"},
    };
    for (const Case& c : cases) {
        std::string text, why;
        ASSERT_TRUE(brev::displayValue(raw, c.host, c.kw, text, why)) << why;
        EXPECT_EQ(text, c.text);
    }
    std::string text, why;
    EXPECT_FALSE(brev::displayValue(raw, "zz", "class", text, why));
    EXPECT_FALSE(brev::displayValue(raw, "a", "1bad", text, why));
}

TEST(ConfigDatabase, MasterFileAndLocationFileRoutines) {
    ConfigDbFixture db;
    std::ofstream(db.master) << "# BrevDB = old\n  #BrevDB = older\nBrevConfig = /a /b\nbrevdb =  " << db.dsn
                             << "  \n\n";
    char* cfg = get_brev_cfg();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(std::string(cfg), db.master);
    char* v = get_config_value(cfg, "BREVDB", 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::string(v), db.dsn);
    EXPECT_EQ(get_config_value(cfg, "BrevUserid", 0), nullptr);
    char* dsn = get_dsn(dsn_location_file());
    ASSERT_TRUE(dsn);
    EXPECT_EQ(std::string(dsn), db.dsn);
    EXPECT_EQ(get_dsn((db.dir + "/none").c_str()), nullptr);
    free(cfg);
    free(v);
    free(dsn);
    EXPECT_TRUE(ckcommentln("   # x"));
    EXPECT_FALSE(ckcommentln("x # y"));
    EXPECT_TRUE(blankline(" \t "));
    EXPECT_FALSE(blankline(" a "));
    unlink(db.master.c_str());
    EXPECT_EQ(get_brev_cfg(), nullptr);
}
