// Mail through a test mail program: argument vector, recipients, headers and body.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "daemon/LocalMailer.h"
#include "daemon/MailQueue.h"
#include "tests/support/TempDir.h"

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

TEST(Mail, QueuedMailIsSentInOrderByTheMailThread) {
    MailBox box;
    std::string log = box.dir + "/log";
    std::string slow = box.dir + "/slow";
    // Each mail takes a while: the poster does not wait for it, the flush does.
    std::ofstream(slow) << "#!/bin/sh\nsleep 0.1\nhead -2 | tail -1 >> " << log << "\n";
    chmod(slow.c_str(), 0755);
    for (int i = 1; i <= 3; ++i) {
        auto* m = new LocalMailer;
        m->setProgram(slow.c_str());
        m->initialize("alice", "", ("mail " + std::to_string(i)).c_str());
        MailQueue::post(m);
    }
    EXPECT_TRUE(MailQueue::flush());
    EXPECT_EQ(box.read("log"), "Subject: mail 1\nSubject: mail 2\nSubject: mail 3\n");
    EXPECT_TRUE(MailQueue::flush(0));  // nothing left
}
