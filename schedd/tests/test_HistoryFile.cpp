// The job history file: one record per ended step, each carrying the job with that step
// alone; a failed write switches job accounting off and mails the administrators once.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "model/Job.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "schedd/history/HistoryFile.h"
#include "schedd/records/ScheddRecords.h"
#include "tests/support/TempDir.h"
#include "tests/support/MailProgram.h"

namespace fs = std::filesystem;

namespace {
using brevtest::TempDir;

Job* threeStepJob() {
    Step::_allocFcn = SqStep::createSqStep;
    Job* j = Job::createNew();
    j->get_ref("test");
    j->number = 7;
    j->submitHost = "localhost";
    j->owner = "nobody";
    for (int i = 0; i < 3; i++) {
        Step* st = Step::createNew();
        j->addStep(st);
        st->number(i);
    }
    return j;
}

SqStep* stepAt(Job* j, int n) {
    UiLink<JobStep>* c = nullptr;
    JobStep* s = j->getFirstJobStep(c);
    for (int i = 0; i < n && s; i++) s = j->getNextJobStep(c);
    return dynamic_cast<SqStep*>(s);
}

// Every record of the file: the ids of the steps its job carries.
std::vector<std::vector<std::string>> readRecords(const fs::path& p) {
    std::vector<std::vector<std::string>> out;
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return out;
    FileDesc* f = new FileDesc(fd);
    BvStream s(f, true);
    s.decode();
    off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    if (size <= 0) return out;
    for (int n = 0; n < 10; n++) {
        Element* e = nullptr;
        if (!s.route(e) || !e) break;
        Job* j = dynamic_cast<Job*>(e);
        std::vector<std::string> ids;
        if (j) {
            UiLink<JobStep>* c = nullptr;
            for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c))
                ids.push_back(js->id().str());
        }
        out.push_back(ids);
        disposeElement(e);
        if (!s.skiprecord()) break;
    }
    return out;
}

// The settings of a history file `name` in the directory `d`, its accounting word `flags`.
HistorySettings settingsIn(const TempDir& d, const char* name, int* flags) {
    HistorySettings hs;
    hs.path = (fs::path(d.path()) / name).string();
    hs.acctFlags = flags;
    return hs;
}

struct CapturedMail {
    fs::path dir, script, out;
    explicit CapturedMail(const fs::path& d) : dir(d), script(d / "mail.sh"), out(d / "mail.out") {
        std::ofstream(script) << "#!/bin/sh\n"
                              << brevtest::oneMailAtATime(out.string()) << "echo \"ARGS $*\" >> " << out.string()
                              << "\ncat >> " << out.string() << "\n";
        chmod(script.c_str(), 0755);
    }
    std::string text() {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};
}  // namespace

TEST(HistoryFile, EachEndedStepIsOneRecordWithOnlyThatStep) {
    TempDir d;
    int flags = ACCT_JOBS;
    HistorySettings hs = settingsIn(d, "history", &flags);
    Job* j = threeStepJob();
    {
        JobHistoryFile h(hs);
        struct stat st {};
        ASSERT_EQ(0, stat(hs.path.c_str(), &st));
        EXPECT_EQ(0660u, st.st_mode & 0777);
        for (int i : {1, 0, 2}) {
            ASSERT_EQ(0, h.append(stepAt(j, i)));
            EXPECT_EQ(1, stepAt(j, i)->historyWritten);
        }
    }
    auto recs = readRecords(hs.path.str());
    ASSERT_EQ(3u, recs.size());
    const int order[] = {1, 0, 2};
    for (int r = 0; r < 3; r++) {
        ASSERT_EQ(1u, recs[r].size()) << "record " << r;
        EXPECT_EQ(stepAt(j, order[r])->id().str(), recs[r][0]);
    }
    EXPECT_EQ(ACCT_JOBS, flags);
    j->rel_ref("test");
}

// A write that fails part way (the file system full, here the file size limit) leaves no part
// of its record behind: once accounting is on again, the records written after it are read
// as well as those before it.
TEST(HistoryFile, ARecordThatCannotBeWrittenWholeLeavesNothingOfItself) {
    TempDir d;
    int flags = ACCT_JOBS;
    HistorySettings hs = settingsIn(d, "history", &flags);
    CapturedMail mail(d.path());
    hs.mailProgram = mail.script.string();
    hs.admins = {"root"};
    Job* j = threeStepJob();
    JobHistoryFile h(hs);
    ASSERT_EQ(0, h.append(stepAt(j, 0)));
    const auto whole = fs::file_size(hs.path.str());
    ASSERT_GT(whole, 40u);

    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &before);
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    small.rlim_cur = whole + 20;  // room for a part of the next record only
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int failed = h.append(stepAt(j, 1));
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_EQ(-1, failed);
    EXPECT_EQ(0, flags & ACCT_JOBS);
    EXPECT_EQ(whole, fs::file_size(hs.path.str()));

    flags |= ACCT_JOBS;  // accounting switched on again, as a reconfiguration does
    ASSERT_EQ(0, h.append(stepAt(j, 2)));
    EXPECT_EQ(readRecords(hs.path.str()), (std::vector<std::vector<std::string>>{{stepAt(j, 0)->id().str()},
                                                                              {stepAt(j, 2)->id().str()}}));
    j->rel_ref("test");
}

// A daemon that ended while it wrote a record left a part of it at the file's end (part of a
// fragment, or whole fragments without the record's last): the daemon started again removes
// it before it appends, so that the records after it are read.
TEST(HistoryFile, APartRecordLeftAtTheEndIsRemovedAtTheNextStart) {
    struct Case {
        const char* what;
        long keep;  // bytes of the big record left behind; 0: its first fragment whole
    };
    for (const Case c : {Case{"part of a fragment", 100}, Case{"a whole first fragment", 0}}) {
        SCOPED_TRACE(c.what);
        TempDir d;
        int flags = ACCT_JOBS;
        HistorySettings hs = settingsIn(d, "history", &flags);
        Job* j = threeStepJob();
        j->jobName = string(std::string(20000, 'n').c_str());  // a record of several fragments
        uintmax_t whole = 0;
        {
            JobHistoryFile h(hs);
            ASSERT_EQ(0, h.append(stepAt(j, 0)));
            whole = fs::file_size(hs.path.str());
            ASSERT_EQ(0, h.append(stepAt(j, 1)));
        }
        ASSERT_GT(fs::file_size(hs.path.str()), whole + 8192);
        fs::resize_file(hs.path.str(), whole + (c.keep ? c.keep : 4096));
        {
            JobHistoryFile h(hs);
            EXPECT_EQ(whole, fs::file_size(hs.path.str()));
            ASSERT_EQ(0, h.append(stepAt(j, 2)));
        }
        EXPECT_EQ(readRecords(hs.path.str()), (std::vector<std::vector<std::string>>{{stepAt(j, 0)->id().str()},
                                                                                  {stepAt(j, 2)->id().str()}}));
        j->rel_ref("test");
    }
}

// Bytes that are no record of the daemon (a mark damaged in the middle of the file, here the
// second record's) are moved to a file beside it at the next start, whole, with what follows
// them: the records before them stay and those appended afterwards are read. Where they cannot
// be kept (a link planted at that name), the file is left as it is.
TEST(HistoryFile, BytesThatAreNoRecordAreMovedAsideWholeAndNeverLost) {
    for (bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "a link in the way" : "moved aside");
        TempDir d;
        int flags = ACCT_JOBS;
        HistorySettings hs = settingsIn(d, "history", &flags);
        const std::string aside = hs.path.str() + ".damaged";
        Job* j = threeStepJob();
        uintmax_t first = 0;
        {
            JobHistoryFile h(hs);
            ASSERT_EQ(0, h.append(stepAt(j, 0)));
            first = fs::file_size(hs.path.str());
            ASSERT_EQ(0, h.append(stepAt(j, 1)));
        }
        {
            std::fstream f(hs.path.str(), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp((std::streamoff)first);
            f.write("\x7f\xff\xff\xff", 4);
        }
        std::ifstream in(hs.path.str(), std::ios::binary);
        const std::string damaged(std::istreambuf_iterator<char>(in), {});
        if (planted) {
            ASSERT_EQ(0, symlink((d.path() + "/elsewhere").c_str(), aside.c_str()));
        }
        {
            JobHistoryFile h(hs);
            if (planted) {
                std::ifstream now(hs.path.str(), std::ios::binary);
                EXPECT_EQ(damaged, std::string(std::istreambuf_iterator<char>(now), {}));
                EXPECT_FALSE(fs::exists(d.path() + "/elsewhere"));
                j->rel_ref("test");
                continue;
            }
            EXPECT_EQ(first, fs::file_size(hs.path.str()));
            ASSERT_EQ(0, h.append(stepAt(j, 2)));
        }
        std::ifstream kept(aside, std::ios::binary);
        EXPECT_EQ(damaged.substr(first), std::string(std::istreambuf_iterator<char>(kept), {}));
        EXPECT_EQ(readRecords(hs.path.str()), (std::vector<std::vector<std::string>>{{stepAt(j, 0)->id().str()},
                                                                                  {stepAt(j, 2)->id().str()}}));
        j->rel_ref("test");
    }
}

TEST(HistoryFile, PermissionTextSetsTheModeAndALinkIsNeverFollowed) {
    TempDir d;
    int flags = ACCT_JOBS;
    HistorySettings hs = settingsIn(d, "history", &flags);
    hs.permission = "640";
    { JobHistoryFile h(hs); }
    struct stat st {};
    ASSERT_EQ(0, stat(hs.path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);

    // A link at the path: nothing is written through it and the target keeps its mode.
    fs::path target = fs::path(d.path()) / "target";
    std::ofstream(target) << "keep";
    chmod(target.c_str(), 0600);
    fs::path link = fs::path(d.path()) / "linked";
    fs::create_symlink(target, link);
    CapturedMail mail(d.path());
    hs.path = link.string();
    hs.mailProgram = mail.script.string();
    hs.admins = {"root", "operator"};
    hs.hostName = "node1";
    Job* j = threeStepJob();
    {
        JobHistoryFile h(hs);
        EXPECT_EQ(-1, h.append(stepAt(j, 0)));
        EXPECT_EQ(0, stepAt(j, 0)->historyWritten);
    }
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(4, st.st_size);
    // Job accounting is off and the administrators got exactly one mail.
    EXPECT_EQ(0, flags & ACCT_JOBS);
    std::string m = mail.text();
    EXPECT_NE(std::string::npos, m.find("ARGS -oi -- root operator"));
    EXPECT_NE(std::string::npos, m.find("Problem with history file."));
    EXPECT_NE(std::string::npos, m.find("Accounting has been disabled on machine: node1."));
    EXPECT_NE(std::string::npos, m.find("bvrctl -h node1 reconfig or bvrctl -h node1 recycle."));
    size_t first = m.find("ARGS");
    EXPECT_EQ(std::string::npos, m.find("ARGS", first + 1));
    j->rel_ref("test");
}

TEST(HistoryFile, InitAndCompleteForTheHistoryFetch) {
    TempDir d;
    int flags = ACCT_JOBS;
    HistorySettings hs = settingsIn(d, "history", &flags);
    Job* j = threeStepJob();
    JobHistoryFile h(hs);
    EXPECT_EQ(-1, h.init());  // empty: nothing to send
    h.complete(0);
    ASSERT_EQ(0, h.append(stepAt(j, 0)));
    EXPECT_EQ(1, h.init());
    h.complete(1);  // sent and acknowledged: emptied
    EXPECT_EQ(0u, fs::file_size(hs.path.str()));
    // Accounting switched off meanwhile: complete closes the file.
    flags = 0;
    EXPECT_EQ(-1, h.init());
    h.complete(0);
    EXPECT_EQ(nullptr, h.desc());
    j->rel_ref("test");
}

TEST(HistoryFile, ReservationTextsAreAllTriedAndOneFailureMails) {
    TempDir d;
    int flags = ACCT_RESERVATIONS | ACCT_JOBS;
    HistorySettings hs = settingsIn(d, "reservations", &flags);
    {
        ReservationHistoryFile r(hs);
        EXPECT_EQ(0, r.append("r1", {"one\n", "two\n", "three\n"}));
    }
    std::ifstream in(hs.path.str());
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ("one\ntwo\nthree\n", all);
    EXPECT_EQ(ACCT_RESERVATIONS | ACCT_JOBS, flags);

    // A file that cannot be opened: reservation accounting goes off, job accounting stays.
    CapturedMail mail(d.path());
    hs.path = (fs::path(d.path()) / "missing" / "reservations").string();
    hs.mailProgram = mail.script.string();
    hs.admins = {"root"};
    ReservationHistoryFile r(hs);
    EXPECT_EQ(-1, r.append("host.5.r", {"a", "b"}));
    EXPECT_EQ(ACCT_JOBS, flags);
    std::string m = mail.text();
    EXPECT_NE(std::string::npos,
              m.find("Error appending reservation host.5.r to the reservation history file, errno = 2."));
}
