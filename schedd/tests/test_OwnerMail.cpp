// Owner mail: which notification settings mail for which ends, what the composers write,
// and the recipient handed to the mail program.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "daemon/LocalMailer.h"
#include "daemon/MailQueue.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqMail.h"
#include "tests/support/TempDir.h"
#include "tests/support/MailProgram.h"

namespace fs = std::filesystem;

namespace {
// Keeps the lines the composers add.
struct CaptureMailer : Mailer {
    // The code under test gets its mailers from makeMailer and the tests hold no pointer to them,
    // so sent bodies land in this class-wide list. It must be cleared before each case, or the
    // counts add up.
    static inline std::vector<std::string> sent;  // one body per send
    std::string to, host, subject, body;
    void initialize(const string& t, const string& h, const string& s) override {
        to = t.str();
        host = h.str();
        subject = s.str();
    }
    // Adds the formatted text with no newline of its own, so line ends in the body come from the
    // composers' formats. The buffer cuts a single call's text at 4095 characters.
    void append_line(const char* f, ...) override {
        va_list ap;
        va_start(ap, f);
        char buf[4096];
        vsnprintf(buf, sizeof buf, f, ap);
        va_end(ap);
        body += buf;
    }
    // Joins the fields into a fixed head that the tests match as a prefix. An empty host still
    // leaves its two spaces, which gives "HOST  SUBJECT".
    int send() override {
        sent.push_back("TO " + to + " HOST " + host + " SUBJECT " + subject + "\n" + body);
        return 0;
    }
};

// Builds a job with one step and its scheduler record. Number 3 on host "sched" is what yields the
// expected subject "sched.3"; withTask false leaves the step without node, task or executable.
struct StepFixture {
    Job* job;
    SqStep* st;
    ScheddStep* rec;
    explicit StepFixture(bool withTask = true) {
        // Both factories must be set before a step or machine is made: the static_cast to SqStep
        // below is valid because createNew goes through this one.
        Step::_allocFcn = SqStep::createSqStep;
        Machine::_allocFcn = ScheddMachine::allocateMachine;
        job = Job::createNew();
        job->get_ref("test");
        job->number = 3;
        job->submitHost = "subhost";
        job->scheddHost = "sched";
        job->owner = "alice";
        job->submitTime = 1000;
        st = static_cast<SqStep*>(Step::createNew());
        st->stepVars(new StepVars());
        if (withTask) {
            Node* n = new Node();
            Task* t = new Task();
            t->type = Task::TASK_MASTER;
            t->taskVars()->executable("/bin/prog");
            t->taskVars()->execArgs = "-x 1";
            n->addTask(t);
            st->addNode(n);
        }
        job->addStep(st);
        st->number(0);
        rec = new ScheddStep(st);
    }
    ~StepFixture() {
        // The record was built on the step, so it is deleted while the job that carries the step
        // is still referenced.
        delete rec;
        job->rel_ref("test");
    }
    StepVars* vars() { return st->stepVars(); }
};
// make takes no arguments, so the path of the mail program reaches it through the static member,
// which a test must fill before a mail is sent.
struct Factory {
    static inline std::string program;
    static Mailer* make() {
        auto* m = new LocalMailer;
        m->setProgram(program);
        return m;
    }
};
}  // namespace

// Checks the decision function alone, with no job or mailer. Under Error, state 8 with code 0x100
// is not mailed but with code 9 it is: read as wait statuses, the first is an ordinary exit with
// 1, the second a death by signal 9.
TEST(OwnerMail, NotificationDecisionTable) {
    struct Case {
        int notification, id, state, code;
        bool error, mail;
    } cases[] = {
        // Always
        {0, 1, 8, 0, false, true}, {0, 1, 11, 0, false, true}, {0, 3, 9, 0, false, true},
        // Error: a signal, not runnable, the non-restartable and reject-limit mails, or an error
        {1, 1, 8, 0x100, false, false}, {1, 1, 8, 9, false, true}, {1, 2, 13, 0, false, true},
        {1, 0, 10, 0, false, true}, {1, 3, 9, 0, false, true}, {1, 1, 10, 0, true, true},
        {1, 1, 11, 0, false, false},
        // Start and Never: never mail, not even at the reject limit
        {2, 1, 8, 0, true, false}, {2, 3, 9, 0, false, false}, {3, 3, 10, 0, false, false},
        {3, 0, 10, 0, true, false},
        // Complete: completed or not runnable, else only with an error
        {4, 1, 8, 0x100, false, true}, {4, 2, 13, 0, false, true}, {4, 1, 11, 0, false, false},
        {4, 1, 11, 0, true, true}, {4, 1, 10, 0, false, false}, {4, 3, 9, 0, false, true},
        // Out of range
        {5, 1, 8, 0, true, false}, {-1, 0, 10, 0, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.mail, SqMail::mailWanted(c.notification, c.id, c.state, c.code, c.error))
            << "notification " << c.notification << " id " << c.id << " state " << c.state;
}

TEST(OwnerMail, WhichEndsAreMailedAndToWhom) {
    // The cast gives the lambda the return type Mailer*, as Factory::make has.
    SqMail::makeMailer = [] { return static_cast<Mailer*>(new CaptureMailer); };
    // Each row has notification 0, the setting that mails for the ends in the table above, so a
    // row without mail is refused on other grounds: job kind, step type, record flag, or the event
    // and state.
    struct Case {
        const char* what;
        int kind, stepType, flags, notification, id, state;
        const char* notify;
        bool mail;
        const char* head;
    } cases[] = {
        {"api job", 1, 0, 0, 0, 1, 8, "", false, ""},
        {"canceled", 0, 0, 0, 0, 1, 12, "", false, ""},
        {"terminated", 0, 0, 0, 0, 1, 14, "", false, ""},
        {"running", 0, 0, 0, 0, 4, 3, "", false, ""},
        {"removed before it ran", 0, 0, ScheddStep::NO_MAIL, 0, 1, 10, "", false, ""},
        {"nqs step", 0, Step::STEP_NQS, 0, 0, 1, 8, "", false, ""},
        {"owner", 0, 0, 0, 0, 1, 8, "", true, "TO alice HOST subhost SUBJECT sched.3"},
        {"notify address", 0, 0, 0, 0, 1, 8, "bob@example.org", true,
         "TO bob@example.org HOST  SUBJECT sched.3"},
    };
    for (const Case& c : cases) {
        // A new fixture for each row keeps flags and addresses from carrying over.
        StepFixture f;
        f.job->kind = c.kind;
        f.st->stepType = c.stepType;
        f.rec->flags = c.flags;
        f.vars()->notification = c.notification;
        f.vars()->notifyUser = c.notify;
        CaptureMailer::sent.clear();
        SqMail::notifyUser(f.rec, c.id, c.state);
        // Mail goes through MailQueue, so the queue is flushed before the count is read.
        MailQueue::flush();
        // Has to be an ASSERT: the lines below index sent[0], which does not exist when the count
        // is wrong.
        ASSERT_EQ(c.mail ? 1u : 0u, CaptureMailer::sent.size()) << c.what;
        if (c.mail) {
            EXPECT_EQ(0u, CaptureMailer::sent[0].find(c.head)) << CaptureMailer::sent[0];
        }
    }
    SqMail::makeMailer = nullptr;
}

TEST(OwnerMail, CompletionBody) {
    StepFixture f;
    BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine("127.0.1.1"));
    Status* x = f.st->addMachine(m);
    x->setMessage("exited normally", Status::MSG_INFO);
    f.rec->createMachineList();
    f.st->dispatchCount = 2;
    f.rec->rejectCount = 1;
    f.st->startTime = 1000 + 10;
    // Real time runs from submission at 1000, not from the start at 1010: 91061 - 1000 = 90061
    // seconds, printed as 1 01:01:01. Counted from the start it would be 1 01:00:51.
    f.st->completionTime = 1000 + 90061;  // one day, one hour, one minute and one second
    f.st->state((Step::state_code)8);
    CaptureMailer c;
    SqMail::mailJobCompletion(f.rec, c, nullptr);
    const std::string& b = c.body;
    // The exact comparison stops just before the submission date, whose text is left unchecked.
    EXPECT_EQ(0u, b.find("\nBrevane Job Step: " + f.st->id().str() + "\n\tExecutable: /bin/prog\n"
                         "\tExecutable arguments: -x 1\n\tState for machine: 127.0.1.1\n\texited normally\n"
                         "This job step was dispatched to run 2 time(s).\n"
                         "This job step was rejected by Starter 1 time(s).\nSubmitted at: "))
        << b;
    EXPECT_NE(std::string::npos, b.find("Started at: "));
    EXPECT_NE(std::string::npos, b.find("Completed at: "));
    EXPECT_NE(std::string::npos, b.find("               Real Time:   1 01:01:01\n")) << b;
    EXPECT_NE(std::string::npos, b.find("     Total Starter Time:   0 00:00:00\n\n"));

    // No completion time: neither the end nor the real time.
    f.st->completionTime = 0;
    // A second mailer is needed because body accumulates; the first one still holds the completion
    // lines.
    CaptureMailer c2;
    SqMail::mailJobCompletion(f.rec, c2, nullptr);
    EXPECT_EQ(std::string::npos, c2.body.find("Completed at"));
    EXPECT_EQ(std::string::npos, c2.body.find("Real Time"));
}

TEST(OwnerMail, NonRestartableWithoutMachinesAndRejectLimit) {
    // With no task, the expected text goes straight from the heading to the completion state,
    // without executable lines.
    StepFixture f(false);
    CaptureMailer c;
    SqMail::mailCompleteNonrestartable(f.rec, c);
    EXPECT_EQ(0u, c.body.find("\nInteractive Brevane Job Step: " + f.st->id().str() +
                              "\n\tNon restartable completion state.\n"
                              "This job step was dispatched to run 0 time(s).\n"))
        << c.body;
    EXPECT_EQ(std::string::npos, c.body.find("State for machine"));

    // The reject limit: the last rejecting machine's reason, then how the step was held.
    StepFixture g;
    BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine("127.0.1.2"));
    Status* x = g.st->addMachine(m);
    x->setMessage("no such class", Status::MSG_ERROR);
    // A second message is added to the first rather than replacing it; the mail shows both, each
    // led by a tab, on one line.
    x->setMessage("second line", Status::MSG_ERROR);
    g.rec->createMachineList();
    g.rec->rejectCount = 5;
    // Index 0 selects the one machine added above, whose messages become the reason in the mail.
    g.rec->rejectMachineIndex = 0;
    for (int kind : {0, 1}) {
        // holdKind is shared by all of SqMail: 0 words the mail as a user hold, 1 as a system
        // hold. It is put back to 0 after the loop so that later tests don't inherit it.
        SqMail::holdKind = kind;
        CaptureMailer r;
        SqMail::mailJobMaxRejects(g.rec, r, 9);
        EXPECT_NE(std::string::npos, r.body.find(kind ? "has been put on system hold because it has been rejected 5 time(s).\n"
                                                      : "has been put on user hold because it has been rejected 5 time(s).\n"));
        EXPECT_NE(std::string::npos, r.body.find("\nThe reason for the rejection is:\n\tno such class\tsecond line\n"));
        EXPECT_NE(std::string::npos, r.body.find("Use bvhold to release the job.\n"));
    }
    SqMail::holdKind = 0;
    CaptureMailer r;
    // State 10 instead of 9 turns the hold text into a cancellation, with advice to resubmit
    // rather than release.
    SqMail::mailJobMaxRejects(g.rec, r, 10);
    EXPECT_NE(std::string::npos, r.body.find("has been canceled because it has been rejected 5 time(s).\n"));
    EXPECT_NE(std::string::npos, r.body.find("Please resubmit the job.\n"));
}

TEST(OwnerMail, LocalMailerGetsTheNotifyAddressAsOneRecipientArgument) {
    brevtest::TempDir tmp("mail");
    fs::path dir = tmp.path();
    fs::path script = dir / "mail.sh", out = dir / "out";
    // The script writes each argument as its own ARG[...] line, then appends the mail from
    // standard input. The unnamed stream closes at the end of the statement, so the script is
    // complete before it is run.
    std::ofstream(script) << "#!/bin/sh\n"
                          << brevtest::oneMailAtATime(out.string()) << "for a in \"$@\"; do echo \"ARG[$a]\" >> "
                          << out.string() << "; done\ncat >> " << out.string() << "\n";
    chmod(script.c_str(), 0755);
    Factory::program = script.string();
    SqMail::makeMailer = Factory::make;
    StepFixture f;
    f.vars()->notification = 0;
    f.st->state((Step::state_code)13);
    f.st->messages("no machine has the class");
    // An address that tries to reach a shell is dropped; a plain one is the recipient.
    f.vars()->notifyUser = "bob@example.org;touch " + (dir / "pwned").string();
    SqMail::notifyUser(f.rec, 2, 13);
    MailQueue::flush();
    // If a shell had read the address, the part after the semicolon would have created this file.
    // The flush comes first, since its absence proves nothing until the mail has been handled.
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    // The script appends, so output of the first mail is removed; otherwise it could satisfy the
    // checks on the second.
    fs::remove(out);
    f.vars()->notifyUser = "bob@example.org";
    SqMail::notifyUser(f.rec, 2, 13);
    MailQueue::flush();
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    // By convention "--" ends the options, so what follows is taken as a recipient. The brackets
    // show that the address arrives whole, as one argument.
    EXPECT_NE(std::string::npos, got.find("ARG[--]\nARG[bob@example.org]\n")) << got;
    EXPECT_NE(std::string::npos, got.find("Brevane Job step: ")) << got;
    EXPECT_NE(std::string::npos, got.find("no machine has the class")) << got;
    // The factory outlives the test, so it is cleared to keep later tests from running this
    // script.
    SqMail::makeMailer = nullptr;
}
