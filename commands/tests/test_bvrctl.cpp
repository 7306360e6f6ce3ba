// bvrctl's command line and keywords: what is refused before any configuration is read, and
// the control codes the keywords stand for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "QueryRun.h"
#include "config/CmdParms.h"
#include "core/Version.h"

using querytest::runCommand;

TEST(BvrctlOptions, RefusalsOfTheCommandLine) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* text;
    } cases[] = {
        {{"-g", "-h", "A", "stop"}, 1,
         "bvrctl: 2512-039 The -h option is not compatible with any of the following options: -g."},
        {{"-h", "A", "-g", "stop"}, 1,
         "bvrctl: 2512-039 The -g option is not compatible with any of the following options: -h."},
        {{"capture"}, 1, "bvrctl: 2512-185 No event name specified for capture. Command was not sent."},
        {{"halt"}, 1, "bvrctl: 2512-182 The keyword halt is not valid."},
        {{"-x", "stop"}, 1, "bvrctl: Usage: bvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>"},
        {{"-h"}, 1, "bvrctl: Usage: bvrctl"},
        {{"-?"}, 0, "bvrctl: Usage: bvrctl"},
        {{"stop", "-g"}, 1, "Where <keyword> is one of"},
        {{}, 1, "Where <keyword> is one of"},
    };
    for (const auto& c : cases) {
        querytest::Run r = runCommand("bvrctl", c.args, {{"BREV_CFG", "/nonexistent/Brev.cfg"}});
        std::string all = r.out + r.err;
        EXPECT_EQ(r.exitCode, c.exitCode) << all;
        EXPECT_NE(all.find(c.text), std::string::npos) << all;
    }
}

TEST(BvrctlOptions, TheVersionLineIsTheCommandsOwn) {
    querytest::Run r = runCommand("bvrctl", {"-v"}, {});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("bvrctl           4.1.0.6  ") + brev::kBuildLevel + "  2010/06/04  RHEL  5.0  203\n");
}

TEST(BvrctlOptions, KeywordsAndTheirControlCodes) {
    const struct {
        std::vector<const char*> words;
        int rc, code;
    } cases[] = {
        {{"stop"}, 0, CtlParms::CTL_STOP},
        {{"drain"}, 0, CtlParms::CTL_DRAIN},
        {{"drain", "jobmgr"}, 0, CtlParms::CTL_DRAIN_SCHEDD},
        {{"resume", "jobmgr"}, 0, CtlParms::CTL_RESUME_SCHEDD},
        {{"capture", "ev1"}, 0, CtlParms::CTL_CAPTURE},
        {{"drain", "startd"}, -1, -1},
        {{"stop", "now"}, -1, -1},
        {{"capture"}, -2, -1},
    };
    for (const auto& c : cases) {
        CtlParms p(-1);
        std::vector<char*> argv{const_cast<char*>("bvrctl")};
        for (const char* w : c.words) argv.push_back(const_cast<char*>(w));
        EXPECT_EQ(p.setResmgrCtlParms((int)argv.size(), argv.data(), 1), c.rc) << c.words[0];
        if (c.rc == 0) {
            EXPECT_EQ(p.controlCode(), c.code) << c.words[0];
        }
    }
    CtlParms p;
    char* argv[] = {const_cast<char*>("bvrctl"), const_cast<char*>("capture"), const_cast<char*>("ev1")};
    ASSERT_EQ(p.setResmgrCtlParms(3, argv, 1), 0);
    ASSERT_EQ(p.classNames.count(), 1);
    EXPECT_STREQ(p.classNames[0].c_str(), "ev1");
}

// Starting on this machine runs the configured master, with -q when asked and with the
// configured core-dump directory unless that is "/tmp".
class BvrctlStart : public querytest::CommandTest {
protected:
    BvrctlStart() : CommandTest("bvrctl", "node2", "node3") {}
};

TEST_F(BvrctlStart, TheLocalMasterGetsTheCoreDirectoryOfTheConfiguration) {
    const std::string d = cluster.dir(), args = d + "/master.args", master = d + "/master";
    {
        std::ofstream s(master);
        s << "#!/bin/sh\necho \"$@\" >> " << args << "\n";
    }
    chmod(master.c_str(), 0755);
    cluster.set("BREV_ADMIN", "root");
    cluster.set("MASTER", master);
    const struct {
        const char* dir;
        std::vector<std::string> options;
        const char* want;
    } cases[] = {
        {"/var/cores", {"start"}, "-C /var/cores"},
        {"/var/cores", {"-q", "start"}, "-q -C /var/cores"},
        {"/tmp", {"start"}, ""},
    };
    for (const auto& c : cases) {
        cluster.set("MASTER_ARGS", c.dir);
        cluster.write();
        unlink(args.c_str());
        querytest::Run r = run(c.options);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(brevtest::TestCluster::readFile(args), std::string(c.want) + "\n") << r.out << r.err;
    }
}
