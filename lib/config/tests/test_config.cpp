// Reading configurations: the example in etc/, overrides, faults with file and line,
// the master configuration file, rereads and stanza references.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "containers/BTree.h"
#include "tests/support/TempDir.h"

using brev::DaemonKind;

namespace {
// Runs the configuration reader from text to values: the shipped example, files layered over it,
// faulty input, and the global configuration that is loaded through the master file and replaced
// by a reread. Most tests write their input into a temporary directory or pass it as text, read it
// into a cluster, and query that cluster for ports, paths, machines and classes. Host name and
// master file path come from environment variables, which are set before a read and removed
// afterwards because the tests share one process. A failed read gives no cluster and puts its
// reason into the error string.
std::string example() { return std::string(BREV_SOURCE_DIR) + "/etc/Brev_config"; }

// A temporary directory that can also write files. Writing a name again replaces the old text,
// which the reread test uses to change a configuration in place.
struct ConfigDir : brevtest::TempDir {
    ConfigDir() : TempDir("cfgtest") {}
    std::string write(const std::string& name, const std::string& text) const {
        std::string f = path() + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the text is complete in
        // the file before its path is returned.
        std::ofstream(f) << text;
        return f;
    }
};

// Reads the files in the order given, where a later one overrides an earlier one. The caller owns
// the cluster; on a fault the result is null and `err` names it.
BvCluster* readFiles(std::vector<string> files, string& err) {
    FileConfigReader r(std::move(files));
    return r.read(err);
}

// Sets this machine's name for one scope. It has to exist before the read, as the local machine is
// chosen by that name.
struct HostName {
    explicit HostName(const char* n) { setenv("BREV_HOSTNAME", n, 1); }
    ~HostName() { unsetenv("BREV_HOSTNAME"); }
};
}  // namespace

TEST(Config, ExampleGivesExpectedClusterValues) {
    HostName h("node2");
    string err;
    std::unique_ptr<BvCluster> c(readFiles({string(example().c_str())}, err));
    ASSERT_TRUE(c) << err.c_str();

    // Ports, intervals, administrators, managers.
    EXPECT_EQ(c->streamPort(DaemonKind::Schedd), 9605);
    EXPECT_EQ(c->scheddStatusPort(), 9606);
    EXPECT_EQ(c->streamPort(DaemonKind::Master), 9616);
    EXPECT_EQ(c->dgramPort(DaemonKind::Startd), 9615);
    EXPECT_EQ(c->streamPort(DaemonKind::ResourceMgr), 9618);
    EXPECT_EQ(c->dgramPort(DaemonKind::RegionMgr), 9681);
    EXPECT_EQ(c->intValue("SCHEDD_INTERVAL"), 120);
    EXPECT_EQ(c->intValue("POLLING_FREQUENCY"), 5);
    EXPECT_EQ(c->maxLogSize(DaemonKind::Schedd), 4000000);
    EXPECT_EQ(c->maxLogSize(DaemonKind::Startd), 2000000);  // built-in default
    ASSERT_EQ(c->admins().size(), 1u);
    EXPECT_TRUE(c->isAdmin("root"));
    EXPECT_FALSE(c->isAdmin(""));
    ASSERT_EQ(c->centralManagers().size(), 2u);
    EXPECT_EQ(c->centralManagers()[0], "node1");
    EXPECT_TRUE(c->machineAuthenticate());
    EXPECT_FALSE(c->allowRootJobs());
    EXPECT_EQ(c->mailProgram(), "/usr/sbin/sendmail");

    // Machines: this one is node2, with its own values through the chain.
    ASSERT_EQ(c->machines().size(), 2u);
    BvMachineStanza* me = c->localMachine();
    ASSERT_TRUE(me);
    EXPECT_EQ(me->name(), "node2");
    EXPECT_EQ(me->address(), "127.0.0.2");
    EXPECT_FALSE(me->scheddRunsHere());
    EXPECT_TRUE(me->startdRunsHere());  // from [machine default]
    // Without a machine argument the path is for the local machine, node2; passing n1 below gives
    // node1's path from the same setting.
    EXPECT_EQ(c->spoolDir(), "/var/brev/node2/spool");
    EXPECT_EQ(c->logFile(DaemonKind::Schedd), "/var/brev/node2/log/SchedLog");
    EXPECT_EQ(c->program(DaemonKind::Starter), "/opt/keltbv/Brev/bin/Brev_starter");
    // The full name finds the stanza written as "node1", so callers need not know which form the
    // configuration uses.
    BvMachineStanza* n1 = c->machine("node1.example.com");
    ASSERT_TRUE(n1);
    EXPECT_EQ(c->spoolDir(n1), "/var/brev/node1/spool");
    EXPECT_TRUE(n1->scheddRunsHere());
    EXPECT_EQ(c->machineByAddress("127.0.0.2"), me);
    EXPECT_EQ(c->machineByAddress("127.0.0.9"), nullptr);
    // The default stanza only supplies values and is not found as a machine, whereas the default
    // class can be looked up like other classes.
    EXPECT_EQ(c->machine("default"), nullptr);
    EXPECT_EQ(c->resourceManagerSpool(), "/var/brev/resmgr_spool");

    // Classes: own values, then the default class.
    BvClass* small = c->findClass("small");
    ASSERT_TRUE(small);
    long long hard, soft;
    // Both answers come back through references, hard limit first, and the same two variables are
    // overwritten by the next call.
    small->wallClockLimit(hard, soft);
    EXPECT_EQ(hard, 3600);
    EXPECT_EQ(soft, 3000);
    small->ckptTimeLimit(hard, soft);
    EXPECT_EQ(hard, 600);
    EXPECT_EQ(soft, 600);
    EXPECT_EQ(small->nice(), 5);
    ASSERT_TRUE(c->findClass("default"));
    c->findClass("default")->wallClockLimit(hard, soft);
    EXPECT_EQ(hard, -1);
    EXPECT_EQ(c->findClass("nosuch"), nullptr);

    // Regions.
    BvRegion* r = c->getRegion(me->region());
    ASSERT_TRUE(r);
    std::vector<string> mgrs;
    r->get_region_mgr_list(mgrs);
    ASSERT_EQ(mgrs.size(), 2u);
    EXPECT_EQ(mgrs[0], "node1");
    r->rel_ref("test");

    EXPECT_NE(c->where("SCHEDD_INTERVAL").str().find("etc/Brev_config, line "), std::string::npos);
}

TEST(Config, LaterFilesOverrideAndPutDaemonsOnPrivatePorts) {
    ConfigDir d;
    // The override moves BREV_ROOT, sets a port for the whole cluster and another for node2, and
    // adds a third machine.
    std::string over = d.write("override", "BREV_ROOT = " + d.path() +
                                               "\nSCHEDD_STREAM_PORT = 40001\n"
                                               "[machine node2]\nSCHEDD_STREAM_PORT = 40002\n"
                                               "[machine node3]\nADDRESS = 127.0.0.3\n");
    HostName h("node1");
    string err;
    std::unique_ptr<BvCluster> c(readFiles({string(example().c_str()), string(over.c_str())}, err));
    ASSERT_TRUE(c) << err.c_str();
    // The local machine is node1, which has no port of its own, so the cluster's 40001 applies;
    // node2's stanza wins with 40002.
    EXPECT_EQ(c->streamPort(DaemonKind::Schedd), 40001);
    EXPECT_EQ(c->streamPort(DaemonKind::Schedd, c->machine("node2")), 40002);
    EXPECT_EQ(c->machine("node2")->address(), "127.0.0.2");  // earlier lines of the stanza stay
    EXPECT_EQ(c->machines().size(), 3u);
    EXPECT_EQ(c->spoolDir(), string((d.path() + "/node1/spool").c_str()));
    // node3 appears only in the override and sets no spool path, yet gets one from the example's
    // pattern under the new root.
    EXPECT_EQ(c->spoolDir(c->machine("node3")), string((d.path() + "/node3/spool").c_str()));
}

// A daemon that starts addresses the current manager of a role that this machine's master
// recorded, when it is a candidate, else the first; a query client asks the current resource
// manager first, then the rest of the list in its order.
TEST(Config, ADaemonOrClientAddressesTheRecordedCurrentManager) {
    ConfigDir d;
    std::string spool = d.path() + "/spool";
    // The record files are written straight into this directory, and an ofstream does not create
    // missing directories.
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    std::string over = d.write("override", "SPOOL = " + spool + "\nRESOURCE_MGR_LIST = node1 node2 node3\n");
    HostName h("node2");
    string err;
    std::unique_ptr<BvCluster> c(readFiles({string(example().c_str()), string(over.c_str())}, err));
    ASSERT_TRUE(c) << err.c_str();
    const std::string record = spool + "/failover_resd";
    EXPECT_EQ(c->managerRecordPath(BvCluster::kResourceManagerRecord).str(), record);
    struct Case {
        const char* record;  // null: no record file
        const char* current;
        const char* order;
    } cases[] = {
        {nullptr, "node1", "node1 node2 node3"},
        {"node2\n", "node2", "node2 node1 node3"},
        {"node3", "node3", "node3 node1 node2"},
        {"node1\n", "node1", "node1 node2 node3"},
        {"NODE3.example.com\n", "node3", "node3 node1 node2"},
        {"node9\n", "node1", "node1 node2 node3"},  // not a candidate
        {"", "node1", "node1 node2 node3"},
        {"\n\n", "node1", "node1 node2 node3"},
    };
    for (const Case& k : cases) {
        // Removes the record of the previous case, so that a case with a null record really runs
        // without the file.
        unlink(record.c_str());
        if (k.record) std::ofstream(record) << k.record;
        // The answer is the candidate's name as the list spells it: "NODE3.example.com" in the
        // record gives "node3". A missing, empty or unknown name gives the first candidate.
        EXPECT_EQ(c->currentManager(BvCluster::kResourceManagerRecord, c->resourceManagers()).str(), k.current)
            << (k.record ? k.record : "(none)");
        std::string order;
        // Joins the names with single blanks. With node2 recorded the result is "node2 node1
        // node3": the current manager moves to the front and the others keep their order.
        for (const string& m : c->resourceManagersInTurn()) order += (order.empty() ? "" : " ") + m.str();
        EXPECT_EQ(order, k.order) << (k.record ? k.record : "(none)");
    }
    // Each role has its own record; no candidates, no manager.
    std::ofstream(spool + "/failover_cm") << "node2\n";
    EXPECT_EQ(c->currentManager(BvCluster::kCentralManagerRecord, c->centralManagers()).str(), "node2");
    // No record was written for this role, so the first candidate is used, although the central
    // manager's record names node2.
    EXPECT_EQ(c->currentManager(BvCluster::kRegionManagerRecord, c->centralManagers()).str(), "node1");
    EXPECT_EQ(c->currentManager(BvCluster::kCentralManagerRecord, {}).str(), "");
}

TEST(Config, FaultsNameFileLineAndFault) {
    // Ten keywords, each naming the next four times: a value of 4^10 references, no loop.
    std::string fanOut;
    for (int k = 0; k < 10; k++) {
        // For k = 0 the line is "K0 = $(K1)$(K1)$(K1)$(K1)". The chain ends at K10, so K0 would
        // grow to 1,048,576 copies of x, which has to be refused by size, not as a loop.
        std::string next = "$(K" + std::to_string(k + 1) + ")";
        fanOut += "K" + std::to_string(k) + " = " + next + next + next + next + "\n";
    }
    fanOut += "K10 = x\n";
    // The cases hold bare pointers, one of them into fanOut, so that string must not change or go
    // away while the table is in use.
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {"SCHEDD_INTERVAL = 1\nPOLLING_FREQUENCY 5\n", "broken, line 2: expected \"KEYWORD = value\""},
        {"\n[machin node1]\n", "broken, line 2: unknown stanza kind \"machin\""},
        {"[machine]\n", "broken, line 1: stanza \"machine\" has no name"},
        {"[machine a b]\n", "broken, line 1: stanza header has more than"},
        {"[machine node1\n", "broken, line 1: stanza header \"[machine node1\" lacks"},
        {"[class x]\nNICE = fast\n", "broken, line 2: value \"fast\" of NICE is not a whole number"},
        {"MACHINE_AUTHENTICATE = maybe\n", "broken, line 1: value \"maybe\" of MACHINE_AUTHENTICATE is not true or false"},
        {"[class x]\nWALL_CLOCK_LIMIT = 1:xx\n", "broken, line 2: value \"1:xx\" of WALL_CLOCK_LIMIT is not a limit"},
        {"SCHEDD-INTERVAL = 3\n", "broken, line 1: keyword \"SCHEDD-INTERVAL\" holds a character"},
        {"A = $(B)\nB = $(A)\n", "the $(...) references form a loop"},
        {"A = $(A)$(A)$(A)$(A)\n", "broken, line 1: A: the $(...) references form a loop"},
        {fanOut.c_str(), "broken, line 1: K0: the $(...) references expand too far"},
        {"LOG = $(NOSUCH)/log\n", "broken, line 1: LOG refers to $(NOSUCH), which nothing sets"},
        {"LOG = $(BASE/log\n", "broken, line 1: LOG: \"$(\" without its closing ')'"},
        {"[machine n1]\nREGION = west\n", "broken, line 2: machine n1 names region \"west\""},
        {"SPOOL = /x \\\n", "broken, line 1: the last line ends with a continuation mark"},
        {"SCHEDD_STREAM_PORT = $(P)\nP = many\n", "broken, line 1: value \"many\" of SCHEDD_STREAM_PORT"},
        {"[machine default]\nSTARTD_STREAM_PORT = 70000\n", "broken, line 2: port 70000 of STARTD_STREAM_PORT is not from 0 to 65535"},
        {"[machine n1]\nADDRESS = 127.0.0.1, 127.0.0.x\n", "broken, line 2: \"127.0.0.x\" in ADDRESS of machine n1 is not an IPv4"},
        {"[machine n1]\nADDRESS = 127.0.0.2\n[machine n2]\nADDRESS = 127.0.0.2\n", "broken, line 4: machine n2 has the address 127.0.0.2 of machine n1"},
    };
    for (const Case& k : cases) {
        string err;
        // The second argument is the name that messages give to the text, hence "broken, line N"
        // in the expected strings.
        std::unique_ptr<BvCluster> c(FileConfigReader::readText(k.text, "broken", err));
        EXPECT_FALSE(c) << k.text;
        // A substring search: a case fixes the place and the start of the message, and the rest
        // may be worded freely.
        EXPECT_NE(err.str().find(k.expect), std::string::npos) << "text: " << k.text << "\nerror: " << err.c_str();
    }
    string err;
    EXPECT_FALSE(readFiles({"/nonexistent/brev.conf"}, err));
    EXPECT_NE(err.str().find("/nonexistent/brev.conf: cannot be read"), std::string::npos) << err.c_str();
    // A directory named as a configuration file is not an empty file.
    brevtest::TempDir dir;
    // Cleared so that the message of the previous read cannot satisfy the next check.
    err = string();
    EXPECT_FALSE(readFiles({string(dir.path())}, err));
    EXPECT_NE(err.str().find(dir.path() + ": cannot be read: Is a directory"), std::string::npos) << err.c_str();
    // A NUL byte (a block that a power loss left unwritten, a binary byte) would cut a value
    // short where the daemons read it: the file is refused, by its line, the master's file too.
    for (const std::string& text :
         {std::string("SPOOL = /sp\0ool\n", 16), std::string("SPOOL = /spool\n\0\0\0\0", 19)}) {
        const std::string line = text.size() == 16 ? "line 1" : "line 2";
        err = string();
        // Built from pointer and length, because a plain C string would end at the first NUL and
        // the fault would never reach the reader.
        std::unique_ptr<BvCluster> c(FileConfigReader::readText(string(text.data(), (int)text.size()), "broken", err));
        EXPECT_FALSE(c);
        EXPECT_NE(err.str().find("broken, " + line + ": the line holds a NUL byte"), std::string::npos) << err.c_str();
        const std::string master = dir.path() + "/Brev.cfg";
        std::ofstream(master, std::ios::binary | std::ios::trunc) << text;
        err = string();
        EXPECT_FALSE(BvMasterConfig::read(string(master.c_str()), err));
        EXPECT_NE(err.str().find(master + ", " + line + ": the line holds a NUL byte"), std::string::npos)
            << err.c_str();
    }
}

TEST(Config, ValuesJoinContinuationsAndIgnoreComments) {
    string err;
    std::unique_ptr<BvCluster> c(FileConfigReader::readText(
        "# comment\nBREV_ADMIN = alice, bob \\\n   carol   # trailing comment\n"
        "machine_authenticate = YES\nMAIL = /usr/lib/mail#1\n",
        "t", err));
    ASSERT_TRUE(c) << err.c_str();
    std::vector<string> a = c->admins();
    // Commas and blanks both separate names, and the continued line joins the first, so "alice,
    // bob" and "carol" make three.
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2], "carol");
    EXPECT_TRUE(c->machineAuthenticate());  // keywords ignore case
    // A # inside a word belongs to the value; the trailing comment on the line of carol begins
    // after a blank.
    EXPECT_EQ(c->value("mail"), "/usr/lib/mail#1");
    EXPECT_EQ(c->value("UNSET_KEYWORD", "dflt"), "dflt");
    // A built-in default does not count as set: isSet says no while intValue still answers 120.
    EXPECT_FALSE(c->isSet("SCHEDD_INTERVAL"));
    EXPECT_EQ(c->intValue("SCHEDD_INTERVAL"), 120);  // built-in default
}

TEST(Config, MasterFileRereadAndStanzaReferences) {
    ConfigDir d;
    std::string conf = d.write("conf", "SCHEDD_INTERVAL = 30\n[class a]\nNICE = 1\n");
    // The master file names the configuration file to read, so a reread passes through both files.
    std::string master = d.write("Brev.cfg", "# master\nBrevUserid = root\nBrevConfig = " + conf + "\nBrevConfigShmKey = 77\n");
    setenv("BREV_CFG", master.c_str(), 1);
    EXPECT_EQ(BvMasterConfig::path(), string(master.c_str()));

    string err;
    // The counter belongs to the process, and other tests may have raised it already, so only the
    // difference is checked.
    int before = BvConfig::global_config_count;
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    BvCluster* first = BvConfig::this_cluster;
    ASSERT_TRUE(first);
    EXPECT_EQ(BvConfig::global_config_count, before + 1);
    EXPECT_EQ(first->isCurrent(), 1);
    EXPECT_EQ(first->intValue("SCHEDD_INTERVAL"), 30);
    ASSERT_TRUE(first->masterConfig());
    EXPECT_EQ(first->masterConfig()->userid(), "root");
    EXPECT_EQ(first->masterConfig()->shmKey(), 77);
    EXPECT_FALSE(first->masterConfig()->databaseBacked());

    // A stanza held once is not in use; a find hands out a second reference.
    BvConfig* a = BvConfig::find_stanza("a", BV_STANZA_CLASS);
    ASSERT_TRUE(a);
    // inUse is 1 with two holders, the configuration and this caller, and drops to 0 when the
    // caller lets go.
    EXPECT_EQ(a->inUse(), 1);
    a->rel_ref("test");
    EXPECT_EQ(a->inUse(), 0);
    EXPECT_EQ(BvConfig::get_stanza("bv_cluster", BV_STANZA_CLUSTER), first);
    EXPECT_EQ(BvConfig::find_stanza("b", BV_STANZA_CLASS), nullptr);

    // A broken reread leaves the configuration in force.
    d.write("conf", "SCHEDD_INTERVAL = soon\n");
    // The new text is checked in full before anything is replaced; "soon" is no number, so the
    // pointer and the current mark of the old cluster stay as they were.
    EXPECT_EQ(BvConfig::readConfiguration(err), -1);
    EXPECT_NE(err.str().find("conf, line 1: value \"soon\""), std::string::npos) << err.c_str();
    EXPECT_EQ(BvConfig::this_cluster, first);
    EXPECT_EQ(first->isCurrent(), 1);

    // A good reread replaces it; the old object stays readable.
    d.write("conf", "SCHEDD_INTERVAL = 45\n");
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    EXPECT_NE(BvConfig::this_cluster, first);
    EXPECT_EQ(first->isCurrent(), 0);
    // The replaced cluster keeps its own 30 while the new one answers 45, so a holder of the old
    // pointer does not see values change under it.
    EXPECT_EQ(first->intValue("SCHEDD_INTERVAL"), 30);
    EXPECT_EQ(BvConfig::this_cluster->intValue("SCHEDD_INTERVAL"), 45);

    // Stanzas of a type in name order, and stanzas added to the configuration in force.
    d.write("conf", "[class zeta]\n[class alpha]\n[class default]\nNICE = 2\n");
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    BvConfig* added = BvConfig::add_stanza("mid", BV_STANZA_CLASS);
    ASSERT_TRUE(added);
    EXPECT_EQ(static_cast<BvClass*>(added)->nice(), 2);  // from the default class
    // Adding a name that already exists gives back the same stanza and makes no second one.
    EXPECT_EQ(BvConfig::add_stanza("mid", BV_STANZA_CLASS), added);
    BT_Path* tree = BvConfig::select_tree(BV_STANZA_CLASS);
    ASSERT_TRUE(tree);
    std::vector<std::string> order;
    // Holds the position in the tree between locate_first and locate_next, so the same object has
    // to be passed through the whole walk.
    SimpleVector<BT_Path::PList> pv(0, 5);
    // The lock is held from the first to the last step, so the tree cannot change under the walk.
    tree->lock()->p();
    for (void* e = tree->locate_first(pv); e; e = tree->locate_next(pv))
        order.push_back(static_cast<BvConfig*>(e)->name().str());
    tree->lock()->v();
    // The file names zeta before alpha and mid was added later, so this order comes from the tree
    // and not from the input.
    EXPECT_EQ(order, (std::vector<std::string>{"alpha", "default", "mid", "zeta"}));
    ASSERT_TRUE(BvConfig::add_stanza("beta", BV_STANZA_CLASS));  // goes into the tree made above
    std::string key1 = "beta";
    // locate_value takes the address of a string object as its key, not the characters themselves.
    string key(key1.c_str());
    EXPECT_TRUE(tree->locate_value(pv, &key));

    // Master file faults.
    d.write("Brev.cfg", "BrevUserid root\n");
    EXPECT_EQ(BvConfig::readConfiguration(err), -1);
    EXPECT_NE(err.str().find("Brev.cfg, line 1: expected \"Key = value\""), std::string::npos) << err.c_str();
    d.write("Brev.cfg", "BrevDB = brevdsn\n");
    EXPECT_EQ(BvConfig::readConfiguration(err), -1);
    // A configuration kept in the database is read from there; this one does not exist.
    EXPECT_NE(err.str().find("configuration database brevdsn"), std::string::npos) << err.c_str();
    unsetenv("BREV_CFG");
    // With the variable gone the built-in path applies again, so this check has to follow the
    // unsetenv.
    EXPECT_EQ(BvMasterConfig::path(), "/etc/Brev.cfg");
}

// A program that names no host in its environment reads a configuration using $(HOST) with
// the machine's own name (the expansion asks for the name while the read is under way).
TEST(Config, HostExpandsToTheMachinesNameWithoutAnOverride) {
    ConfigDir d;
    std::string conf = d.write("conf", "LOG = /var/log/$(HOST)\n");
    std::string master = d.write("Brev.cfg", "BrevUserid = root\nBrevConfig = " + conf + "\n");
    setenv("BREV_CFG", master.c_str(), 1);
    unsetenv("BREV_HOSTNAME");
    // Shared with the thread because a read that hangs outlives this test: the detached thread
    // keeps its own hold on the promise.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> rc = done->get_future();
    std::thread([done] {
        string err;
        done->set_value(BvConfig::readConfiguration(err));
    }).detach();
    // A bounded wait turns a deadlock into a failure after 30 seconds. The ASSERT also leaves
    // before rc.get(), which would block for as long as the read does.
    ASSERT_EQ(rc.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the read never ended";
    ASSERT_EQ(rc.get(), 0);
    char host[256] = {0};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even when it
    // is cut.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(BvConfig::this_cluster->value("LOG").str(), "/var/log/" + std::string(host));
    unsetenv("BREV_CFG");
}

// A short name matches a full one when the first labels agree, ignoring case, but two full names
// have to agree as a whole. A common prefix is not enough: node1 is not node10, and node is not
// node1.example.com.
TEST(Config, MachineNamesMatchShortAndFullForms) {
    struct Case {
        const char *a, *b;
        int same;
    } cases[] = {
        {"node1", "node1", 1},          {"NODE1", "node1", 1},
        {"node1", "node1.example.com", 1}, {"node1.example.com", "node1", 1},
        {"node1", "node10", 0},         {"node1.a.com", "node1.b.com", 0},
        {"node1", "", 0},               {"node", "node1.example.com", 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(brev::machineNameCompare(k.a, k.b) == 0, k.same == 1) << k.a << " / " << k.b;
}

TEST(Config, InsertGivesUpTheElementWhateverTheAnswer) {
    // An element of value 1 that counts its own release. The counter lives in the test, so it can
    // still be read after the element is gone.
    struct Counted : IntElement {
        explicit Counted(int* n) : IntElement(1), released(n) {}
        void deallocate() override {
            // Counts before the delete, as the pointer to the counter is a member of the object
            // being deleted.
            ++*released;
            delete this;
        }
        int* released;
    };
    int released = 0;
    BvClass cls("c");
    // Ties the number 12345 to the keyword NICE, which is how the insert below reaches the value
    // that nice() reads.
    register_specification_name(12345, "NICE");
    EXPECT_EQ(cls.insert(12345, new Counted(&released)), 1);
    EXPECT_EQ(cls.nice(), 1);  // the value is kept, the element is not
    // No keyword was registered here for -7. The answer is left unchecked; what counts is that the
    // element is released all the same, which makes two.
    cls.insert(-7, new Counted(&released));
    EXPECT_EQ(released, 2);
}
