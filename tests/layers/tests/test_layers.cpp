// The include rules of the tree, on small trees made for each kind of include.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/layers/LayerCheck.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Writes a file of `includes` (one per line, as they stand after #include).
void put(const std::string& root, const std::string& rel, std::initializer_list<std::string> includes) {
    // The tree starts as an empty directory, so the parent folders of each file are made on the
    // way; the call does nothing when they already exist.
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    // Opening truncates, so putting the same path twice keeps the second content alone. The stream
    // closes when the function returns, which gets the text to disk before the checker reads it.
    std::ofstream out(p);
    for (const std::string& i : includes) out << "#include " << i << "\n";
}

// A tree every rule is met in: each layer, dbapi, a lib test on tests/support, programs.
void baseTree(const std::string& r) {
    // A system header such as this one resolves neither under lib/ nor under the root, so the
    // checker passes over it.
    put(r, "lib/core/String.h", {"<string>"});
    put(r, "lib/containers/Vector.h", {"\"core/String.h\""});
    put(r, "lib/thread/Thread.h", {"\"containers/Vector.h\""});
    put(r, "lib/wire/BvStream.h", {"\"thread/Thread.h\"", "<sys/socket.h>"});
    put(r, "lib/model/Job.h", {"\"wire/BvStream.h\""});
    put(r, "lib/dbapi/DB.h", {"\"core/String.h\""});
    // Config may include dbapi because layers() adds dbapi to the running set after model's own
    // set has been copied: config gets it, model does not.
    put(r, "lib/config/BvConfig.h", {"\"model/Job.h\"", "\"dbapi/DB.h\""});
    put(r, "lib/daemon/JobQueue.h", {"\"config/BvConfig.h\""});
    // This name has no folder, so it resolves beside the file and nowhere else.
    put(r, "lib/daemon/JobQueue.cpp", {"\"JobQueue.h\""});
    // Allowed because the file lies below lib/core/tests; the same include from lib/core itself
    // would be reported.
    put(r, "lib/core/tests/test_string.cpp", {"\"core/String.h\"", "\"tests/support/TempDir.h\""});
    put(r, "lib/daemon/fuzz/Harness.cpp", {"\"tests/support/TempDir.h\"", "\"model/Job.h\""});
    put(r, "tests/support/TempDir.h", {"<string>"});
    put(r, "schedd/SqDaemon.h", {"\"daemon/JobQueue.h\"", "\"schedd/SqJob.h\""});
    put(r, "schedd/SqJob.h", {"\"model/Job.h\""});
    // The program's tests folder does not count as a part folder, so the daemon's header is open
    // to it.
    put(r, "schedd/tests/test_sq.cpp", {"\"schedd/SqDaemon.h\"", "\"tests/support/TempDir.h\""});
    put(r, "startd/StartdJob.h", {"\"model/Job.h\""});
    // Files under the top-level tests/ folder are skipped altogether, so this one may include the
    // headers of two programs.
    put(r, "tests/cluster/test_road.cpp", {"\"schedd/SqDaemon.h\"", "\"startd/StartdJob.h\""});
}

// Each case adds one file with one include to a tree known to break no rule, so a reported line
// can come from that file alone.
TEST(Layers, TheCheckerFindsEachKindOfIncludeThatBreaksTheStack) {
    struct Case {
        const char* what;
        const char* file;
        // Must name a file that baseTree writes, unless the case is about an unresolved header. An
        // include that resolves nowhere is skipped, so a misspelt name in a case that expects
        // nothing would pass without testing its rule.
        const char* include;
        const char* expected;  // part of the one line the checker must print ("" = none)
    };
    // The relative case shows that the resolved path decides, not the spelling: "../model/Job.h"
    // in lib/wire/Element.cpp becomes lib/model/Job.h, whose layer is missing from wire's set
    // {core, containers, thread, wire}. Likewise <wire/BvStream.h> in angle brackets is still
    // found under lib/ and judged.
    const Case cases[] = {
        {"a lower layer's test reaching up", "lib/core/tests/test_log.cpp", "\"wire/BvStream.h\"",
         "lib/wire is above lib/core"},
        {"the model reaching the configuration", "lib/model/Machine.cpp", "\"config/BvConfig.h\"",
         "lib/config is above lib/model"},
        {"the wire reaching the daemon layer", "lib/wire/NetStream.cpp", "\"daemon/JobQueue.h\"",
         "lib/daemon is above lib/wire"},
        {"containers reaching the wire", "lib/containers/List.h", "<wire/BvStream.h>", "lib/wire is above lib/containers"},
        {"dbapi reaching the model", "lib/dbapi/DB.cpp", "\"model/Job.h\"", "lib/model is above lib/dbapi"},
        {"the model reaching dbapi", "lib/model/Job.cpp", "\"dbapi/DB.h\"", "lib/dbapi is above lib/model"},
        {"a relative path up out of the layer", "lib/wire/Element.cpp", "\"../model/Job.h\"",
         "lib/model is above lib/wire"},
        {"a library including a program's header", "lib/daemon/Mail.cpp", "\"schedd/SqJob.h\"",
         "lib/ never includes a program's header"},
        {"library code including test support", "lib/wire/FileDesc.cpp", "\"tests/support/TempDir.h\"",
         "lib/ includes only lib/"},
        {"a program including another program's header", "startd/StartdNet.cpp", "\"schedd/SqJob.h\"",
         "a program never includes another program's header"},
        {"a part of the scheduler daemon including the daemon", "schedd/fsm/StepStateMachine.cpp",
         "\"schedd/SqDaemon.h\"", "a part or record of the program never includes the daemon's header"},
        {"a record of the scheduler daemon including the daemon from beside it", "schedd/records/Records.h",
         "\"../SqDaemon.h\"", "a part or record of the program never includes the daemon's header"},
        {"the daemon's handlers including the daemon", "schedd/SqCommandTable.cpp", "\"schedd/SqDaemon.h\"", ""},
        {"a part including another part", "schedd/fsm/StepStateMachine.cpp", "\"schedd/SqJob.h\"", ""},
        {"a test of the scheduler daemon including the daemon", "schedd/tests/test_parts.cpp",
         "\"schedd/SqDaemon.h\"", ""},
        {"a layer's own header", "lib/wire/Context.cpp", "\"wire/BvStream.h\"", ""},
        {"config on dbapi", "lib/config/BvConfigDB.cpp", "\"dbapi/DB.h\"", ""},
        {"a daemon-layer test on the test support", "lib/daemon/tests/test_queue.cpp", "\"tests/support/TempDir.h\"",
         ""},
        {"a system header", "lib/core/Log.cpp", "<stdio.h>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One directory per case: if the added files piled up in a single tree, the second
        // breaking case would yield two lines and fail the count of one.
        brevtest::TempDir dir("layers");
        ASSERT_TRUE(dir.made());
        baseTree(dir.path());
        // Checked before the case's file is added, so that a fault in the base tree is not taken
        // for the result of the case. A failed ASSERT leaves the whole test, and the remaining
        // cases do not run.
        ASSERT_TRUE(brevtest::layerViolations(dir.path()).empty());
        put(dir.path(), c.file, {c.include});
        auto v = brevtest::layerViolations(dir.path());
        if (!*c.expected) {
            // The streamed message is evaluated only when the expectation fails, that is when v
            // has a first element, so front() is not called on an empty vector.
            EXPECT_TRUE(v.empty()) << v.front();
            continue;
        }
        // Has to be the fatal form, as the lines below index v[0].
        ASSERT_EQ(v.size(), 1u);
        EXPECT_NE(v[0].find(std::string(c.file) + ":1: includes "), std::string::npos) << v[0];
        EXPECT_NE(v[0].find(c.expected), std::string::npos) << v[0];
    }
}

// The wings of the execution daemon and the starter's own header, on a small tree of each.
TEST(Layers, TheWingsOfAProgramIncludeOnlyDownwardAndTheDaemonFromSources) {
    auto tree = [](const std::string& r) {
        put(r, "startd/InboundStartd.h", {"<string>"});
        // Startd.h is one of the daemon headers listed in wings(), so the ban on wing headers that
        // binds the other headers of this folder does not apply to it.
        put(r, "startd/Startd.h", {"\"startd/steps/Step.h\"", "\"startd/InboundStartd.h\""});
        put(r, "startd/Startd.cpp", {"\"startd/Startd.h\"", "\"startd/tree/Hier.h\""});
        put(r, "startd/machine/Proc.h", {"\"startd/InboundStartd.h\""});
        put(r, "startd/network/Net.h", {"\"startd/InboundStartd.h\""});
        // Steps has rank 2, machine and network rank 1, so both includes run downward.
        put(r, "startd/steps/Step.h", {"\"startd/machine/Proc.h\"", "\"startd/network/Net.h\""});
        // Appended, since a second put would wipe the includes. The class needs its body:
        // classesOf() matches a name followed by a brace or colon, and the case that defines a
        // member of Step relies on finding it here.
        std::ofstream(fs::path(r) / "startd/steps/Step.h", std::ios::app) << "class Step {\n};\n";
        put(r, "startd/steps/Step.cpp", {"\"startd/steps/Step.h\"", "\"startd/Startd.h\""});
        put(r, "startd/tree/Hier.h", {"\"startd/steps/Step.h\""});
        put(r, "startd/tests/test_step.cpp", {"\"startd/tree/Hier.h\"", "\"startd/Startd.h\""});
        put(r, "starter/Starter.h", {"\"starter/JobMgr.h\""});
        put(r, "starter/JobMgr.h", {"<string>"});
        // Starter.cpp is on the list in daemonOnly(), which is compared by full relative path.
        put(r, "starter/Starter.cpp", {"\"starter/Starter.h\""});
    };
    struct Case {
        const char* what;
        const char* file;
        const char* include;
        const char* body;      // what follows the include
        const char* expected;  // part of the one line the checker must print ("" = none)
    };
    // The two Tables.cpp cases differ only in the body. "void Step::sendTables() {}" has Step:: in
    // the head of a definition, so definedMembersOf() yields Step, which Step.h declares, and the
    // upward include from rank 1 to 2 stands. In "void send() { Step::release(nullptr); }" the
    // parenthesis and brace come before Step::, the pattern does not match, and the include is
    // reported. Equal ranks are refused too, as the check asks for a strictly lower one (machine
    // to network, 1 and 1).
    const Case cases[] = {
        {"the machine reaching the steps", "startd/machine/Proc.cpp", "\"startd/steps/Step.h\"", "",
         "the steps wing is not below the machine wing"},
        {"the machine reaching the network, a wing of its own rank", "startd/machine/Cpu.h", "\"startd/network/Net.h\"",
         "", "the network wing is not below the machine wing"},
        {"the steps reaching the tree from beside", "startd/steps/Limits.cpp", "\"../tree/Hier.h\"", "",
         "the tree wing is not below the steps wing"},
        {"a source defining members of a higher wing's class", "startd/network/Tables.cpp", "\"startd/steps/Step.h\"",
         "void Step::sendTables() {}\n", ""},
        {"a source only calling a higher wing's class", "startd/network/Tables.cpp", "\"startd/steps/Step.h\"",
         "void send() { Step::release(nullptr); }\n", "the steps wing is not below the network wing"},
        {"a wing's header including the daemon", "startd/steps/Orders.h", "\"startd/Startd.h\"", "",
         "a wing's header never includes the daemon's header"},
        {"a handler reaching the daemon", "startd/tree/HierTransactions.cpp", "\"startd/Startd.h\"", "", ""},
        {"the tree on the steps", "startd/tree/HierStatus.h", "\"startd/steps/Step.h\"", "", ""},
        {"a shared header including a wing", "startd/StartdLog.h", "\"startd/steps/Step.h\"", "",
         "a shared header of the program never includes a wing's header"},
        {"a shared header including the daemon", "startd/StartdServices.h", "\"startd/Startd.h\"", "",
         "a shared header of the program never includes the daemon's header"},
        {"a file of a folder that is no wing", "startd/misc/Extra.cpp", "\"startd/InboundStartd.h\"", "",
         "startd/misc is not a wing of the program"},
        {"a test reaching every wing", "startd/tests/test_tree.cpp", "\"startd/machine/Proc.h\"", "", ""},
        {"a job manager including the starter", "starter/JobMgr.cpp", "\"starter/Starter.h\"", "",
         "only the daemon, its handlers and command table include the daemon's header"},
        {"the starter's handlers including the starter", "starter/StarterInbound.cpp", "\"starter/Starter.h\"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        brevtest::TempDir dir("wings");
        ASSERT_TRUE(dir.made());
        tree(dir.path());
        ASSERT_TRUE(brevtest::layerViolations(dir.path()).empty());
        put(dir.path(), c.file, {c.include});
        if (*c.body) std::ofstream(fs::path(dir.path()) / c.file, std::ios::app) << c.body;
        auto v = brevtest::layerViolations(dir.path());
        if (!*c.expected) {
            EXPECT_TRUE(v.empty()) << v.front();
            continue;
        }
        // Unlike the message above, this one can be reached with v empty, when a broken rule went
        // unreported, hence the test before front().
        ASSERT_EQ(v.size(), 1u) << (v.empty() ? std::string("none") : v.front());
        EXPECT_NE(v[0].find(std::string(c.file) + ":1: includes "), std::string::npos) << v[0];
        EXPECT_NE(v[0].find(c.expected), std::string::npos) << v[0];
    }
}

// The repository itself keeps every rule.
TEST(Layers, NoIncludeInTheTreeRunsUpward) {
    // Runs on the files as they lie on disk under BREV_SOURCE_DIR, apart from the folders the
    // checker skips, such as .git and those whose names start with "build".
    auto v = brevtest::layerViolations(BREV_SOURCE_DIR);
    // ADD_FAILURE does not end the test, so one run lists all the offending includes.
    for (const auto& s : v) ADD_FAILURE() << s;
}

}  // namespace
