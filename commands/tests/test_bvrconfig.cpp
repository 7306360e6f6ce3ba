// bvrconfig: its option rules and exit codes, the conversion of -c words, the display of -d
// results, and the program run against a SQLite data source: -i with the master
// configuration file's rewrite and roll-back, -t, -d and -c.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QueryRun.h"
#include "commands/CmdUtil.h"
#include "commands/ConfigCommand.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Result {
    int exitCode = -1;
    std::string out, err;
};

// A data source, a location file naming it, a master configuration file and a root prefix
// without a sample configuration, in one directory every user may read.
struct Site {
    brevtest::TempDir tmp{"bvrconfig"};
    std::string dir = tmp.path();
    std::string master = dir + "/Brev.cfg";
    std::string dsn = "brevtestcfg";
    std::string tmpdir = dir + "/tmp";

    Site() {
        chmod(dir.c_str(), 0755);
        mkdir(tmpdir.c_str(), 0700);
        std::ofstream(dir + "/odbc.ini") << "[" << dsn << "]\nDriver = SQLite3\nDatabase = " << dir << "/cfg.db\n";
        std::ofstream(dir + "/Brev.dsn") << "DSN = " << dsn << "\n";
    }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    }
    // Starts bvrconfig with `in` as its standard input, as `user` when given; its output goes
    // to the files stdout and stderr of the directory.
    pid_t start(const std::vector<std::string>& args, int in, const std::string& user = "",
                bool withDsnFile = true) const {
        uid_t uid = 0;
        gid_t gid = 0;
        if (!user.empty()) {
            struct passwd* pw = getpwnam(user.c_str());
            if (!pw) return -1;
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
        std::string out = dir + "/stdout", err = dir + "/stderr";
        pid_t p = fork();
        if (p == 0) {
            setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
            setenv("BREV_CFG", master.c_str(), 1);
            setenv("TMPDIR", tmpdir.c_str(), 1);
            setenv("BREV_ROOT_PREFIX", (dir + "/root").c_str(), 1);
            setenv("BREV_DSN_FILE", (dir + (withDsnFile ? "/Brev.dsn" : "/no.dsn")).c_str(), 1);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            if (!user.empty() && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
            std::string path = std::string(BREV_BIN_DIR) + "/bvrconfig";
            std::vector<char*> av{const_cast<char*>("bvrconfig")};
            for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
            av.push_back(nullptr);
            execv(path.c_str(), av.data());
            _exit(127);
        }
        return p;
    }
    Result finish(pid_t p) const {
        Result r;
        int st = 0;
        if (p > 0) waitpid(p, &st, 0);
        r.exitCode = p > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(dir + "/stdout");
        r.err = slurp(dir + "/stderr");
        return r;
    }
    // Runs bvrconfig with `input` as its standard input.
    Result run(const std::vector<std::string>& args, const std::string& input = "", const std::string& user = "",
               bool withDsnFile = true) const {
        std::string in = dir + "/stdin";
        std::ofstream(in) << input;
        int fd = ::open(in.c_str(), O_RDONLY);
        pid_t p = start(args, fd, user, withDsnFile);
        close(fd);
        return finish(p);
    }
    // -i -q of the example and a file of this test.
    Result init(const std::string& extra) const {
        return run({"-i", "-q", "-f", std::string(BREV_SOURCE_DIR) + "/etc/Brev_config", write("extra", extra)});
    }
    std::vector<std::string> tmpFiles() const {
        std::vector<std::string> out;
        DIR* d = opendir(tmpdir.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }
};

bool root() { return geteuid() == 0; }

const char* kExtra = "[machine hostA]\nADDRESS = 127.0.0.5\n[machine hostB]\nADDRESS = 127.0.0.6\nMACHINE_GROUP = grp1\n"
                     "[machine_group grp1]\nCLASS = big\n";

std::vector<std::string> convert(std::vector<std::string> words) {
    std::vector<std::string> items = strings_convert(words, '=');
    if (items.empty()) return {"<fails>"};
    return items;
}

}  // namespace

TEST(Bvrconfig, OptionRulesAndExitCodes) {
    Site s;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* text;
    } cases[] = {
        {{"-i", "-d", "x"}, 1, "bvrconfig: 2512-038 The -i option and the -d option are not compatible."},
        {{"-d", "x", "-i"}, 1, "bvrconfig: 2512-038 The -i option and the -d option are not compatible."},
        {{"-d", "x", "-c", "a=1"}, 1, "2512-038 The -d option and the -c option are not compatible."},
        {{"-c", "a=1", "-i"}, 1, "2512-038 The -i option and the -c option are not compatible."},
        {{"-?"}, 1, "bvrconfig: Usage: bvrconfig -? | -H"},
        {{"-h", "hostA"}, 255, "Usage:"},
        {{"-f", "x"}, 255, "Usage:"},
        {{"-t", "x", "-d", "a"}, 255, "Usage:"},
        {{"-c", "x"}, 255, "Usage:"},
        {{"-c", "=", "1"}, 255, "Usage:"},
        {{"-d"}, 255, "Usage:"},
        {{"-i", "-t"}, 255, "Usage:"},
        {{"-x"}, 255, "Usage:"},
        {{"-q"}, 255, "Usage:"},
        {{}, 255, "Usage:"},
        {{"-d", "max_starters"}, 255, "2539-355 Error processing configuration file. Brev.cfg"},
    };
    for (const Case& c : cases) {
        Result r = s.run(c.args);
        std::string what;
        for (auto& a : c.args) what += a + " ";
        EXPECT_EQ(r.exitCode, c.exitCode) << what << r.err;
        EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << what << r.out << r.err;
    }
    Result v = s.run({"-v"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.out.rfind("bvrconfig        4.1.0.7", 0), 0u) << v.out;
    Result h = s.run({"-H"});
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_NE(h.out.find("-q  Quiet mode for initialization database procedure."), std::string::npos);
    s.write("Brev.cfg", "BrevConfig = /etc/Brev_config\n");
    Result nodb = s.run({"-d", "max_starters"});
    EXPECT_EQ(nodb.exitCode, 255);
    EXPECT_NE(nodb.err.find("2544-017 A value for the keyword BrevDB is not specified"), std::string::npos);
}

TEST(Bvrconfig, WordsConvertIntoKeywordValueItems) {
    struct Case {
        std::vector<std::string> words, items;
    } cases[] = {
        {{"a=1", "2", "b=3"}, {"a=1 2", "b=3 "}},
        {{"a", "=", "1"}, {"a = 1 "}},
        {{"class=a", "b", "c"}, {"class=a b c "}},
        {{"start=(load", ">=", "1)", "x=y"}, {"start=(load >= 1)", "x=y "}},
        {{"a!=b"}, {"<fails>"}},
        {{"=1"}, {"<fails>"}},
        {{"a", "=", "=", "1"}, {"<fails>"}},
        {{"words", "a=1"}, {"<fails>"}},
        {{"x"}, {"<fails>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(convert(c.words), c.items) << c.words[0];
}

TEST(Bvrconfig, DisplayResultsPrintTheirMessages) {
    struct Case {
        const char* text;
        const char* printed;
    } cases[] = {
        {"default:max_starters=NULL", "No configured default value has been set for max_starters.\n"},
        {"hostA:max_starters=NULL", "No configured value has been set for max_starters on hostA.\n"},
        {"hostA:max_starters=#default#4",
         "No configured value has been set for max_starters on hostA.\nThe configured default value: 4 is used.\n"},
        {"hostA:class=#grp1#big",
         "No configured value has been set for class on hostA.\nThe configured value from machine group grp1 big is "
         "used.\n"},
        {"DEFAULT:max_starters=2", "max_starters = 2\n"},
        {"hostA:max_starters=4", "hostA:max_starters = 4\n"},
        {"hostA:expr=(a == b)", "hostA:expr = (a == b)\n"},
        {"hostA:max_starters=", ""},
        {"hostA:max_starters", ""},
    };
    for (const Case& c : cases) {
        querytest::Capture cap;
        show_config_result(c.text);
        EXPECT_EQ(cap.out(), c.printed) << c.text;
    }
}

TEST(Bvrconfig, InitialiseRewritesTheMasterFileAndLoadsTheFiles) {
    if (!root()) BREV_SKIP_UNLESS_CI("-i must run as root");
    Site s;
    s.write("Brev.cfg", "# master file\nBrevUserid = root\nBrevDB = olddb\nBrevConfig = /etc/Brev_config\n"
                        "BrevConfigShmKey = 0x4c00\n");
    chmod(s.master.c_str(), 0640);
    Result r = s.init(kExtra);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Brevane tables are being created in the " + s.dsn + " database."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("bvrconfig: The database initialization has completed."), std::string::npos) << r.out;
    EXPECT_EQ(slurp(s.master), "# master file\nBrevUserid = root\n#BrevDB = olddb\n#BrevConfig = /etc/Brev_config\n"
                               "BrevConfigShmKey = 0x4c00\nBrevDB = " + s.dsn + "\n");
    struct stat st {};
    ASSERT_EQ(stat(s.master.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Again, without -q: "n" and the end of input leave the file as it is.
    std::string before = slurp(s.master);
    for (const char* answer : {"n\n", "", "maybe\nN\n"}) {
        Result again = s.run({"-i", "-f", std::string(BREV_SOURCE_DIR) + "/etc/Brev_config"}, answer);
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_NE(again.out.find("already contains Brevane configuration data.\nDo you want to replace"),
                  std::string::npos)
            << again.out;
        EXPECT_NE(again.out.find("bvrconfig: The database was not initialized."), std::string::npos) << again.out;
        EXPECT_EQ(slurp(s.master), before);
    }
    // Answered "y" twice it loads.
    Result yes = s.run({"-i", "-f", s.dir + "/extra", std::string(BREV_SOURCE_DIR) + "/etc/Brev_config"}, "y\ny\n");
    EXPECT_EQ(yes.exitCode, 0) << yes.out << yes.err;
    EXPECT_NE(yes.out.find("Continue? (y/n)"), std::string::npos);
    EXPECT_NE(yes.out.find("The database initialization has completed."), std::string::npos);

    // Faulty files: the messages, a roll-back of this run's change, the failure as exit code.
    s.write("Brev.cfg", "BrevDB = other\n");
    Result bad = s.run({"-i", "-q", "-f", s.write("bad", "[machine x]\nMAX_STARTERS = many\n")});
    EXPECT_EQ(bad.exitCode, 256 - 3);
    EXPECT_NE(bad.err.find("2544-013 Configuration errors were found"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("bad, line 2"), std::string::npos) << bad.err;
    EXPECT_EQ(slurp(s.master), "BrevDB = other\n");
}

TEST(Bvrconfig, TerminationAtAQuestionRollsTheMasterFileBack) {
    if (!root()) BREV_SKIP_UNLESS_CI("-i must run as root");
    Site s;
    s.write("Brev.cfg", "BrevDB = olddb\nBrevConfig = /etc/Brev_config\n");
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t p = s.start({"-i", "-f", std::string(BREV_SOURCE_DIR) + "/etc/Brev_config"}, in[0]);
    close(in[0]);
    bool asked = brevtest::waitForText(s.dir + "/stdout", "Continue? (y/n)");
    kill(p, SIGTERM);
    Result r = s.finish(p);
    close(in[1]);
    ASSERT_TRUE(asked) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("The database was not initialized."), std::string::npos) << r.out;
    EXPECT_EQ(slurp(s.master), "BrevDB = olddb\nBrevConfig = /etc/Brev_config\n");
}

TEST(Bvrconfig, InitialiseRefusalsAndEmptyFileList) {
    Site s;
    s.write("Brev.cfg", "BrevDB = x\n");
    Result user = s.run({"-i", "-q"}, "", "nobody");
    if (user.exitCode == -1) BREV_SKIP_UNLESS_CI("no user nobody");
    EXPECT_EQ(user.exitCode, 255);
    EXPECT_NE(user.err.find("bvrconfig: 2539-615 The -i command must be run as root."), std::string::npos) << user.err;
    EXPECT_EQ(slurp(s.master), "BrevDB = x\n");
    if (!root()) BREV_SKIP_UNLESS_CI("-i must run as root");

    // No files at all: the master file goes back as it was and the command fails.
    s.write("Brev.cfg", "BrevUserid = root\n");
    Result none = s.run({"-i", "-q"});
    EXPECT_EQ(none.exitCode, 1) << none.out << none.err;
    EXPECT_NE(none.err.find("2544-012 No configuration files are found"), std::string::npos);
    EXPECT_NE(none.out.find("The database was not initialized."), std::string::npos);
    EXPECT_EQ(slurp(s.master), "BrevUserid = root\n");

    // No data source anywhere.
    Result nodsn = s.run({"-i", "-q"}, "", "", false);
    EXPECT_EQ(nodsn.exitCode, 1);
    EXPECT_NE(nodsn.err.find("2544-011 No Data Source Name (DSN) was provided"), std::string::npos);
    // An unreachable one: rolled back.
    s.write("odbc.ini", "");
    Result unreachable = s.run({"-i", "-q", "-f", std::string(BREV_SOURCE_DIR) + "/etc/Brev_config"});
    EXPECT_EQ(unreachable.exitCode, 255);
    EXPECT_NE(unreachable.err.find("2544-001 Cannot connect to the database defined by the DSN stanza " + s.dsn),
              std::string::npos)
        << unreachable.err;
    EXPECT_EQ(slurp(s.master), "BrevUserid = root\n");
    EXPECT_EQ(access((s.dir + "/Brev.cfg.new").c_str(), F_OK), -1);
}

TEST(Bvrconfig, ClusterToolkitFileLoadsThroughTemporaryFiles) {
    if (!root()) BREV_SKIP_UNLESS_CI("-i must run as root");
    Site s;
    std::string cluster = s.write("cluster.conf",
                                  "# toolkit file\n"
                                  "bv-config:\n"
                                  "NOTE = from the toolkit\n"
                                  "other-stanza:\n"
                                  "NOTE = not taken\n"
                                  "bv-regions: east\n"
                                  "  east = node1\n");
    Result r = s.run({"-i", "-q", "-f", std::string(BREV_SOURCE_DIR) + "/etc/Brev_config", "-t", cluster});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(cluster), std::string::npos);
    EXPECT_TRUE(s.tmpFiles().empty());
    Result d = s.run({"-d", "note", "admin_file"});
    EXPECT_EQ(d.exitCode, 0) << d.err;
    EXPECT_NE(d.out.find("note = from the toolkit\n"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("admin_file = " + s.tmpdir + "/Brev_admin."), std::string::npos) << d.out;

    // The conversion itself: with only a bv-config stanza no ADMIN_FILE line.
    std::string out = s.dir + "/conf", admin = s.dir + "/admin";
    EXPECT_EQ(gen_tmp_configs(s.write("one", "bv-config: A = 1\nB = 2\n").c_str(), out.c_str(), admin.c_str()), 1);
    EXPECT_EQ(slurp(out), "# Automatically generated from stanza bv-config of file " + s.dir +
                              "/one.\n# bv-config:\n A = 1\nB = 2\n");
    EXPECT_EQ(gen_tmp_configs((s.dir + "/missing").c_str(), out.c_str(), admin.c_str()), 0);
}

TEST(Bvrconfig, DisplayAndChangePerMachine) {
    if (!root()) BREV_SKIP_UNLESS_CI("-i must run as root");
    Site s;
    ASSERT_EQ(s.init(std::string(kExtra) + "[machine default]\nMAX_STARTERS = 2\n").exitCode, 0);

    Result unset = s.run({"-d", "max_jobs"});
    EXPECT_EQ(unset.exitCode, 0) << unset.err;
    EXPECT_EQ(unset.out, "No configured default value has been set for max_jobs.\n");
    Result inherited = s.run({"-h", "hostA", "-d", "max_starters"});
    EXPECT_EQ(inherited.out,
              "No configured value has been set for max_starters on hostA.\nThe configured default value: 2 is used.\n");
    Result group = s.run({"-h", "hostB", "-d", "class"});
    EXPECT_EQ(group.out,
              "No configured value has been set for class on hostB.\nThe configured value from machine group grp1 big "
              "is used.\n");

    Result set = s.run({"-h", "hostA", "-c", "max_starters=4"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(s.run({"-h", "hostA", "-d", "max_starters"}).out, "hostA:max_starters = 4\n");

    const std::string tricky = "it's \"quoted\"; DROP TABLE RBV_Keyword; --";
    Result t = s.run({"-h", "hostA", "hostB", "-c", "note=" + tricky, "max_starters", "=", "3"});
    EXPECT_EQ(t.exitCode, 0) << t.err;
    EXPECT_EQ(s.run({"-h", "hostA", "hostB", "-d", "note", "max_starters"}).out,
              "hostA:note = " + tricky + "\nhostA:max_starters = 3\nhostB:note = " + tricky +
                  "\nhostB:max_starters = 3\n");

    // Wrong values and hosts are refused and change nothing.
    Result bad = s.run({"-h", "hostA", "-c", "max_starters=lots"});
    EXPECT_EQ(bad.exitCode, 256 - 3);
    EXPECT_NE(bad.err.find("2544-013"), std::string::npos);
    Result nohost = s.run({"-h", "nosuch", "-d", "max_starters"});
    EXPECT_EQ(nohost.exitCode, 256 - 3);
    EXPECT_NE(nohost.err.find("nosuch is not a machine of the configuration"), std::string::npos) << nohost.err;

    // A user who is neither root nor an administrator changes nothing, even where the
    // database itself would let him write.
    // (The database is named by a connection string: run as another user, the driver does not
    // take the data source's settings from this test's odbc.ini.)
    chmod(s.dir.c_str(), 0777);
    chmod((s.dir + "/cfg.db").c_str(), 0666);
    s.write("Brev.cfg", "BrevDB = Driver=SQLite3;Database=" + s.dir + "/cfg.db\n");
    Result shown = s.run({"-h", "hostA", "-d", "max_starters"}, "", "nobody");
    if (shown.exitCode == -1) BREV_SKIP_UNLESS_CI("no user nobody");
    EXPECT_EQ(shown.out, "hostA:max_starters = 3\n") << shown.err;
    Result refused = s.run({"-h", "hostA", "-c", "max_starters=9"}, "", "nobody");
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("neither root nor a Brevane administrator"), std::string::npos) << refused.err;
    EXPECT_EQ(s.run({"-h", "hostA", "-d", "max_starters"}).out, "hostA:max_starters = 3\n");
}

TEST(Bvrconfig, InitialiseNeverShowsThePasswordOfTheDataSource) {
    if (!root()) BREV_SKIP_UNLESS_CI("-i must run as root");
    Site s;
    const std::string dsn = "DSN=" + s.dsn + ";PWD=s3cret", shown = "DSN=" + s.dsn + ";PWD=*****";
    std::ofstream(s.dir + "/Brev.dsn") << "DSN = " << dsn << "\n";
    s.write("Brev.cfg", "BrevUserid = root\n");
    const std::string files = std::string(BREV_SOURCE_DIR) + "/etc/Brev_config";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input, expected;
        bool unreachable;
    } cases[] = {
        {"a new database", {"-i", "-q", "-f", files}, "", "Brevane tables are being created in the " + shown + " database.", false},
        {"a filled one, quiet", {"-i", "-q", "-f", files}, "", "The database specified, " + shown + ", already contains", false},
        {"a filled one, asked", {"-i", "-f", files}, "n\n", "The database specified, " + shown + ", already contains", false},
        {"an unreachable one", {"-i", "-q", "-f", files}, "",
         "2544-001 Cannot connect to the database defined by the DSN stanza " + shown + ".", true},
    };
    for (const Case& c : cases) {
        if (c.unreachable) s.write("odbc.ini", "");
        Result r = s.run(c.args, c.input);
        EXPECT_NE((r.out + r.err).find(c.expected), std::string::npos) << c.what << ":\n" << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << c.what << ":\n" << r.out << r.err;
    }
}

TEST(Bvrconfig, CommandLinesAndTheirAnswersToTheByte) {
    Site s;
    const std::string usage =
        "bvrconfig: Usage: bvrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] "
        "{-d keywords ... | -c keyword=value ...}\n";
    auto clash = [&](const char* a, const char* b) {
        return std::string("bvrconfig: 2512-038 The ") + a + " option and the " + b + " option are not compatible.\n" +
               usage;
    };
    // -i goes on to its root check; -d and -c to the master configuration file, absent here.
    const std::string notRoot = "bvrconfig: 2539-615 The -i command must be run as root.\n";
    const std::string noMaster = "bvrconfig: 2539-355 Error processing configuration file. Brev.cfg\n";
    const std::vector<querytest::Line> lines = {
        {{"-i"}, 255, "", notRoot},
        {{"-i", "-q", "-f", "a", "b", "-t", "c"}, 255, "", notRoot},
        {{"-i", "-i"}, 255, "", notRoot},
        {{"-d", "max_starters", "class"}, 255, "", noMaster},
        {{"-h", "hostA", "hostB", "-c", "a=1", "b", "=", "2"}, 255, "", noMaster},
        {{"-c", "a=1", "-h", "hostA"}, 255, "", noMaster},
        {{"-d", "a", "-d", "b"}, 255, "", noMaster},
        {{"-q", "-d", "a"}, 255, "", noMaster},
        {{"-v"}, 0, "bvrconfig        4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n", ""},
        {{"-x", "-v"}, 0, "bvrconfig        4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n", ""},
        {{"-?"}, 1, "", usage},
        // Every pair the command refuses, in both orders: the message names them in one order.
        {{"-i", "-d", "x"}, 1, "", clash("-i", "-d")},
        {{"-d", "x", "-i"}, 1, "", clash("-i", "-d")},
        {{"-i", "-c", "a=1"}, 1, "", clash("-i", "-c")},
        {{"-c", "a=1", "-i"}, 1, "", clash("-i", "-c")},
        {{"-d", "x", "-c", "a=1"}, 1, "", clash("-d", "-c")},
        {{"-c", "a=1", "-d", "x"}, 1, "", clash("-d", "-c")},
        // Options of the wrong mode, missing lists and values, unknown options.
        {{"-f", "x"}, 255, "", usage},
        {{"-t", "x", "-d", "a"}, 255, "", usage},
        {{"-h", "hostA"}, 255, "", usage},
        {{"-h", "hostA", "-i"}, 255, "", usage},
        {{"-c", "x"}, 255, "", usage},
        {{"-c", "=", "1"}, 255, "", usage},
        {{"-d"}, 255, "", usage},
        {{"-c", "-d", "x"}, 255, "", usage},
        {{"-i", "-f"}, 255, "", usage},
        {{"-i", "-t"}, 255, "", usage},
        {{"-i", "-t", "-q"}, 255, "", usage},
        {{"-q"}, 255, "", usage},
        {{}, 255, "", usage},
        {{"-x"}, 255, "", usage},
        {{"-ii"}, 255, "", usage},
        {{"-d", "k\xc3\xa9"}, 255, "",
         "bvrconfig: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n"},
    };
    // As a user other than root when the test may change its user, so that -i stops at its check.
    const std::string user = root() ? "nobody" : "";
    for (const querytest::Line& l : lines) {
        std::string what = "bvrconfig";
        for (const std::string& a : l.args) what += " " + a;
        Result r = s.run(l.args, "", user);
        EXPECT_EQ(r.exitCode, l.exitCode) << what;
        EXPECT_EQ(r.out, l.out) << what << "\nout: " << querytest::literal(r.out);
        EXPECT_EQ(r.err, l.err) << what << "\nerr: " << querytest::literal(r.err);
    }
    Result h = s.run({"-H", "-?"});
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_EQ(h.out.substr(0, usage.size() + 1), usage + "\n");
    EXPECT_EQ(h.err, "");
}
