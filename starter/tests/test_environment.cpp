// The job environment's lists and the user-environment prolog's output grammar.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <thread>
#include <algorithm>
#include <string>
#include <vector>

#include "starter/Environment.h"
#include "starter/StarterProcess.h"

namespace {

// Copies the strings up to the null entry, then frees the array with delete[], so a caller hands
// over an array made with new[]. The strings it points to are not freed here. A null array gives
// an empty list.
std::vector<std::string> items(char** a) {
    std::vector<std::string> out;
    for (char** p = a; p && *p; ++p) out.push_back(*p);
    delete[] a;
    return out;
}

TEST(StarterEnvironment, ProcessorListSpreadsTheIds) {
    // The expected lists fit a step of ids divided by threads, rounded up. Six ids for 4 threads
    // step by 2: 0, 2, 4, and the fourth pick starts again at 1. Five ids for 2 threads step by 3:
    // 10, then 13. With fewer ids than threads no id is repeated.
    struct Case {
        std::vector<int> ids;
        int threads;
        const char* list;
    } cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7}, 4, "0,2,4,6"},
        {{0, 1, 2, 3, 4, 5}, 4, "0,2,4,1"},
        {{0, 1, 2}, 4, "0,1,2"},
        {{10, 11, 12, 13, 14}, 2, "10,13"},
        {{}, 4, ""},
    };
    for (auto& c : cases) EXPECT_EQ(Environment::procList(c.ids, c.threads), c.list);
}

TEST(StarterEnvironment, ArraysTakeTheirListsInOrder) {
    Environment env;
    std::vector<string> job = {string("JOBVAR=1"), string("PWD=/job")};
    env.setStepEnv(&job);
    env.initTaskEnv(nullptr);
    env.addProlog(string("BREV_STEP_ID=a.1.0"), nullptr);
    string u("FROMPROLOG=x");
    env.addUserVar(&u);
    // A null variable adds nothing; the exact task list below would show an extra entry.
    env.addUserVar(nullptr);
    // Both setters take raw wait statuses: 3 << 8 is 768, a program that exited with 3, and 15 is
    // a program ended by signal 15. The variables below carry these raw numbers.
    env.setPrologExitStatus(3 << 8, nullptr);
    env.setMasterExitStatus(15, nullptr);

    std::vector<std::string> task = items(env.getTaskEnv());
    // The order is fixed by the kind of list, not by the calls: FROMPROLOG comes before
    // BREV_STEP_ID although it was added later. With no owner given, USER, HOME and SHELL are
    // present but empty.
    std::vector<std::string> expectTask = {"USER=", "HOME=", "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11",
                                           "SHELL=", "JOBVAR=1", "PWD=/job", "FROMPROLOG=x", "BREV_STEP_ID=a.1.0"};
    EXPECT_EQ(task, expectTask);
    // The exit codes are already set here, yet the prolog's list does not carry them.
    EXPECT_EQ(items(env.getPrologEnv()), (std::vector<std::string>{"BREV_STEP_ID=a.1.0"}));
    // The epilog of the owner: no job environment, the user variables, then the exit codes.
    std::vector<std::string> ue = items(env.getEpilogEnv(true));
    EXPECT_EQ(ue.back(), "BREV_JOB_STEP_EXIT_CODE=15");
    EXPECT_EQ(ue[ue.size() - 2], "BREV_PROLOG_EXIT_CODE=768");
    EXPECT_NE(std::find(ue.begin(), ue.end(), "FROMPROLOG=x"), ue.end());
    EXPECT_EQ(std::find(ue.begin(), ue.end(), "JOBVAR=1"), ue.end());
    // The administrator's epilog gets nothing of what the owner's programs set.
    std::vector<std::string> admin = items(env.getEpilogEnv(false));
    EXPECT_EQ(std::find(admin.begin(), admin.end(), "FROMPROLOG=x"), admin.end());
    EXPECT_NE(std::find(admin.begin(), admin.end(), "BREV_STEP_ID=a.1.0"), admin.end());
}

TEST(StarterEnvironment, ReplaceOrAddMatchesTheWholeName) {
    Environment env;
    // PWDX stands first, so a search that compared just the leading letters PWD would change the
    // wrong entry.
    std::vector<string> job = {string("PWDX=/a"), string("PWD=/old")};
    env.setStepEnv(&job);
    string dir("/new");
    // The change is made in the caller's own vector, which setStepEnv was given by address.
    env.setPwdVar(dir);
    EXPECT_EQ(job[0], "PWDX=/a");
    EXPECT_EQ(job[1], "PWD=/new");
    EXPECT_TRUE(env.userVars().empty());
    // Without a step environment the variable goes to the user variables instead.
    env.setStepEnv(nullptr);
    env.setPwdVar(dir);
    ASSERT_EQ(env.userVars().size(), 1u);
    EXPECT_EQ(env.userVars()[0], "PWD=/new");
}

TEST(StarterEnvironment, EpilogLeavesOutAWorkingDirectoryThatCannotBeEntered) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    Environment env;
    string bad("pwd=/nonexistent/dir"), other("A=1");
    env.addUserVar(&bad);
    env.addUserVar(&other);
    std::vector<std::string> e = items(env.getEpilogEnv(true));
    EXPECT_EQ(std::find(e.begin(), e.end(), "pwd=/nonexistent/dir"), e.end());
    EXPECT_NE(std::find(e.begin(), e.end(), "A=1"), e.end());
    // Puts the process back where it was, as later tests share its working directory.
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST(StarterEnvironment, UserPrologLinesDefineVariables) {
    // The word must begin in the first column with lower-case env, but may go on, as envx does.
    // What follows the blank needs an '=', though the name before it may be empty.
    struct Case {
        const char* line;
        const char* added;  // null: nothing added
    } cases[] = {
        {"env FOO=bar baz", "FOO=bar baz"},
        {"envx FOO=1", "FOO=1"},
        {"env =x", "=x"},
        {"env FOO", nullptr},
        {"ENV FOO=1", nullptr},
        {" env FOO=1", nullptr},
        {"set FOO=1", nullptr},
    };
    for (auto& c : cases) {
        Environment env;
        PrologProcess p(nullptr, &env, nullptr);
        std::string line = c.line;
        // processLine gets a writable copy, since a string literal must not be modified.
        p.processLine(line.data());
        if (c.added) {
            ASSERT_EQ(env.userVars().size(), 1u) << c.line;
            EXPECT_EQ(env.userVars()[0], c.added) << c.line;
        } else {
            EXPECT_TRUE(env.userVars().empty()) << c.line;
        }
    }
}

// The prolog's output read through its pipe: complete lines are applied, a line longer than
// the buffer limit is dropped whole, the lines after it are read, a last line without its
// newline is ignored.
TEST(StarterEnvironment, UserPrologOutputThroughThePipe) {
    Environment env;
    PrologProcess p(nullptr, &env, nullptr);
    ASSERT_GE(p.initPipe(), 0);
    std::string data = "env A=1\n" + std::string(70000, 'x') + "\nenv B=2\nnoise\nenv C=3";
    int w = p.processPipe(1);
    // The data is larger than a default Linux pipe holds (65536 bytes), so writing it all before
    // the first read would block for ever. The writer therefore has its own thread, and loops
    // because a write may take just part of the data.
    std::thread writer([&] {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::write(w, data.data() + off, data.size() - off);
            if (n <= 0) break;
            off += (size_t)n;
        }
        p.closePipe(1);
    });
    // The bound on the rounds turns an end of file that is never noticed into a failed check
    // instead of an endless loop.
    for (int i = 0; i < 10000 && !p.pipeClosed; ++i) p.readPipe();
    writer.join();
    EXPECT_TRUE(p.pipeClosed);
    EXPECT_EQ(env.userVars(), (std::vector<string>{string("A=1"), string("B=2")}));
}

}  // namespace
