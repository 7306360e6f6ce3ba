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

// A program the command runs that is not installed is named; the command fails.
TEST(BvrctlOptions, AProgramThatIsNotThereIsNamed) {
    querytest::Run r = runCommand("bvrctl", {"rmshm"},
                                  {{"BREV_CFG", "/nonexistent/Brev.cfg"}, {"BREV_ROOT_PREFIX", "/nonexistent"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE((r.out + r.err).find("bvrctl: 2512-034 File /nonexistent/usr/bin/Brev_configurator not found."),
              std::string::npos)
        << r.out << r.err;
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

TEST(BvrctlOptions, CommandLinesAndTheirAnswersToTheByte) {
    const std::string shortUsage = "bvrctl: Usage: bvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
    const std::string longUsage = shortUsage +
                                  "\t-H means \"display usage\"\n"
                                  "\t-v means \"display command version\"\n"
                                  "\t-q means \"display error messages only\"\n"
                                  "\t-g means \"send command to all machines in the cluster\"\n"
                                  "\t-h means \"send command to <hostname>\"\n"
                                  "Where <keyword> is one of\n"
                                  "\t\"version\"\n\t\"start\"\n\t\"stop\"\n\t\"recycle\"\n\t\"reconfig\"\n\t\"dumplogs\"\n"
                                  "\t\"drain [jobmgr]\"\n\t\"resume [jobmgr]\"\n\t\"capture <eventname>\"\n\t\"ckconfig\"\n"
                                  "\t\"rmshm\"\n";
    // A command line that passes the options goes on to the configuration, absent here.
    const std::string noConfig = "bvrctl: 2512-023 Could not obtain configuration data.\n";
    const std::string version = std::string("bvrctl           4.1.0.6  ") + brev::kBuildLevel +
                                "  2010/06/04  RHEL  5.0  203\n";
    auto clash = [&](const char* opt, const char* list) {
        return std::string("bvrctl: 2512-039 The ") + opt + " option is not compatible with any of the following options: " +
               list + ".\n";
    };
    const std::vector<querytest::Line> lines = {
        {{"stop"}, 1, "", noConfig},
        {{"-q", "stop"}, 1, "", noConfig},
        {{"-g", "drain", "jobmgr"}, 1, "", noConfig},
        {{"-h", "A", "capture", "ev1"}, 1, "", noConfig},
        {{"-hA", "stop"}, 1, "", noConfig},
        {{"-qg", "stop"}, 1, "", noConfig},
        {{"-g", "-g", "stop"}, 1, "", noConfig},
        {{"-v"}, 0, version, ""},
        {{"-q", "-v", "-x"}, 0, version, ""},
        {{"-H"}, 0, longUsage, ""},
        {{"-q", "-H"}, 0, "", ""},
        {{"-?"}, 0, shortUsage, ""},
        {{"-a", "stop"}, 1, longUsage, ""},
        {{"-s"}, 1, longUsage, ""},
        // The pair the command refuses, in both orders.
        {{"-g", "-h", "A", "stop"}, 1, shortUsage, clash("-h", "-g")},
        {{"-h", "A", "-g", "stop"}, 1, shortUsage, clash("-g", "-h")},
        // -h counts whatever host it names, an empty one too.
        {{"-h", "", "-g", "stop"}, 1, shortUsage, clash("-g", "-h")},
        // A missing host, an unknown option, a missing or misplaced keyword.
        {{"-h"}, 1, shortUsage, ""},
        {{"-x", "stop"}, 1, shortUsage, ""},
        {{}, 1, longUsage, ""},
        {{"-q"}, 1, "", ""},
        {{"-"}, 1, longUsage, ""},
        {{"stop", "-g"}, 1, longUsage, ""},
        {{"halt"}, 1, longUsage, "bvrctl: 2512-182 The keyword halt is not valid.\n"},
        {{"-q", "halt"}, 1, "", "bvrctl: 2512-182 The keyword halt is not valid.\n"},
        {{"capture"}, 1, longUsage, "bvrctl: 2512-185 No event name specified for capture. Command was not sent.\n"},
        {{"st\xc3\xb6p"}, 1, "",
         "bvrctl: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n"},
    };
    querytest::expectLines("bvrctl", {{"BREV_CFG", "/nonexistent/Brev.cfg"}}, lines);
}
