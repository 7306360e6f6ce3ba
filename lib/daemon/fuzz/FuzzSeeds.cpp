// Writes the seed corpora of the fuzz targets from real encodings: the objects and messages
// below are built as the programs build them, written with their own encoders, and saved as
// fuzz inputs ([entry][mode][body], see FuzzHarness.h) in <corpus>/<target>/<entry>-<n>.
//   brev_fuzz_seeds <corpus directory> <source directory>
// (scripts/fuzz --seeds runs it on lib/daemon/fuzz/corpus.)
#include "model/BvAdapter.h"
#include "model/BvAdapterHeartbeat.h"
#include "model/BvSwitchTable.h"
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "FuzzHarness.h"
#include "config/BvCluster.h"
#include "config/BvConfigStats.h"
#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "config/ConfigReader.h"
#include "config/RawConfigBuffers.h"
#include "config/HoldParms.h"
#include "config/BvModifyParms.h"
#include "config/RmStartJobStepParms.h"
#include "wire/AttributedSet.h"
#include "wire/ApiJobMessages.h"
#include "wire/CmJobMessages.h"
#include "wire/FairShareMessages.h"
#include "wire/MClusterMessages.h"
#include "wire/MoveSpoolMessages.h"
#include "wire/StepOrders.h"
#include "wire/RoutableContainer.h"
#include "wire/ContextList.h"
#include "model/Credential.h"
#include "model/BvClusterAttribute.h"
#include "model/DispatchUsage.h"
#include "model/QueryMachine.h"
#include "daemon/HierarchicalCommunique.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Reservation.h"
#include "model/ReservationMessages.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "model/TaskVars.h"
#include "wire/FileDesc.h"
#include "wire/SslFileDesc.h"
#include "daemon/ClusterAuth.h"
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include "wire/NetFile.h"
#include "wire/Transactions.h"
#include "wire/ManagerMessages.h"
#include "wire/QueryRecords.h"
#include "wire/ResMgrMessages.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/ScheddAdminMessages.h"
#include "wire/ClusterMailMessages.h"
#include "wire/ClusterRecoveryMessages.h"
#include "wire/StepMessages.h"
#include "wire/UserProxyMessages.h"

using namespace brev::fuzz;

namespace {

// Set once by main() before the first seed is written; save() builds each path from it, so no seed
// function may run earlier.
std::string corpusDir;
// Counts the files save() has written, over all targets; main() prints it at the end.
int written = 0;

// Mode bytes of the settings the seeds are written with (FuzzHarness.h).
constexpr uint8_t kPeer203 = 0, kPeer150 = 2, kPeer90 = 3;
// These sit in bits 2-3, so 0x4 is merge mode 1 and 0x8 is mode 2. The peer constants use bits
// 0-1, as the position in 203, 200, 150, 90. The two groups share no bit and can be or-ed: kPeer90
// | kMerge2 is 3 | 8 = 0x0b.
constexpr uint8_t kMerge0 = 0x0, kMerge1 = 0x4, kMerge2 = 0x8;
// Bit 4, free of the peer and merge bits, so it can be or-ed onto either: kPeer150 | kSpecOnly is
// 0x12.
constexpr uint8_t kSpecOnly = 0x10;

// The body of the first record of a memory stream's bytes (the record marks taken out).
std::vector<char> firstRecord(const std::vector<char>& bytes) {
    // Collects the pieces of the record in order. Input too short for one mark gives an empty
    // body.
    std::vector<char> body;
    size_t at = 0;
    // Each piece starts with a four-byte mark in network byte order: the top bit says that this is
    // the record's last piece, the lower 31 bits give its length. The bytes 80 00 00 04 00 00 00
    // 2a are one last piece of 4 bytes, and the body returned is 00 00 00 2a.
    while (at + 4 <= bytes.size()) {
        uint32_t mark;
        // Copied out rather than read through a cast pointer, because a mark can start at any
        // offset and need not be aligned for a uint32_t.
        memcpy(&mark, bytes.data() + at, 4);
        mark = ntohl(mark);
        size_t n = mark & 0x7fffffffu;
        at += 4;
        // A piece that claims more bytes than are left is dropped whole; what the earlier pieces
        // gave is still returned.
        if (at + n > bytes.size()) break;
        body.insert(body.end(), bytes.begin() + at, bytes.begin() + at + n);
        at += n;
        // The last piece ends the record. Records after it are ignored, which is why inputs that
        // hold several records are passed to save() without going through here.
        if (mark & 0x80000000u) break;
    }
    return body;
}

// Writes one input file: the entry's index, the mode, then the body as given. All the other save
// functions end here, so the two selector bytes are put in front in this one place and must not be
// part of the body.
void save(Table table, const char* target, const char* entry, uint8_t mode, const std::vector<char>& body) {
    int index = entryIndex(table, entry);
    // A name that the table lacks ends the run, so an entry renamed in its table without a change
    // here is noticed at once and does not just lose its seeds.
    if (index < 0) {
        fprintf(stderr, "brev_fuzz_seeds: %s has no entry %s\n", target, entry);
        exit(1);
    }
    // Kept across calls and counted per target and entry from 1: the second "step_answer" of the
    // wire target becomes wire/step_answer-2. The counts start afresh with each run, so a new run
    // writes over the files of the last one, while higher numbers left from a longer run stay
    // where they are.
    static std::map<std::string, int> counts;
    std::string dir = corpusDir + "/" + target;
    // The result is not looked at because the directory usually exists from an earlier call. If it
    // could not be made, the file below does not open and the check after the writes ends the run.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + entry + "-" + std::to_string(++counts[std::string(target) + entry]);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // Both selectors are single bytes, so an index has to stay below 256 to be kept whole. The
    // index is the entry's place in the table at this moment: after entries are moved or inserted,
    // the seeds have to be written again to reach the decoder they are named after.
    char head[2] = {(char)index, (char)mode};
    f.write(head, 2);
    f.write(body.data(), (std::streamsize)body.size());
    if (!f) {
        fprintf(stderr, "brev_fuzz_seeds: cannot write %s\n", path.c_str());
        exit(1);
    }
    written++;
}

// The text is stored without a terminating zero; a text entry learns its length from the size of
// the input.
void saveText(Table table, const char* target, const char* entry, uint8_t mode, const std::string& text) {
    save(table, target, entry, mode, std::vector<char>(text.begin(), text.end()));
}

// One record written by `write` on a stream with the mode's settings; its body is saved.
void saveRecord(Table table, const char* target, const char* entry, uint8_t mode,
                const std::function<bool(BvStream&)>& write) {
    // Only the mode matters for writing. The data pointer stays null and the size 0, since nothing
    // is read from this input.
    Input in;
    in.mode = mode;
    RecordWriter w(in);
    // An encoder that answers false ends the run, so a record written only in part is never saved
    // as a seed.
    if (!write(w.stream())) {
        fprintf(stderr, "brev_fuzz_seeds: the encoder of %s/%s failed\n", target, entry);
        exit(1);
    }
    // finish() closes the record and returns it with its marks; firstRecord() takes them out again
    // because the reading side adds its own. `write` must therefore produce a single record:
    // anything after a first endofrecord() would be lost here.
    save(table, target, entry, mode, firstRecord(w.finish()));
}

// Sends the element through the stream's own route(), the form that decodeObject() reads back with
// Element::route_decode(). The element is only borrowed: this function takes no reference, so the
// caller keeps it alive.
void saveElement(Table table, const char* target, const char* entry, uint8_t mode, Element* e) {
    saveRecord(table, target, entry, mode, [e](BvStream& s) { return s.route(e) != 0; });
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    // Copying through rdbuf() leaves the state of `f` itself alone, so this test catches a file
    // that could not be opened. An empty file passes and gives an empty string.
    if (!f) {
        fprintf(stderr, "brev_fuzz_seeds: cannot read %s\n", path.c_str());
        exit(1);
    }
    return ss.str();
}

// ---- the wire layer ------------------------------------------------------------------

void wireSeeds() {
    Table t = wireEntries();
    const char* w = "wire";
    {
        // A connection: a request with its body, a second request, the end of the batch.
        Input in;
        RecordWriter out(in);
        BvStream& s = out.stream();
        int body = 7;
        // The route word is set anew before every routeHeader(), since each header on the
        // connection announces a different transaction.
        s.setRouteWord(routeWord(BV_STARTD, BV_NEGOTIATOR, Trans::StartdInfo));
        s.routeHeader();
        s.route(body);
        // Ends the first request's record, so the next header starts a record of its own. Without
        // it, header, body and the later headers would run together in one record.
        s.endofrecord(TRUE);
        s.setRouteWord(routeWord(BV_SCHEDD, BV_STARTD, Trans::HierarchicalMessage));
        s.routeHeader();
        s.endofrecord(TRUE);
        s.setRouteWord(routeWord(BV_SCHEDD, BV_STARTD, Trans::EndOfTransmission));
        s.routeHeader();
        // Saved with its marks and with all three records, because this entry reads the raw bytes
        // of a connection. saveRecord() would strip the marks and keep only the first request.
        save(t, w, "transaction_header", 0, out.finish());
    }
    IntElement i(42);
    // 1 << 40 does not fit in 32 bits, so the upper half of the encoded integer is not zero
    // (0x100).
    Int64Element l(1LL << 40);
    FloatElement f(2.5);
    StringElement str(string("node1.example.com"));
    // An array is made for one element type, and what is appended has to match it: strings here,
    // integers in the next one.
    ArrayElement names(BV_STRING);
    names.append(Element::allocate_string("a"));
    names.append(Element::allocate_string("bc"));
    ArrayElement ints(BV_INTEGER);
    ints.append(Element::allocate_int(1));
    ints.append(Element::allocate_int(-1));
    for (Element* e : std::initializer_list<Element*>{&i, &l, &f, &str, &names, &ints})
        saveElement(t, w, "element", 0, e);

    Context* c = new Context();
    // The reference is taken before the first write and given back after the last one. In between,
    // the context is written twice by itself and then as a member of the list.
    c->get_ref("seeds");
    c->do_insert(BV_CTXLIST_OWNER, Element::allocate_int(1));
    c->do_insert(BV_ATTRLIST_LOCATE, Element::allocate_string("x"));
    saveElement(t, w, "element", 0, c);
    saveElement(t, w, "context", 0, c);

    ContextList<Context> list;
    // The list is given two contexts with different keys, so a decoder has to tell where one
    // member ends and the next begins.
    list.insert_last(c);
    Context* d = new Context();
    d->do_insert(BV_CTXLIST_MERGE_MODE, Element::allocate_int(2));
    list.insert_last(d);
    // The same list under four settings, which come out as the mode bytes 0x04, 0x10, 0x02 and
    // 0x0b. Reading and writing both depend on the peer's version and the merge mode, so one
    // setting would reach only some of the branches.
    for (uint8_t mode : {uint8_t(kPeer203 | kMerge1), uint8_t(kPeer203 | kSpecOnly), uint8_t(kPeer150 | kMerge0),
                         uint8_t(kPeer90 | kMerge2)})
        saveElement(t, w, "context_list", mode, &list);
    // The list once more through the general element entry, which finds out from the bytes what
    // kind of element it has been given.
    saveElement(t, w, "element", 0, &list);
    c->rel_ref("seeds");

    // The order of the route() calls is the order of the values in the record, so it has to stay
    // the one in which the vectors entry reads them. The && chain stops at the first failure and
    // hands it to saveRecord(), which ends the run.
    saveRecord(t, w, "vectors", 0, [](BvStream& s) {
        Vector<int> vi(0, 5);
        vi.insert(3);
        vi.insert(-4);
        Vector<unsigned> vu(0, 5);
        vu.insert(7u);
        Vector<long long> vl(0, 5);
        vl.insert(1LL << 33);
        Vector<double> vd(0, 5);
        vd.insert(0.5);
        Vector<string> vs(0, 5);
        vs.insert(string("class_a"));
        // An empty string as the last member: its length is written, but no characters follow.
        vs.insert(string(""));
        Vector<Element*> ve(0, 5);
        IntElement one(1);
        StringElement two(string("two"));
        ve.insert(&one);
        ve.insert(&two);
        return s.route(vi) && s.route(vu) && s.route(vl) && s.route(vd) && s.route(vs) && s.route(ve);
    });
    saveRecord(t, w, "values", 0, [](BvStream& s) {
        string text("a text");
        char* c = const_cast<char*>("a C string");
        // The datum is given its length, 5, and does not depend on a terminator, so the zero in
        // fourth place is ordinary content and the 5 after it is still written.
        char bytes[] = {1, 2, 3, 0, 5};
        datum d{bytes, 5};
        long long l = -5;
        // The highest bit alone: a value that a signed 64-bit integer cannot hold as a positive
        // number.
        unsigned long long u = 1ULL << 63;
        double f = -0.25;
        return s.route(text) && s.route(c) && s.route(d) && s.route(l) && s.route(u) && s.route(f);
    });
    {
        // A file of two blocks and a bit, as a sender writes it.
        FILE* tmp = tmpfile();
        std::string content(NetFile::blockSize / 64, 'x');
        fwrite(content.data(), 1, content.size(), tmp);
        // The bytes have to leave stdio's buffer first, because the FileDesc below reads through
        // the descriptor and would not see what is still buffered.
        fflush(tmp);
        // A duplicated descriptor shares its file offset with the original. Without the rewind the
        // sender would start at the end of what was just written and find nothing to send.
        rewind(tmp);
        // A descriptor of its own, so that the fclose() that follows does not close the one the
        // sender reads from. The temporary file lives on until this last descriptor is closed too.
        FileDesc fd(dup(fileno(tmp)));
        fclose(tmp);
        saveRecord(t, w, "net_file", 0, [&fd](BvStream& s) {
            NetFile nf("seed", &fd, s);
            return nf.send() >= 0;
        });
    }
}

// ---- the model -------------------------------------------------------------------------

Status* newStatus(Status::state_code code) {
    // Builds a status that carries a message and a usage record with one event, so the nested
    // records are not empty when it is encoded. It takes no reference: the caller passes the
    // result straight on to a step or a set.
    auto* st = new Status(code);
    st->setMessage(string("started"), Status::MSG_INFO);
    st->exitStatus = 0;
    auto* du = new DispatchUsage();
    du->starterUsage.usage.ru_utime_sec = 3;
    du->jobUsage.usage.ru_maxrss = 1024;
    du->update_event(1, string("checkpoint_start"), 1700000000);
    st->dispatchUsage(du);
    return st;
}

// Builds a step with one node, one task and one task instance. With machines it is running, has a
// dispatch time and holds a status for node1 and node2; without them it is idle, its dispatch time
// is 0 and it has no status. The number only goes into the name here; newJob() sets the step's own
// number.
Step* newStep(int number, bool withMachines) {
    Step* st = Step::createNew();
    st->name = string::format("step%d", number);
    st->state(withMachines ? Step::RUNNING : Step::IDLE);
    st->dispatchTime = withMachines ? 1700000100 : 0;
    StepVars* v = st->stepVars();
    v->className = "small";
    v->account = "acct1";
    v->iwd = "/home/ann";
    v->environment = {string("HOME=/home/ann"), string("PATH=/bin")};
    v->wallClockLimit.hard = 3600;
    v->wallClockLimit.soft = 1800;
    Node* n = new Node();
    n->name = "n0";
    n->addMachine(string("node1"), 1);
    Task* task = new Task();
    task->type = Task::TASK_MASTER;
    task->instanceCount = 1;
    auto* tv = new TaskVars();
    tv->executable(string("/home/ann/bin/report"));
    tv->execArgs = "--all";
    task->taskVars(tv);
    auto* ti = new TaskInstance();
    ti->machineName = "node1";
    ti->cpus = {0, 1};
    task->addInstance(ti);
    n->addTask(task);
    st->addNode(n);
    if (withMachines) {
        // node1 is added first, so statusAt(0) and machineUsages()[0], which the seed functions
        // read, belong to node1. Machines are asked for by name through Machine::get_machine(),
        // not made with new.
        for (const char* name : {"node1", "node2"}) {
            auto* m = dynamic_cast<BvMachine*>(Machine::get_machine(name));
            st->addMachine(m, newStatus(Status::STATE_RUNNING));
        }
        // Finds the usage by the name that addMachine() was given, so this has to come after the
        // loop and name one of its machines.
        MachineUsage* u = st->findMachineUsage(string("node1"));
        auto* du = new DispatchUsage();
        du->jobUsage.usage.ru_stime_sec = 2;
        u->addDispatchUsage(du);
    }
    return st;
}

// A job of two steps: the first running on two machines unless `dispatched` is false (a job
// as a submission parses it).
Job* newJob(bool dispatched = true) {
    // No reference is taken on the new job; each caller takes its own before it uses the job and
    // releases it when its last seed is written.
    Job* j = Job::createNew();
    j->number = 12;
    j->submitHost = "node1.example.com";
    j->scheddHost = "node1";
    j->owner = "ann";
    j->uid = 1000;
    j->gid = 100;
    j->group = "staff";
    j->submitTime = 1700000000;
    j->jobName = "nightly";
    j->executableCount = 1;
    Step* a = newStep(0, dispatched);
    j->addStep(a);
    // Set once the step is in the job, so this is the number that stands, whatever addStep() did
    // with it.
    a->number(0);
    // The second step is idle in both forms of the job, so a dispatched job holds one step with
    // machines and one without.
    Step* b = newStep(1, false);
    j->addStep(b);
    b->number(1);
    return j;
}

// Fills in the machine named node2 as an execution daemon would have reported it. Every call works
// on that name, and messageSeeds() calls it once per receiver.
BvMachine* reportedMachine() {
    auto* m = dynamic_cast<BvMachine*>(Machine::get_machine("node2"));
    m->set_architecture(string("x86_64"));
    m->set_opsys(string("Linux"));
    m->set_cpus(8);
    // 1 << 36 needs more than 32 bits, so a disk size cut down to an int would not survive the
    // encoding.
    m->set_disk(1LL << 36);
    m->set_load_average(0.75);
    m->set_startd_state(string("Idle"));
    m->append_step(string("node1.12.0"));
    std::vector<int> pools{1, 2};
    m->set_pool_list(pools);
    m->setLastKnownVersion(203);
    return m;
}

void modelSeeds() {
    Table t = modelEntries();
    const char* w = "model";
    Job* job = newJob();
    // The step, node, task, status and usage written below are all taken out of this job without
    // references of their own, so the job is held until the end of the function.
    job->get_ref("seeds");
    Step* step = job->firstStep();
    BvMachine* machine = reportedMachine();
    // Several objects are saved twice, once for the general object entry and once for the entry of
    // their own class, because the index byte decides which decoder reads the same body.
    saveElement(t, w, "object", 0, job);
    saveElement(t, w, "object", 0, machine);
    saveElement(t, w, "job", 0, job);
    saveElement(t, w, "job", 0x20, job);  // a history record: no locks taken
    {
        // A job with cluster input and output files: their path pairs are decoded too.
        Job* files = newJob(false);
        files->get_ref("seeds");
        files->clusterInputFiles = {{"/home/ann/in.dat", "/scratch/ann/in.dat"}};
        // The second pair has the same path on both sides, beside one whose two paths differ.
        files->clusterOutputFiles = {{"/home/ann/out.dat", "/scratch/ann/out.dat"}, {"/home/ann/log", "/home/ann/log"}};
        saveElement(t, w, "job", 0, files);
        files->rel_ref("seeds");
    }
    saveElement(t, w, "step", 0, step);
    saveElement(t, w, "step_list", 0, &job->steps());
    saveElement(t, w, "machine", 0, machine);
    {
        // The owner's credential as a job carries it: name, user id and group id.
        auto* cred = new Credential(string("root"));
        cred->get_ref("seeds");
        saveElement(t, w, "credential", 0, cred);
        // Mode 0x12: a peer of version 150 (2 in bits 0-1) and writing by specification only (bit
        // 4).
        saveElement(t, w, "credential", kPeer150 | kSpecOnly, cred);
        cred->rel_ref("seeds");
    }
    saveElement(t, w, "step_vars", 0, step->stepVars());
    // A null link starts the walk at the head of the list, so next() answers the one node that
    // newStep() added. The task list further down is read the same way with a link of its own
    // type.
    UiLink<Node>* nc = nullptr;
    Node* node = step->nodes().next(nc);
    saveElement(t, w, "node", 0, node);
    UiLink<Task>* tc = nullptr;
    saveElement(t, w, "task", 0, node->tasks().next(tc));
    // There is a status at 0 only because newJob() was called with its default and made the first
    // step running; an idle step has none to give.
    Status* status = step->statusAt(0);
    saveElement(t, w, "status", 0, status);
    saveElement(t, w, "dispatch_usage", 0, status->dispatchUsage());
    saveElement(t, w, "machine_usage", 0, step->machineUsages()[0]);

    // The order, the command and the port are kept past their own seeds, because the loop below
    // sends each of them again inside a hierarchical message.
    auto* order = new JobStartOrder(1);
    order->get_ref("seeds");
    order->stepId = step->id();
    order->setJob(job);
    order->addErrorMachine(string("node3.example.com"), HIC_SEND_FAILED);
    saveElement(t, w, "job_start_order", 0, order);
    saveElement(t, w, "object", 0, order);
    auto* cmd = HierJobCmd::createNew();
    cmd->get_ref("seeds");
    cmd->stepId = step->id();
    cmd->command = transNumber(Trans::JobStart);
    cmd->failedHosts = {string("node2")};
    cmd->value = 9;
    // The value comes with a flag that says it was given, so the two are set together.
    cmd->valueGiven = 1;
    saveElement(t, w, "hier_job_cmd", 0, cmd);
    auto* port = HierMasterPort::createNew();
    port->get_ref("seeds");
    port->stepId = step->id();
    port->port = 30001;
    port->host = "node1";
    saveElement(t, w, "hier_master_port", 0, port);

    // Each of the three kinds of data travels in the same envelope. Five destinations are more
    // than a fan-out of 2 reaches in one hop, so the message has hosts left to pass on. The
    // envelope is given the bare pointer, and the references are therefore released only after the
    // loop.
    for (HierarchicalData* d : std::initializer_list<HierarchicalData*>{order, cmd, port}) {
        HierarchicalCommunique hc(BV_SCHEDD, BV_STARTD, 0);
        for (const char* n : {"node1", "node2", "node3.example.com", "node4", "node5"}) hc.destination(string(n));
        hc.originator(string("node1"));
        hc.fanout(2);
        hc.data(d);
        saveRecord(t, w, "hierarchical_message", 0, [&hc](BvStream& s) { return hc.route(s) != 0; });
    }
    order->rel_ref("seeds");
    cmd->rel_ref("seeds");
    port->rel_ref("seeds");

    auto* res = new Reservation();
    res->get_ref("seeds");
    res->id = "node1.12.r";
    res->number = 12;
    res->kind = 1;
    res->schedule.interval = 3600;
    // Occurrences 3 and 5 are cancelled, while the occurrence attached below is number 4, so it is
    // not one of the cancelled ones.
    res->canceled = {3, 5};
    res->machines = {string("node2")};
    auto* occurrence = new Reservation();
    occurrence->id = "node1.12.r.4";
    occurrence->occurrence = 4;
    // The occurrence is handed over to the reservation. No reference is taken or released for it
    // here, unlike for `res` itself.
    res->setFirstOccurrence(occurrence);
    saveElement(t, w, "reservation", 0, res);
    saveElement(t, w, "object", 0, res);
    res->rel_ref("seeds");
    auto* request = new BvMakeReservationParms();
    request->get_ref("seeds");
    request->number = 12;
    request->scheddHost = "node1";
    // The kind and the field it goes with are set together: a reservation made from a step names
    // that step in stepId.
    request->kind = BvMakeReservationParms::KIND_FROM_STEP;
    request->stepId = step->id();
    request->users = {string("alice")};
    saveElement(t, w, "make_reservation", 0, request);
    request->rel_ref("seeds");
    brev::wire::RemoveReservationRequest removal{string("node1.12.r.4"), 1000, 1, {3, 5}};
    saveRecord(t, w, "remove_reservation", 0, [&](BvStream& s) { return removal.encode(s) != 0; });
    brev::wire::JobBindRequest bind{step->id(), string("node1.12.r"), 8};
    saveRecord(t, w, "job_bind", 0, [&](BvStream& s) { return bind.encode(s) != 0; });
    brev::wire::ReservationNumber number{12, string("node1")};
    saveRecord(t, w, "reservation_number", 0, [&](BvStream& s) { return number.encode(s) != 0; });

    ContextList<BvMachine> machines;
    machines.insert_last(dynamic_cast<BvMachine*>(Machine::get_machine("node1")));
    machines.insert_last(machine);
    AttributedSet<BvMachine, Status> pairs;
    AttributedSet<BvMachine, Status>::cursor_t c = nullptr;
    // node2 goes in with a status and node1 with none given, so the set holds both sorts of pair.
    pairs.insert_last(*machine, newStatus(Status::STATE_COMPLETED), c);
    pairs.insert_last(*dynamic_cast<BvMachine*>(Machine::get_machine("node1")), c);
    // The five mode bytes are 0x04, 0x08, 0x14, 0x02 and 0x07. Each is used for the plain list and
    // for the set of pairs, so both containers are seen with every merge mode and with peers of
    // version 203, 150 and 90.
    for (uint8_t mode : {uint8_t(kMerge1), uint8_t(kMerge2), uint8_t(kSpecOnly | kMerge1), uint8_t(kPeer150 | kMerge0),
                         uint8_t(kPeer90 | kMerge1)}) {
        saveElement(t, w, "machine_list", mode, &machines);
        saveElement(t, w, "machine_status_set", mode, &pairs);
    }
    {
        // What one cluster gave a scale-across step, in the job queue's form and a query's, and
        // a step's clusters as the job queue keeps them.
        auto* attr = new BvClusterAttribute();
        attr->get_ref("seeds");
        attr->addMachine(machine);
        attr->state = 1;
        attr->dispatchTime = 1700000000;
        attr->jobMap = string("jm");
        attr->credMap = string("cm");
        // 0x60 is 3 in bits 5-6, which picks the job queue record as the route word; mode 0 has no
        // route word and gives the query's form. The object is the same both times, only the
        // stream's settings change.
        saveElement(t, w, "cluster_attribute", 0x60, attr);
        saveElement(t, w, "cluster_attribute", 0, attr);
        // The record holds the pointer to `attr`, so the reference taken above is given back only
        // after the list has been encoded.
        std::vector<StepClusterRecord> clusters{{string("B"), attr}};
        saveRecord(t, w, "step_clusters", 0x60, [&](BvStream& s) { return encodeStepClusters(s, clusters) != 0; });
        attr->rel_ref("seeds");
    }
    job->rel_ref("seeds");
}

// ---- the message bodies (the wire target) -----------------------------------------------

namespace bw = brev::wire;

// Shorthand for the message types with an encode() of their own; the seed always goes to the wire
// target. A message that needs something set on the stream before encode() has to call
// saveRecord() itself.
template <class Body>
void saveBody(const char* entry, const Body& b, uint8_t mode = 0) {
    saveRecord(wireEntries(), "wire", entry, mode, [&b](BvStream& s) { return b.encode(s) != 0; });
}

void messageSeeds() {
    Table t = wireEntries();
    const char* w = "wire";
    {
        // The first header of a connection between machines, then a later one (no credential).
        Input in;
        RecordWriter out(in);
        BvStream& s = out.stream();
        // The fields are routed by hand in the order word, version, credential. endofrecord()
        // closes the first header's record and finish() the second's. Both are saved with their
        // marks through save(), since saveRecord() would keep only the first header.
        unsigned word = routeWord(BV_SCHEDD, BV_NEGOTIATOR, Trans::ScheddInfo);
        int version = 203;
        string cred("MUNGE:AwQDAACqk2y0Zx3Z1x9lO1xW4bIgWYmv0Qjw0f0yZ6m3z2Jbq0wq5Jm0:");
        s.route(word);
        s.route(version);
        s.route(cred);
        s.endofrecord(TRUE);
        string none;
        s.route(word);
        s.route(version);
        s.route(none);
        save(t, w, "credentialed_header", 0, out.finish());
    }

    Job* job = newJob();
    // Many of the messages below point at this job, its first step or that step's status without
    // copying them, so the reference is held until the function's last line.
    job->get_ref("seeds");
    Step* step = job->firstStep();
    Status* status = step->statusAt(0);
    string stepId = step->id();

    // The values in braces are given by position. A member inserted into the middle of one of
    // these message types moves the later values along, and where the types still convert the
    // compiler does not complain.
    saveBody("step_answer", bw::StepAnswer{1});
    saveBody("step_answer", bw::StepAnswer{-1});
    bw::JobStartRequest start;
    start.stepId = stepId;
    start.step = step;
    saveBody("job_start_request", start);
    bw::LocalResourcesRequest resources{stepId, string("B"), 1700000000, step};
    // Not saveBody(): the route word has to be on the stream before encode() runs, because what an
    // encoder writes can depend on it.
    saveRecord(t, w, "local_resources_request", 0, [&](BvStream& s) {
        s.setRouteWord(bw::kLocalResourcesRoute);
        return resources.encode(s) != 0;
    });
    bw::ScaleAcrossDispatchRequest dispatch{stepId, {string("B"), string("C")}, step};
    saveBody("scale_across_dispatch_request", dispatch);
    bw::DirectJobStart direct;
    direct.job = job;
    saveBody("direct_job_start", direct);

    auto* order = new JobStartOrder(1);
    order->get_ref("seeds");
    order->stepId = step->id();
    order->setJob(job);
    auto* cmd = HierJobCmd::createNew();
    cmd->get_ref("seeds");
    cmd->stepId = step->id();
    cmd->command = transNumber(Trans::JobStart);
    cmd->failedHosts = {string("node2")};
    auto* port = HierMasterPort::createNew();
    port->get_ref("seeds");
    port->stepId = step->id();
    port->port = 30001;
    port->host = "node1";
    // The same three kinds of data as in the model target, here in the plain message structure.
    // The level, the sender and the destinations are filled in directly instead of being worked
    // out by a HierarchicalCommunique.
    for (HierarchicalData* d : std::initializer_list<HierarchicalData*>{order, cmd, port}) {
        bw::HierarchicalMessage m;
        m.from = BV_SCHEDD;
        m.to = BV_STARTD;
        m.originator = "node1";
        m.senderNode = "node1";
        m.level = 1;
        m.fanout = 2;
        m.destinations = {string("node2"), string("node3.example.com")};
        m.data = d;
        saveBody("hierarchical_message", m);
    }
    // All three classes derive from Context, so one loop can release them; it comes after the last
    // message that points at them.
    for (Context* c : std::initializer_list<Context*>{order, cmd, port}) c->rel_ref("seeds");

    bw::StatusReport report;
    report.stepId = stepId;
    // The same dispatch time that newStep() gave the running step, so the report agrees with the
    // job it is about.
    report.dispatchTime = 1700000100;
    report.status = status;
    saveBody("status_report", report);
    saveBody("network_count", bw::NetworkCount{2});
    // An expired hard limit reported by the execution daemon, a soft one ordered enforced by
    // the central manager; a hard limit extended, both limits shortened.
    saveBody("step_limit_notice", bw::StepLimitNotice{stepId, 2});
    saveBody("step_limit_notice", bw::StepLimitNotice{stepId, 3});
    saveBody("wall_clock_extension", bw::WallClockExtension{stepId, 300, 1, 0});
    saveBody("wall_clock_extension", bw::WallClockExtension{stepId, -600, 1, 1});
    bw::StepOrder stepOrder;
    stepOrder.stepId = stepId;
    saveBody("step_order", stepOrder);
    saveBody("verify_order", bw::VerifyOrder{stepId, 1700000000});
    saveBody("signal_order", bw::SignalOrder{15, string(""), transNumber(Trans::KillJob), 3, 1});
    saveBody("signal_order", bw::SignalOrder{9, string("user"), transNumber(Trans::SignalJobCmd), 2, 0});
    saveBody("mpich_ready", bw::MpichReady{stepId, 40123});
    saveBody("mpich_terminate", bw::MpichTerminate{stepId, string("task 3 failed")});
    bw::StarterStatusReport starter;
    starter.stepId = stepId;
    // The step is packed into the report ahead of encode(). If that fails there is nothing worth
    // sending, and the run ends.
    if (!starter.packStep(step)) {
        fprintf(stderr, "brev_fuzz_seeds: the starter's step could not be packed\n");
        exit(1);
    }
    saveBody("starter_status_report", starter);
    bw::AcctUpdate acct;
    acct.stepId = stepId;
    acct.status = status;
    saveBody("acct_update", acct);
    bw::SendJobStepRequest request;
    request.stepId = stepId;
    saveBody("send_job_step_request", request);
    bw::SendJobStepJob stepJob;
    stepJob.sender = BV_SCHEDD;
    stepJob.job = job;
    saveBody("send_job_step_job", stepJob);
    bw::SendJobReply reply;
    reply.job = job;
    reply.starterPid = 4242;
    saveBody("send_job_reply", reply);
    bw::SendExecutableRequest executable;
    executable.stepId = stepId;
    saveBody("send_executable_request", executable);

    bw::MachineReport machineReport;
    machineReport.machine = "node2";
    machineReport.group = {"default.1", "default", "4.1.0.7", "x86_64", "Linux", 4, 2048};
    // One value of each form, a number, a real and a text, each with its own id (1, 2, 3), so
    // every form of the value is decoded.
    machineReport.values = {bw::MachineValue::ofNumber(1, 8), bw::MachineValue::ofReal(2, 0.75),
                            bw::MachineValue::ofText(3, string("Idle"))};
    saveBody("machine_report", machineReport);
    {
        // A machine made directly and not through Machine::get_machine(), held by its own
        // reference for the two reports that are filled from it.
        BvMachine* m = new BvMachine(string("node2"));
        m->get_ref("seeds");
        auto* eth = new BvAdapter();
        eth->get_ref("seeds");
        eth->setInterfaceName(string("eth0"));
        eth->setInterfaceAddress(string("127.0.0.2"));
        eth->setInterfaceNetmask(string("255.0.0.0"));
        auto* agg = new BvAdapter();
        agg->get_ref("seeds");
        agg->setKind(BV_TYPE_AGGREGATE_ADAPTER);
        // Copied from the plain adapter, after which the kind and the address are replaced. The
        // interface name and netmask are not set again. It becomes a member of the aggregate, so
        // the machine's list has two entries, one of them with an adapter nested inside.
        auto* ib = new BvAdapter(*eth);
        ib->get_ref("seeds");
        ib->setKind(BV_TYPE_SWITCH_ADAPTER);
        ib->setInterfaceAddress(string("10.2.0.2"));
        agg->addMember(ib);
        m->setAdapters({eth, agg});
        bw::AdapterReport adapters;
        // What goes into the report depends on the receiver passed to fill(). When it answers
        // false this seed is simply left out and the run goes on, unlike the scheduler daemon's
        // record further down, where a failure ends the run.
        if (adapters.fill(m, BV_REGION_MGR)) saveBody("adapter_report", adapters);
        bw::HeartbeatStatusReport hb;
        // fill() takes the machine names and a callback that writes the machine at a given index.
        // There is only one name here, so the index can be ignored. This seed, too, is skipped
        // when fill() answers false.
        if (hb.fill({string("node2")}, [m](size_t, BvStream& s) { Element* e = m; return s.route(e); }, BV_RESOURCE_MGR)) saveBody("heartbeat_status_report", hb);
        m->rel_ref("seeds");
        BvAdapterHeartbeat* map = new BvAdapterHeartbeat();
        map->get_ref("seeds");
        map->interval = 10;
        map->port = 9681;
        map->insertHeartbeatPair(string("127.0.0.2"), string("127.0.0.1"));
        // Calls routeFastPath() directly and not the stream's route(), so the body holds just what
        // that method writes. The switch table below goes through route() as an element.
        saveRecord(wireEntries(), "wire", "adapter_heartbeat", 0,
                   [map](BvStream& s) { return map->routeFastPath(s) != 0; });
        map->rel_ref("seeds");
        BvSwitchTable* table = new BvSwitchTable();
        table->get_ref("seeds");
        table->stepId = string("node1.1.0");
        // Needs both 32-bit halves, 1 in the upper and 2 in the lower, so a decoder that drops or
        // swaps a half ends up with a different id.
        table->networkId = 0x100000002ULL;
        table->protocol = string("MPI");
        BvSwitchTable::Row row;
        row.taskId = 0;
        row.c6 = 1;
        row.c9 = string("sw0");
        table->appendRow(row);
        saveRecord(wireEntries(), "wire", "switch_table", 0, [table](BvStream& s) {
            Element* e = table;
            return s.route(e) != 0;
        });
        table->rel_ref("seeds");
    }
    {
        // The first flight of a client's TLS handshake, as the gateway's TLS listener reads it.
        char tmpl[] = "/tmp/brevseeds.XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        std::string error;
        SslSecurity sec;
        // The keys have to exist on disk before initializeSsl() can load them, and && keeps that
        // order. Both calls answer 0 for success; if either fails, the handshake seed is left out
        // and the rest of the run continues.
        if (brev::makeClusterKeys("seeds", d + "/key.pem", d + "/cert.pem", d + "/authorized", error) == 0 &&
            sec.initializeSsl(d + "/key.pem", d + "/cert.pem", d + "/authorized", error) == 0) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
                // The client runs in a thread because its handshake waits for a server's reply,
                // which never comes. This thread meanwhile plays the listener and takes only the
                // first bytes.
                std::thread client([&] {
                    SslFileDesc fd(sv[1]);
                    std::string e;
                    sec.startClient(fd, "seeds", "seeds", 1, e);
                });
                std::vector<char> hello(65536);
                // Waits at most 5 seconds for the client to speak, then reads once. A timeout or a
                // poll error gives -1, and like an end of file (0) it means that no seed is saved.
                pollfd p{sv[0], POLLIN, 0};
                ssize_t n = poll(&p, 1, 5000) > 0 ? ::read(sv[0], hello.data(), hello.size()) : -1;
                ::close(sv[0]);
                // Must come after this side's end has been closed: the hang-up is what makes the
                // waiting client give up. Joined earlier, the two threads would wait for each
                // other. The thread also uses `sec` and `sv` by reference, so it has to finish
                // before they go out of scope.
                client.join();
                if (n > 0) {
                    hello.resize((size_t)n);
                    // The bytes are saved as they came off the socket, with no record marks to
                    // take out. A client's first message contains fresh random bytes, so this seed
                    // differs from one run to the next.
                    save(wireEntries(), "wire", "tls_server_handshake", 0, hello);
                }
            }
        }
    }
    bw::ScheddReport schedd;
    // One report object is filled again for each receiver, and each filling is saved as a seed of
    // its own because the record is made for the daemon that gets it.
    for (int receiver : {BV_NEGOTIATOR, BV_RESOURCE_MGR}) {
        if (!schedd.fill(reportedMachine(), receiver)) {
            fprintf(stderr, "brev_fuzz_seeds: the scheduler daemon's record could not be routed\n");
            exit(1);
        }
        saveBody("schedd_report", schedd);
    }
    saveBody("schedd_report_answer", bw::ScheddReportAnswer{300});
    saveBody("manager_notice", bw::ManagerNotice{string("node1")});
    saveBody("remote_cm_contact_answer", bw::RemoteCMContactAnswer{string("bcm")});
    saveBody("manager_timeout_report", bw::ManagerTimeoutReport{string("node1")});
    saveBody("active_schedd_list", bw::ActiveScheddList{{string("node1"), string("node2")}});
    saveBody("region_manager_notice", bw::RegionManagerNotice{string("r1"), 30, 3});
    saveBody("job_key_range", bw::JobKeyRange{1 << 20});
    saveBody("job_flags_request", bw::JobFlagsRequest{string("node1.12.0"), 0x10, 1800000000, 1800000000, 0});
    saveBody("job_prio_request", bw::JobPrioRequest{string("node1.12.0"), -5});
    saveBody("job_not_run_request", bw::JobNotRunRequest{string("node1.12.0"), string("No machine fits.\n")});
    saveBody("job_preempt_request", bw::JobPreemptRequest{string("node1.12.0"), string("node1.13.0"), 1});
    saveBody("api_job_request", bw::ApiJobRequest{string("node1.12"), string("alice")});
    saveBody("job_time_request", bw::JobTimeRequest{string("node1.12"), 1800000000});
    saveBody("job_queue_key_request", bw::JobQueueKeyRequest{7});
    {
        bw::FairShareRecord user, group;
        user.name = "alice";
        user.cpu = 12.5;
        user.time = 1700000000;
        // The group's record starts as a copy, so both carry the same cpu and time figures. Only
        // the name and the kind are changed afterwards, which is why the copy comes after the
        // user's values are set.
        group = user;
        group.name = "staff";
        group.kind = bw::FairShareRecord::Group;
        bw::FairShareDataRequest data;
        data.tableName = "node1.1.0";
        data.table.records = {user, group};
        saveBody("fair_share_data", data);
        bw::FairShareOrder restore;
        restore.order = bw::FairShareOrder::Restore;
        restore.restoreName = "saved";
        // The same two records serve again, this time inside an order that also names what to
        // restore.
        restore.table = data.table;
        saveBody("fair_share_order", restore);
    }
    bw::JobListAnswer jobs;
    jobs.jobs = {job};
    // The count is set by hand to match the one job in the list. The seed after it is the answer
    // with nothing filled in.
    jobs.count = 1;
    saveBody("job_list_answer", jobs);
    saveBody("job_list_answer", bw::JobListAnswer{});
    saveBody("enable_queue_answer", bw::EnableQueueAnswer{1});
    saveBody("job_id_answer", bw::JobIdAnswer{string("node1"), 13, string()});
    saveBody("mail_item", bw::MailItem{string("beta"), string("alice"), string("node1"), string("Job node1.4"),
                                       string("100%s done\n")});
    saveBody("mail_ack", bw::MailAck{1});
    saveBody("history_request", bw::HistoryRequest{1});
    saveBody("history_answer", bw::HistoryAnswer{bw::HistoryAnswer::FOLLOWS});
    saveBody("history_ack", bw::HistoryAck{1});
    saveBody("purge_answer", bw::PurgeAnswer{bw::PurgeAnswer::REFUSED});
    {
        bw::MClusterAnswer a;
        bw::MClusterRecord r;
        r.name = string("alpha");
        r.flags = 0x4;
        r.centralManagers = {string("acm")};
        r.inboundHosts = {string("a1"), string("a2")};
        r.outboundHosts = {string("a1")};
        r.scheddSslPort = 9607;
        r.cmSslPort = 9608;
        // The same record twice, so the name alpha appears two times in one answer.
        a.clusters = {r, r};
        a.withVersion = true;
        a.version = bw::MClusterAnswer::versionLine();
        saveBody("mcluster_answer", a);
    }
    saveBody("move_spool_header", bw::MoveSpoolHeader{1, 40123, string("node2")});
    saveBody("move_spool_check", bw::MoveSpoolCheck{string("node2.7"), string("node2"), string("node1")});
    saveBody("move_spool_answer", bw::MoveSpoolAnswer{bw::MoveSpoolAnswer::TARGET_FENCED});
    saveBody("move_spool_return", bw::MoveSpoolReturn{1, string("node2.7"), 0, string("moved"), 1});
    saveRecord(wireEntries(), "wire", "registered_hosts", 0, [](BvStream& s) {
        HostNameList hosts;
        hosts.push_back(string("node1"));
        hosts.push_back(string("node3"));
        return hosts.route(s) != 0;
    });
    saveBody("job_id_answer", bw::JobIdAnswer{string("Drained"), -1, string()});
    saveBody("job_arrival_answer", bw::JobArrivalAnswer{bw::JobArrivalAnswer::Refused});
    saveBody("job_arrival_reason", bw::JobArrivalReason{string("the class small is not configured")});
    saveBody("distribute_fail_report", bw::DistributeFailReport{string("a1.7.0"), 1, string("beta")});
    saveBody("distribute_job_request", bw::DistributeJobRequest{string("m1.4"), {string("B"), string("C")}});
    saveBody("distribute_job_answer", bw::DistributeJobAnswer{bw::DistributeJobAnswer::NoSuchJob});
    // The two shapes of the request: a 1 in front of each map when it is given, and a 0 with empty
    // text when it is not.
    saveBody("send_job_map_request", bw::SendJobMapRequest{string("B"), string("m1.4"), 1, string("jm"), 1, string("cm")});
    saveBody("send_job_map_request", bw::SendJobMapRequest{string("C"), string("m1.4"), 0, string(), 0, string()});
    saveBody("send_job_map_answer", bw::SendJobMapAnswer{1});
    saveBody("local_resources_answer", bw::LocalResourcesAnswer{bw::LocalResourcesAnswer::Accepted});
    saveBody("command_file_flag", bw::CommandFileFlag{1});
    // A list of clusters goes with Listed; AllClusters needs no names and is sent with an empty
    // list.
    saveBody("refetch_jobs_request", bw::RefetchJobsRequest{bw::RefetchJobsRequest::Listed, {string("B"), string("C")}});
    saveBody("refetch_jobs_request", bw::RefetchJobsRequest{bw::RefetchJobsRequest::AllClusters, {}});
    saveBody("cluster_failure_request", bw::ClusterFailureRequest{string("C"), {string("m1.4.0"), string("m1.5.0")}});
    saveBody("recovery_ack", bw::RecoveryAck{1});
    saveBody("remote_send_all_jobs_request", bw::RemoteSendAllJobsRequest{string("B")});
    // Only the closing part of the list is written, so the seed is an answer that has no job in
    // it.
    saveRecord(t, w, "remote_job_list_answer", 0,
               [&](BvStream& s) { return bw::RemoteJobListAnswer::encodeEnd(s, 0) != 0; });
    {
        // The user proxy's pipes: an acknowledgement with its reason, the lists of every kind.
        bw::ProxyReply ack{0, string("bvuserproxy: 2539-865 The unlink of file /u/a failed, errno=2 [No such file].\n")};
        saveRecord(t, w, "proxy_reply", 0, [&](BvStream& s) { return ack.encode(s) != 0; });
        bw::ProxyFileLists l;
        // One mode bit for each of the three lists filled below; the bits and the lists have to be
        // kept in step.
        l.mode = bw::PROXY_READ | bw::PROXY_WRITE | bw::PROXY_DELETE;
        l.toRead.insert(string("/u/a"));
        l.toWrite.insert(string("/u/b"));
        l.toDelete.insert(string("/u/c"));
        saveRecord(t, w, "proxy_file_lists", 0, [&](BvStream& s) { return l.encode(s) != 0; });
        // The job the proxy parsed again from its command file, not yet dispatched.
        Job* parsed = newJob(false);
        parsed->get_ref("seeds");
        saveRecord(t, w, "proxy_job_record", 0, [parsed](BvStream& s) {
            return bw::encodeRoutedObject(s, routeWord(BV_API_PROCESS, BV_SCHEDD, 100), *parsed) != 0;
        });
        parsed->rel_ref("seeds");
    }

    bw::SchedulerRegistration rm{string(""), string("node1"), 9618, 0, 1};
    bw::SchedulerRegistration ext{string("ext1"), string("node3.example.com"), 7000, 1700000000, 0};
    saveBody("scheduler_registration", ext);
    bw::SchedulerRegistrationCmd regs;
    regs.list.registrations = {rm, ext};
    for (int merge : {0, 1, 2}) {
        // This merge value is a field of the message itself, not the stream setting in the mode
        // byte, which stays 0. After the loop the list keeps the value 2, and the registration
        // command saved next carries it along.
        regs.list.merge = merge;
        saveBody("scheduler_registration_list", regs.list);
    }
    regs.action = bw::SchedulerRegistrationCmd::REPLACE;
    saveBody("scheduler_registration_cmd", regs);
    bw::RegisterSchedulerRequest registration;
    auto* cp = new CmdParms(0);
    cp->user = "root";
    cp->uid = 0;
    cp->flags = 1;
    // Held keeps the record for as long as the request lives, so there is no get_ref() and
    // rel_ref() pair here.
    registration.parms = bw::Held(cp);
    registration.registration = ext;
    saveBody("register_scheduler_request", registration);
    saveBody("rm_reply", bw::RmReply{0});

    // of() fixes the kind of event, and then only the fields that go with that kind are filled.
    // All the kinds share one entry, so the decoder has to find the kind in the bytes before it
    // can read the rest.
    bw::RmApiEvent add = bw::RmApiEvent::of(bw::RmApiEvent::ADD_JOB);
    add.addressee = "ext1";
    add.jobs = {bw::Held(job)};
    saveBody("rm_api_event", add);
    bw::RmApiEvent del = bw::RmApiEvent::of(bw::RmApiEvent::DELETE_JOB);
    del.jobId = "12@node1";
    saveBody("rm_api_event", del);
    bw::RmApiEvent change = bw::RmApiEvent::of(bw::RmApiEvent::STATE_CHANGE);
    change.change = {stepId, 4, 1700000500, 0, 0x10};
    saveBody("rm_api_event", change);
    bw::RmApiEvent all = bw::RmApiEvent::of(bw::RmApiEvent::ALL_JOBS);
    all.jobs = {bw::Held(job)};
    saveBody("rm_api_event", all);
    bw::RmApiEvent update = bw::RmApiEvent::of(bw::RmApiEvent::UPDATE_STEP);
    update.step = bw::Held(step);
    saveBody("rm_api_event", update);
    bw::RmApiEvent moved = bw::RmApiEvent::of(bw::RmApiEvent::JOB_ID_CHANGED);
    moved.jobId = "12";
    moved.newJobId = "14";
    moved.newJobMgr = "node2";
    saveBody("rm_api_event", moved);
    // The same event again, now with step ids. The old and new lists match by position: node1.12.0
    // becomes node2.14.0.
    moved.oldStepIds = {"node1.12.0"};
    moved.newStepIds = {"node2.14.0"};
    saveBody("rm_api_event", moved);
    bw::MachineDownRmEvent down;
    down.machineName = "node1";
    saveBody("rm_api_event", down);
    bw::JobMgrUpRmEvent mgrUp;
    mgrUp.machineName = "node1";
    saveBody("rm_api_event", mgrUp);
    saveBody("rm_api_event", bw::ResourceManagerUpRmEvent());
    bw::AllMachinesRmEvent machines;
    machines.addressee = "ext1";
    saveBody("rm_api_event", machines);
    saveBody("event_queue_disabled", bw::EventQueueDisabled{{"ext1", "node1", 7000, 1700000000, 1}});

    bw::QueryRequest query;
    auto* qp = new QueryParms(0);
    // The flag says which list of the query is in use, so QUERY_STEPID goes with the stepIds()
    // filled below.
    qp->flags = QueryParms::QUERY_STEPID;
    qp->user = "ann";
    qp->stepIds().insert(stepId);
    query.parms = bw::Held(qp);
    saveBody("query_request", query);
    bw::QueryAnswer jobAnswer(BV_TYPE_JOB);
    jobAnswer.records = {bw::Held(job)};
    jobAnswer.admin = 1;
    saveBody("query_answer_jobs", jobAnswer);
    auto* qm = new QueryMachine();
    qm->init(string("node2"));
    qm->set_startd_state(string("Busy"));
    qm->figures.state = 0;
    qm->figures.counts[0] = 1;
    qm->figures.counts[9] = 3;
    qm->figures.runningTasks = 2;
    auto* res = new BvResource(string("ConsumableCpus"), 4, BvResource::FROM_STARTD);
    // The listing stores the bare pointer, so a reference is taken in the listing's name before
    // the resource is put in. Nothing in this function releases it.
    res->get_ref("MachineListing");
    qm->listing.resources = {res};
    qm->listing.hasStartd = 1;
    qm->listing.classNames = {string("short")};
    // Runs parallel to classNames: the first count belongs to the first name, so short has 2. Both
    // need the same length.
    qm->listing.classCounts = {2};
    qm->listing.region = "r1";
    bw::QueryAnswer machineAnswer(BV_TYPE_MACHINE);
    machineAnswer.records = {bw::Held(qm)};
    saveBody("query_answer_machines", machineAnswer);
    auto* region = new RegionRecord();
    region->name = "r1";
    region->activeRegMgr = "node2";
    bw::QueryAnswer regionAnswer(BV_TYPE_REGION_RECORD);
    regionAnswer.records = {bw::Held(region)};
    saveBody("query_answer_regions", regionAnswer);
    // Neither the region nor the queried machine has a reference taken here by name. The answers
    // above still hold them, so these two writes have to stay while those answers are in scope.
    saveElement(t, w, "region_record", 0, region);
    saveElement(t, w, "query_machine", 0, qm);
    job->rel_ref("seeds");
}

// ---- the configuration and the commands' records ----------------------------------------

void configSeeds(const std::string& source) {
    Table t = configEntries();
    const char* w = "config";
    saveText(t, w, "configuration", 0, readFile(source + "/etc/Brev_config"));
    // Besides the stanzas this has a value continued over a line end with a backslash and the
    // macros $(HOST) and $(LOG), one of them used inside a stanza. It has to remain a text that
    // FileConfigReader accepts, because the block below reads it and ends the run if it cannot.
    const char* everyStanza =
        "# every kind of stanza\n"
        "LOG = /tmp/$(HOST)/log\n"
        "SCHEDD_STREAM_PORT = 9605\n"
        "MAX_JOB_REJECT = -1\n"
        "CENTRAL_MANAGER_LIST = a \\\n"
        "   b\n"
        "[machine default]\n"
        "SPOOL = $(LOG)/../spool\n"
        "[machine a]\n"
        "ADDRESS = 10.1.0.1\n"
        "REGION = r1\n"
        "[machine b.example.com]\n"
        "[class small]\n"
        "WALL_CLOCK_LIMIT = 1:00:00,30:00\n"
        "[user ann]\n"
        "[group staff]\n"
        "[cluster other]\n"
        "[machine_group g1]\n"
        "[region r1]\n";
    saveText(t, w, "configuration", 0, everyStanza);
    {
        // The eight raw buffers the configuration service sends for that configuration.
        string error;
        BvCluster* c = FileConfigReader::readText(string(everyStanza), "seeds", error);
        if (!c) {
            fprintf(stderr, "brev_fuzz_seeds: the configuration could not be read: %s\n", error.c_str());
            exit(1);
        }
        c->get_ref("seeds");
        brev::RawConfigBuffers bufs;
        brev::prepareRawConfigBuffers(*c, bufs);
        for (int i = 0; i < brev::kRawBufferCount; i++) {
            // The buffer's index, then its bytes (ConfigEntries.cpp).
            std::vector<char> body = firstRecord(std::vector<char>(bufs[i].dptr, bufs[i].dptr + bufs[i].dsize));
            // The whole input then reads [entry][0][i][bytes]. The index is put in after
            // firstRecord() has run; in front of the buffer it would have been taken for the first
            // byte of a mark.
            body.insert(body.begin(), (char)i);
            save(t, w, "raw_config_buffer", 0, body);
        }
        c->rel_ref("seeds");
    }
    // The configuration service's statistics: the file as read, then changed since.
    ConfigStatsMessage stats{"/etc/Brev_config", 1700000000, 9, 14, 1699990000, 1699999000, 3, 0};
    saveRecord(t, w, "config_stats", 0, [&stats](BvStream& s) { return stats.encode(s) != 0; });
    // The second seed differs from the first only in this flag.
    stats.masterFileChanged = 1;
    saveRecord(t, w, "config_stats", 0, [&stats](BvStream& s) { return stats.encode(s) != 0; });

    auto* q = new QueryParms(3);
    q->get_ref("seeds");
    q->flags = QueryParms::QUERY_JOBID;
    q->user = "ann";
    q->uid = 1000;
    q->jobIds().insert(string("node1.12"));
    q->ints.insert(4);
    saveElement(t, w, "query_parms", 0, q);
    // parameter_record is given records of several classes in this function, so unlike query_parms
    // it cannot assume which one follows.
    saveElement(t, w, "parameter_record", 0, q);
    auto* ctl = new CtlParms(2);
    ctl->get_ref("seeds");
    ctl->classNames.insert(string("small"));
    ctl->user = "root";
    saveElement(t, w, "ctl_parms", 0, ctl);
    auto* cmd = new CmdParms(5);
    cmd->get_ref("seeds");
    cmd->text = "node1.12.0";
    cmd->words.insert(9u);
    // The control record is saved once alone and once nested in this command, so it has to stay
    // alive until the command has been written.
    cmd->object(ctl);
    saveElement(t, w, "cmd_parms", 0, cmd);
    saveElement(t, w, "parameter_record", 0, cmd);
    auto* ck = new CkptParms(1);
    ck->get_ref("seeds");
    ck->text1 = "node1.12.0";
    ck->limit = BvLimit(BV_LIMIT_CKPT_TIME, 600, 300);
    saveElement(t, w, "ckpt_parms", 0, ck);
    auto* up = new CkptUpdateData();
    up->get_ref("seeds");
    up->stepId = "node1.12.0";
    up->event = CkptUpdateData::EVENT_COMPLETED;
    up->message = "done";
    saveElement(t, w, "ckpt_update", 0, up);
    auto* hold = new BvHoldParms();
    hold->get_ref("seeds");
    hold->command = 58;
    hold->requestTime = 1800000000;
    hold->stepIds().insert(string("node1.12.0"));
    for (unsigned i = 1; i <= 8; i++) hold->words.insert(i);
    saveElement(t, w, "hold_parms", 0, hold);
    auto* mod = new BvModifyParms();
    mod->get_ref("seeds");
    // The EXTEND_HARD bit is or-ed into the key, so one word carries both the 3 and the flag. The
    // element's type goes with the key: a 64-bit integer here, a string for JOB_CLASS.
    mod->add(3 | BvModifyParms::EXTEND_HARD, Element::allocate_int64(10));
    mod->add(BvModifyParms::JOB_CLASS, Element::allocate_string("small"));
    mod->stepIds.insert(string("node1.12.0"));
    saveElement(t, w, "modify_parms", 0, mod);
    auto* start = new RmStartJobStepParms();
    start->get_ref("seeds");
    start->stepId = "node1.12.0";
    // The 2 equals the number of inner lists that follow: the first pairs 0 with 3 and 5, the
    // second pairs 1 with 4.
    start->machines.push_back({"node1", 2, true, {{0, {3, 5}}, {1, {4}}}});
    start->networks.push_back({7, 1, 0, 0, "net0", 1, 7});
    saveElement(t, w, "rm_start_parms", 0, start);
    // A command for another cluster with its routing record, and answers that come back.
    auto* remote = new QueryParms();
    remote->get_ref("seeds");
    remote->commandKind = REMOTE_CANCEL;
    remote->commandCode = transNumber(Trans::ScheddRemoteCmd);
    remote->user = "ann";
    remote->jobIds().insert(string("b1.12"));
    auto* route = new RemoteCmdParms;
    route->OrigClusterName = "alpha";
    route->remoteCluster = "beta";
    route->OrigHostName = "a2";
    route->LocalOutboundSchedd = "a1";
    route->SocketPort = 40000;
    route->OrigCmd = transNumber(Trans::QueryMClusterCmd);
    // The routing record is handed over to the query. It never gets a reference here and is
    // therefore not in the release list at the end, as is also true of the group given to the
    // machine answer below.
    remote->remoteParms(route);
    saveElement(t, w, "parameter_record", 0, remote);
    auto* mcAnswer = new QMclusterReturnData;
    mcAnswer->get_ref("seeds");
    mcAnswer->desthostname = "a2";
    mcAnswer->socketport = 40000;
    mcAnswer->messages = "done";
    brev::wire::MClusterRecord rec;
    // The cluster record is pushed by value, so its fields have to be filled before the
    // push_back().
    rec.name = "beta";
    rec.inboundHosts = {string("b1")};
    mcAnswer->clusters.push_back(rec);
    mcAnswer->version = "v";
    saveElement(t, w, "parameter_record", 0, mcAnswer);
    auto* machines = new QmachineReturnData;
    machines->get_ref("seeds");
    auto* group = new MachineGroupRecord;
    group->name = "g";
    group->machines = {string("b1")};
    // One state for each machine, matched by position: b1 is Idle.
    group->states = {string("Idle")};
    machines->addGroup(group);
    saveElement(t, w, "parameter_record", 0, machines);
    // The routing record and the central manager's reply records by themselves, as the
    // target cluster's inbound scheduler daemon reads them.
    auto* route2 = new RemoteCmdParms();
    // This routing record needs a reference of its own, because it is saved alone and then shared
    // by a query and a checkpoint update.
    route2->get_ref("seeds");
    route2->OrigClusterName = "alpha";
    route2->remoteCluster = "beta";
    route2->OrigHostName = "a2";
    route2->LocalOutboundSchedd = "a1";
    route2->RemoteInboundSchedd = "b1";
    route2->SocketPort = 4242;
    route2->OrigCmd = transNumber(Trans::QueryMachines);
    route2->ScheddHostName = "b2";
    saveElement(t, w, "remote_cmd_parms", 0, route2);
    auto* query2 = new QueryParms(0);
    query2->get_ref("seeds");
    query2->commandKind = REMOTE_QUERY;
    query2->user = "ann";
    query2->remoteParms(route2);
    saveElement(t, w, "query_parms", 0, query2);
    auto* group2 = new MachineGroupRecord();
    group2->get_ref("seeds");
    group2->name = "g1";
    group2->machines = {"b1", "b2"};
    group2->states = {"Idle", "Busy"};
    saveElement(t, w, "machine_group_record", 0, group2);
    auto* cl = new ClusterRecord();
    cl->get_ref("seeds");
    cl->name = "beta";
    cl->centralManager = "bcm";
    cl->machines = {"b1", "b2"};
    saveElement(t, w, "cluster_record", 0, cl);
    // A checkpoint update with the order's routing record, and the answer made from it.
    auto* upRoute = new CkptUpdateData();
    upRoute->get_ref("seeds");
    upRoute->stepId = "b2.12.0";
    upRoute->event = CkptUpdateData::EVENT_COMPLETED;
    upRoute->message = "done";
    upRoute->remoteParms(route2);
    saveElement(t, w, "ckpt_update", 0, upRoute);
    // Made from the update above, so that one is filled in completely first and is kept until the
    // answer has been written.
    auto* ckAnswer = new CkptReturnData(upRoute, 0);
    ckAnswer->get_ref("seeds");
    ckAnswer->desthostname = "a2";
    ckAnswer->socketport = 4242;
    ckAnswer->messages = "The remote Schedd a1 is returning a CkptUpdate to the local outbound Schedd.\n";
    saveElement(t, w, "ckpt_return_data", 0, ckAnswer);
    saveElement(t, w, "parameter_record", 0, ckAnswer);
    // Everything in this function that took a "seeds" reference is released here, after the last
    // write, since some of the records refer to one another. A record added above with get_ref()
    // has to be added to this list as well.
    for (Context* r : std::initializer_list<Context*>{q, ctl, cmd, ck, up, hold, mod, start, remote, mcAnswer, machines,
                                                      route2, query2, group2, cl, upRoute, ckAnswer})
        r->rel_ref("seeds");
}

void commandSeeds() {
    Table t = commandEntries();
    const char* w = "commands";
    // The text goes into the seed as it stands and no parser looks at it here, so a mistake in it
    // would not stop the run. It has a comment line, a comment after a statement and a second
    // step, which follows an empty line.
    saveText(t, w, "job_command_file", 0,
             "# a comment; '#' anywhere starts one\n"
             "job_name   = nightly\n"
             "executable = /home/ann/bin/report\n"
             "arguments  = --all 2026\n"
             "output     = report.out\n"
             "error      = report.err\n"
             "initialdir = /home/ann/reports\n"
             "notification = error\n"
             "environment = COPY_ALL; LANG=C\n"
             "wall_clock_limit = 1:00:00,30:00\n"
             "data_limit = unlimited\n"
             "checkpoint = yes\n"
             "restart = no\n"
             "\n"
             "step second                 # a further step; it starts with the settings above\n"
             "executable = /home/ann/bin/mail_report\n");
    // The mode byte is 1 with the text in hours, minutes and seconds, which comes to 3600 and 1800
    // seconds, and 0 with the plain numbers and the word.
    saveText(t, w, "limit", 1, "1:00:00,30:00");
    saveText(t, w, "limit", 0, "1048576,4096");
    saveText(t, w, "limit", 0, "unlimited");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: brev_fuzz_seeds <corpus directory> <source directory>\n");
        return 2;
    }
    // Has to be set before any of the seed functions run.
    corpusDir = argv[1];
    // The TLS client that makes the handshake seed may still write when its peer has hung up.
    signal(SIGPIPE, SIG_IGN);
    // Makes one level only, so the parent directory must exist. A directory that is already there
    // is fine, and any other failure shows up when the first seed cannot be written.
    mkdir(corpusDir.c_str(), 0755);
    // The encoders run in the same quiet process as the targets, with the small configuration in
    // force, so this comes before the first object is built.
    setUp();
    wireSeeds();
    modelSeeds();
    messageSeeds();
    configSeeds(argv[2]);
    commandSeeds();
    // Only after all the seed functions are done, since their jobs, lists and reports use machines
    // that were looked up by name.
    Machine::clear_registry();
    printf("brev_fuzz_seeds: %d seeds written to %s\n", written, corpusDir.c_str());
    return 0;
}
