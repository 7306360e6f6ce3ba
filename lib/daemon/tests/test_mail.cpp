// Mail through a test mail program: argument vector, recipients, headers and body.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "daemon/LocalMailer.h"
#include "daemon/MailQueue.h"
#include "tests/support/ProcScan.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {
struct MailBox {
    brevtest::TempDir tmp{"mailtest"};
    std::string dir = tmp.path(), program;
    explicit MailBox(int exitCode = 0) {
        program = dir + "/mailprog";
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << dir
                               << "/args\ncat > " << dir << "/message\nexit " << exitCode << "\n";
        chmod(program.c_str(), 0755);
    }
    std::string read(const char* f) const {
        std::ifstream in(dir + "/" + f);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};
}  // namespace

TEST(Mail, ArrivesWithRecipientsHeadersAndBody) {
    MailBox box;
    LocalMailer m;
    m.setProgram(box.program.c_str());
    m.initialize("alice bob,carol@example.org", "", "Brevane Problem\n");
    m.append_line("%s: step %s ended.\n", "Brev_schedd", "node1.4.0");
    m.append_line("a line with a lone dot follows\n.\nand more");
    ASSERT_EQ(m.send(), 0);
    EXPECT_EQ(box.read("args"), "-oi\n--\nalice\nbob\ncarol@example.org\n");
    EXPECT_EQ(box.read("message"),
              "To: alice, bob, carol@example.org\nSubject: Brevane Problem\n\n"
              "Brev_schedd: step node1.4.0 ended.\na line with a lone dot follows\n.\nand more\n");
}

TEST(Mail, RecipientsAreCheckedAndTakeTheHost) {
    MailBox box;
    LocalMailer m;
    m.setProgram(box.program.c_str());
    // Options, shell text and header breaks never reach the mail program.
    m.initialize("-oQ/tmp/x dave a;rm $(id) eve@h1@h2 frank@", "node7", "job 3\nBcc: mallory");
    ASSERT_EQ(m.recipients().size(), 1u);
    EXPECT_EQ(m.recipients()[0], "dave@node7");
    ASSERT_EQ(m.send(), 0);
    EXPECT_EQ(box.read("args"), "-oi\n--\ndave@node7\n");
    EXPECT_EQ(box.read("message").substr(0, 45), "To: dave@node7\nSubject: job 3 Bcc: mallory\n\n");

    struct Case {
        const char* r;
        bool ok;
    } cases[] = {{"root", true}, {"first.last+tag@mail.example.com", true}, {"-f", false},
                 {"@host", false}, {"a b", false}, {"x|y", false}, {"", false}, {"u@", false}};
    for (const Case& c : cases) EXPECT_EQ(LocalMailer::validRecipient(c.r), c.ok) << c.r;
}

TEST(Mail, FailuresAreReported) {
    MailBox refusing(1);
    LocalMailer m;
    m.setProgram(refusing.program.c_str());
    m.initialize("alice", "", "s");
    EXPECT_EQ(m.send(), -1);  // the program did not take it

    LocalMailer none;
    none.setProgram(refusing.program.c_str());
    none.initialize("-x ;", "", "s");
    EXPECT_EQ(none.send(), -1);  // no valid recipient, nothing run
    EXPECT_EQ(refusing.read("args"), "-oi\n--\nalice\n");

    LocalMailer missing;
    missing.setProgram("/nonexistent/sendmail");
    missing.initialize("alice", "", "s");
    EXPECT_EQ(missing.send(), -1);
}

namespace {
// A mail program that notes each mail's subject when it takes the mail, and sends it only once
// the gate is opened: while it is closed, the mails with the mail program stay there.
struct GatedMail {
    MailBox box;
    std::string program = box.dir + "/gated", gate = box.dir + "/gate";
    GatedMail() {
        std::ofstream(program) << "#!/bin/sh\nsubject=$(head -2 | tail -1)\necho \"$subject\" >> " << box.dir
                               << "/taken\nwhile [ ! -e " << gate << " ]; do sleep 0.02; done\necho \"$subject\" >> "
                               << box.dir << "/log\n";
        chmod(program.c_str(), 0755);
    }
    void post(int from, int to) const {
        for (int i = from; i <= to; ++i) {
            auto* m = new LocalMailer;
            m->setProgram(program.c_str());
            m->initialize("alice", "", ("mail " + std::to_string(i)).c_str());
            MailQueue::post(m);
        }
    }
    static std::multiset<std::string> lines(const std::string& text) {
        std::multiset<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) out.insert(l);
        return out;
    }
    static std::multiset<std::string> mails(int from, int to) {
        std::multiset<std::string> out;
        for (int i = from; i <= to; ++i) out.insert("Subject: mail " + std::to_string(i));
        return out;
    }
    // Waits until n mails were taken; false when that does not come within a minute.
    bool taken(size_t n) const {
        return brevtest::waitUntil([&] { return lines(box.read("taken")).size() >= n; }, std::chrono::seconds(60));
    }
    void open() const { std::ofstream(gate) << "open"; }
};
}  // namespace

TEST(Mail, QueuedMailIsSentBySeveralMailThreadsTakingItInOrder) {
    GatedMail g;
    // The poster does not wait for a mail program that does not end yet; that many are with the
    // mail program at once, the first ones handed over, and the rest wait for them.
    const int n = MailQueue::kSenders;
    g.post(1, n + 2);
    ASSERT_TRUE(g.taken(n));
    EXPECT_FALSE(MailQueue::flush(0));
    EXPECT_EQ(GatedMail::lines(g.box.read("taken")), GatedMail::mails(1, n));
    g.open();
    EXPECT_TRUE(MailQueue::flush(60));
    EXPECT_EQ(GatedMail::lines(g.box.read("log")), GatedMail::mails(1, n + 2));
    EXPECT_TRUE(MailQueue::flush(0));  // nothing left
}

TEST(Mail, AProgramThatDoesNotEndInItsTimeIsEndedWithItsChildrenAndTheMailIsNotSent) {
    MailBox box;
    // One hangs after reading, with a child of its own; the other never reads a mail larger
    // than a pipe holds.
    std::string hangs = box.dir + "/hangs", deaf = box.dir + "/deaf";
    std::ofstream(hangs) << "#!/bin/sh\ncat > /dev/null\nsleep 1000 &\necho $$ $! > " << box.dir << "/pids\nwait\n";
    std::ofstream(deaf) << "#!/bin/sh\necho $$ > " << box.dir << "/deafpid\nexec sleep 1000\n";
    chmod(hangs.c_str(), 0755);
    chmod(deaf.c_str(), 0755);
    struct Case {
        std::string program, pids;
        size_t body;
    } cases[] = {{hangs, "pids", 10}, {deaf, "deafpid", 1 << 20}};
    for (const Case& c : cases) {
        LocalMailer m;
        m.setProgram(c.program.c_str());
        m.setProgramSeconds(1);
        m.initialize("alice", "", "s");
        m.append_line("%s", std::string(c.body, 'x').c_str());
        auto sent = std::async(std::launch::async, [&] { return m.send(); });
        ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.program;
        EXPECT_EQ(sent.get(), -1) << c.program;
        std::istringstream pids(box.read(c.pids.c_str()));
        pid_t pid;
        int n = 0;
        while (pids >> pid) {
            ++n;
            EXPECT_TRUE(brevtest::waitUntil([&] { return brevtest::processEnded(pid); }, std::chrono::seconds(10)))
                << c.program << " " << pid;
        }
        EXPECT_GT(n, 0) << c.program;
    }
}

TEST(Mail, MailBeyondWhatMayWaitIsNotSent) {
    GatedMail g;
    const int n = MailQueue::kSenders;
    // The first mails hold every mail thread until the gate opens; of those handed over after
    // them, as many as may wait are sent.
    g.post(1, n);
    ASSERT_TRUE(g.taken(n));
    MailQueue::setMaxWaiting(3);
    g.post(n + 1, n + 5);
    g.open();
    EXPECT_TRUE(MailQueue::flush(60));
    MailQueue::setMaxWaiting(MailQueue::kMaxWaiting);
    EXPECT_EQ(GatedMail::lines(g.box.read("log")), GatedMail::mails(1, n + 3));
}
