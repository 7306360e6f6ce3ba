// The wire layer's decoders: the transaction header of a connection, elements and plain
// contexts, the object list every program can decode without a class of its own, the
// vectors and values of the streams, and a file moved over a stream. The message bodies of
// lib/wire come here, one line each (decodeBody<Type>).
#include "model/BvAdapterHeartbeat.h"
#include "model/BvSwitchTable.h"
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "FuzzHarness.h"
#include "wire/ApiJobMessages.h"
#include "wire/CmJobMessages.h"
#include "wire/ClusterMailMessages.h"
#include "wire/ClusterRecoveryMessages.h"
#include "wire/ContextList.h"
#include "containers/Vector.h"
#include "wire/Context.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "wire/Transactions.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/QueryMachine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "config/CmdParms.h"
#include "wire/FairShareMessages.h"
#include "wire/ManagerMessages.h"
#include "wire/QueryRecords.h"
#include "wire/ResMgrMessages.h"
#include "wire/MClusterMessages.h"
#include "wire/MoveSpoolMessages.h"
#include "wire/RoutableContainer.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/ScheddAdminMessages.h"
#include "wire/StepMessages.h"
#include "wire/StepOrders.h"
#include "wire/UserProxyMessages.h"
#include "wire/SslFileDesc.h"
#include "daemon/ClusterAuth.h"
#include <sys/socket.h>
#include <unistd.h>

namespace brev::fuzz {
namespace {

// The bytes of a connection as a listener reads them: a header per record until the end of
// the batch (stream connections), or one header (a datagram, the same bytes).
void transactionHeaders(const Input& in) {
    datum d{const_cast<char*>(reinterpret_cast<const char*>(in.data)), (int)in.size};
    BvStream s(&d, XDR_DECODE);
    for (int i = 0; i < 16; i++) {
        if (i && !s.skiprecord()) break;
        if (!s.routeHeader()) break;
        unsigned word = s.routeWord();
        int number = routeNumber(word);
        if (number == transNumber(Trans::EndOfTransmission)) break;
        // What the listener does with the number before a handler exists.
        if (!transactionInfo(number)) break;
        (void)transaction_name(number);
    }
}

// The first header of a connection between machines: route word, version and the sender's
// credential as a string (checking it is the credential service's, not the decoder's).
void credentialedHeader(const Input& in) {
    datum d{const_cast<char*>(reinterpret_cast<const char*>(in.data)), (int)in.size};
    BvStream s(&d, XDR_DECODE);
    s.setCredentialed(true);
    if (s.routeHeader()) (void)s.credential().size();
}

void anyElement(const Input& in) {
    RecordReader r(in);
    Element* e = nullptr;
    if (Element::route_decode(r.stream(), e) && e) reencode(e, in);
    disposeElement(e);
}

void plainContext(const Input& in) {
    Context c;
    RecordReader r(in);
    Element* e = &c;
    if (Element::route_decode(r.stream(), e)) reencode(&c, in);
}

void contextList(const Input& in) {
    ContextList<Context> l;
    RecordReader r(in);
    Element* e = &l;
    if (Element::route_decode(r.stream(), e)) reencode(&l, in);
}

// Every vector type a stream carries, one after another (as a record's fields follow).
void vectors(const Input& in) {
    RecordReader r(in);
    BvStream& s = r.stream();
    Vector<int> vi(0, 5);
    Vector<unsigned> vu(0, 5);
    Vector<long long> vl(0, 5);
    Vector<double> vd(0, 5);
    Vector<string> vs(0, 5);
    Vector<Element*> ve(0, 5);
    if (s.route(vi) && s.route(vu) && s.route(vl) && s.route(vd) && s.route(vs)) s.route(ve);
    for (int i = 0; i < ve.size(); i++) disposeElement(ve[i]);
}

void values(const Input& in) {
    RecordReader r(in);
    BvStream& s = r.stream();
    string text;
    char* c = nullptr;
    datum d{nullptr, 0};
    long long l = 0;
    unsigned long long u = 0;
    double f = 0;
    if (s.route(text) && s.route(c) && s.route(d) && s.route(l) && s.route(u)) s.route(f);
    free(c);
    free(d.dptr);
}

// A file a peer sends (executables, job command files), written to nowhere.
void receivedFile(const Input& in) {
    static FileDesc* sink = new FileDesc(open("/dev/null", O_WRONLY | O_CLOEXEC));
    RecordReader r(in);
    NetFile f("fuzz input", sink, r.stream());
    f.receive();
}

// The classes a command or a daemon reads the bodies' objects into when the tag picks them.
void registerBodyTypes() {
    static bool done = [] {
        brev::registerModelTypes();
        ContextFactory::add_context_allocator(BV_TYPE_MACHINE, &QueryMachine::allocate);
        ContextFactory::add_context_allocator(BV_TYPE_REGION_RECORD, &RegionRecord::allocate);
        return true;
    }();
    (void)done;
}

// A body read into an object the receiver made first (the body does not own it).
template <class Body, class T, T* (*Make)(), Element* Body::*Field>
void decodeBodyInto(const Input& in) {
    T* o = Make();
    o->get_ref("fuzz");
    {
        Body b;
        b.*Field = o;
        decodeBodyValue(b, in);
    }
    o->rel_ref("fuzz");
}

// A body whose layout depends on the peer's version: read and written again for the mode's.
template <class Body>
void decodeVersionedBody(const Input& in) {
    Body b;
    RecordReader r(in);
    if (!b.decode(r.stream(), in.peerVersion())) return;
    RecordWriter w(in);
    b.encode(w.stream(), in.peerVersion());
    w.finish();
}

// A body that holds its objects itself (Held references), made by their tags.
template <class Body>
void decodeHeldBody(const Input& in) {
    registerBodyTypes();
    decodeBody<Body>(in);
}

// A body whose parameter object the receiver gives before decoding.
template <class Body, class Parms>
void decodeParmsBody(const Input& in) {
    Body b;
    b.parms = brev::wire::Held(new Parms());
    decodeBodyValue(b, in);
}

template <int Type>
void queryAnswer(const Input& in) {
    registerBodyTypes();
    brev::wire::QueryAnswer b(Type);
    decodeBodyValue(b, in);
}

// 103 as a daemon reads it: the payload is the receiver's to dispose of.
void hierarchicalBody(const Input& in) {
    registerBodyTypes();
    brev::wire::HierarchicalMessage b;
    decodeBodyValue(b, in);
    disposeElement(b.data);
}

// The starter's report and the step its buffer holds.
void starterStatusReport(const Input& in) {
    brev::wire::StarterStatusReport b;
    RecordReader r(in);
    if (!b.decode(r.stream())) return;
    Step* st = Step::createNew();
    st->get_ref("fuzz");
    (void)b.unpackStep(st);
    st->rel_ref("fuzz");
}

// A report that carries one machine record (the scheduler daemon's, 19; the execution
// daemon's with its adapters, 120) and the record inside it.
template <class Report>
void machineReport(const Input& in) {
    Report b;
    RecordReader r(in);
    if (!b.decode(r.stream())) return;
    Machine* m = Machine::createNew();
    m->get_ref("fuzz");
    (void)b.read(*m);
    m->rel_ref("fuzz");
}

// The machines inside, as the resource manager reads them.
void heartbeatStatusReport(const Input& in) {
    brev::wire::HeartbeatStatusReport b;
    RecordReader r(in);
    if (!b.decode(r.stream())) return;
    (void)b.read([](const string&, BvStream& s) {
        Machine* m = Machine::createNew();
        m->get_ref("fuzz");
        int ok = s.route(*static_cast<Element*>(m));
        m->rel_ref("fuzz");
        return ok;
    });
}

// The adapter heartbeat map (190) as the execution daemon reads it.
void hostNameList(const Input& in) {
    HostNameList hosts;
    RecordReader r(in);
    (void)hosts.route(r.stream());
}

void adapterHeartbeat(const Input& in) {
    BvAdapterHeartbeat* h = new BvAdapterHeartbeat();
    h->get_ref("fuzz");
    RecordReader r(in);
    (void)h->routeFastPath(r.stream());
    h->rel_ref("fuzz");
}

// A step's network table (212) as the execution daemon reads it.
void switchTable(const Input& in) {
    BvSwitchTable* t = new BvSwitchTable();
    t->get_ref("fuzz");
    RecordReader r(in);
    Element* e = t;
    (void)Element::route_decode(r.stream(), e);
    t->rel_ref("fuzz");
}

// The jobs of the answer are the receiver's.
void jobListAnswer(const Input& in) {
    registerBodyTypes();
    brev::wire::JobListAnswer b;
    RecordReader r(in);
    if (b.decode(r.stream())) {
        RecordWriter w(in);
        b.encode(w.stream());
        w.finish();
    }
    for (Element* e : b.jobs) disposeElement(e);
}

Job* newJob() { return Job::createNew(); }

// The job that answers a starter's request, as the scheduler daemon routes it.
void sendJobStepJob(const Input& in) {
    Job* j = newJob();
    j->get_ref("fuzz");
    {
        brev::wire::SendJobStepJob b;
        b.sender = BV_SCHEDD;
        b.job = j;
        decodeBodyValue(b, in);
    }
    j->rel_ref("fuzz");
}
Step* newStep() { return Step::createNew(); }
QueryMachine* newQueryMachine() { return new QueryMachine(); }

namespace bw = brev::wire;

// The user proxy's pipes: the file lists with every list present, and the re-parsed job's
// record as the scheduler daemon reads it.
void proxyFileLists(const Input& in) {
    bw::ProxyFileLists l;
    l.mode = bw::PROXY_READ | bw::PROXY_WRITE | bw::PROXY_DELETE;
    decodeBodyValue(l, in);
}

void proxyJobRecord(const Input& in) {
    Job* j = Job::createNew();
    j->get_ref("fuzz");
    {
        RecordReader r(in);
        if (bw::decodeRoutedObject(r.stream(), routeWord(BV_API_PROCESS, BV_SCHEDD, 100), *j)) reencode(j, in);
    }
    j->rel_ref("fuzz");
}

// The TLS layer between clusters as a peer reaches it: the bytes of a connection read by
// the server's handshake (a gateway's TLS listener) or by the client's (a queue towards
// another cluster). One cluster's keys are made once per process.
SslSecurity* fuzzSecurity() {
    static SslSecurity* sec = [] {
        char tmpl[] = "/tmp/brevfuzz.XXXXXX";
        const char* dir = mkdtemp(tmpl);
        std::string d = dir ? dir : "/tmp";
        // The keys' directory goes when the process ends.
        static std::string made;
        if (dir) {
            made = d;
            atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(made, ec);
            });
        }
        std::string error;
        auto* s = new SslSecurity;
        if (brev::makeClusterKeys("fuzz", d + "/key.pem", d + "/cert.pem", d + "/authorized", error) != 0 ||
            s->initializeSsl(d + "/key.pem", d + "/cert.pem", d + "/authorized", error) != 0) {
            delete s;
            return (SslSecurity*)nullptr;
        }
        return s;
    }();
    return sec;
}

template <bool server>
void tlsHandshake(const Input& in) {
    SslSecurity* sec = fuzzSecurity();
    int sv[2];
    if (!sec || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t done = 0;
    while (done < in.size) {
        ssize_t w = ::write(sv[0], in.data + done, in.size - done);
        if (w <= 0) break;
        done += (size_t)w;
    }
    ::shutdown(sv[0], SHUT_WR);  // what the handshake answers is left unread
    SslFileDesc fd(sv[1]);
    std::string error;
    int rc = server ? sec->startServer(fd, 1, error) : sec->startClient(fd, "fuzz", "fuzz", 1, error);
    if (rc == 0) {
        char buf[256];
        fd.read(buf, sizeof buf);
    }
    ::close(sv[0]);
}

const Entry kEntries[] = {
    {"transaction_header", &transactionHeaders},
    {"element", &anyElement},
    {"context", &plainContext},
    {"context_list", &contextList},
    {"vectors", &vectors},
    {"values", &values},
    {"net_file", &receivedFile},
    {"credentialed_header", &credentialedHeader},
    // Bodies of the step transactions.
    {"step_answer", &decodeBody<bw::StepAnswer>},
    {"job_start_request", &decodeBodyInto<bw::JobStartRequest, Step, &newStep, &bw::JobStartRequest::step>},
    {"direct_job_start", &decodeBodyInto<bw::DirectJobStart, Job, &newJob, &bw::DirectJobStart::job>},
    {"hierarchical_message", &hierarchicalBody},
    {"status_report", &decodeBodyInto<bw::StatusReport, Status, &makeNew<Status>, &bw::StatusReport::status>},
    {"network_count", &decodeBody<bw::NetworkCount>},
    {"step_limit_notice", &decodeBody<bw::StepLimitNotice>},
    {"wall_clock_extension", &decodeBody<bw::WallClockExtension>},
    {"starter_status_report", &starterStatusReport},
    {"acct_update", &decodeBodyInto<bw::AcctUpdate, Status, &makeNew<Status>, &bw::AcctUpdate::status>},
    {"send_job_step_request", &decodeBody<bw::SendJobStepRequest>},
    {"send_job_step_job", &sendJobStepJob},
    {"send_job_reply", &decodeBodyInto<bw::SendJobReply, Job, &newJob, &bw::SendJobReply::job>},
    {"send_executable_request", &decodeBody<bw::SendExecutableRequest>},
    {"step_order", &decodeBody<bw::StepOrder>},
    {"verify_order", &decodeBody<bw::VerifyOrder>},
    {"signal_order", &decodeBody<bw::SignalOrder>},
    {"mpich_ready", &decodeBody<bw::MpichReady>},
    {"mpich_terminate", &decodeBody<bw::MpichTerminate>},
    {"job_flags_request", &decodeVersionedBody<bw::JobFlagsRequest>},
    {"job_prio_request", &decodeBody<bw::JobPrioRequest>},
    {"job_not_run_request", &decodeBody<bw::JobNotRunRequest>},
    {"job_preempt_request", &decodeBody<bw::JobPreemptRequest>},
    {"api_job_request", &decodeBody<bw::ApiJobRequest>},
    {"job_time_request", &decodeBody<bw::JobTimeRequest>},
    {"job_queue_key_request", &decodeBody<bw::JobQueueKeyRequest>},
    // Bodies of the managers' reports and notices and of the submission.
    {"machine_report", &decodeBody<bw::MachineReport>},
    {"adapter_report", &machineReport<brev::wire::AdapterReport>},
    {"schedd_report", &machineReport<brev::wire::ScheddReport>},
    {"schedd_report_answer", &decodeBody<bw::ScheddReportAnswer>},
    {"manager_notice", &decodeBody<bw::ManagerNotice>},
    {"manager_timeout_report", &decodeBody<bw::ManagerTimeoutReport>},
    {"active_schedd_list", &decodeBody<bw::ActiveScheddList>},
    {"region_manager_notice", &decodeBody<bw::RegionManagerNotice>},
    {"job_key_range", &decodeBody<bw::JobKeyRange>},
    {"job_list_answer", &jobListAnswer},
    {"enable_queue_answer", &decodeBody<bw::EnableQueueAnswer>},
    {"job_id_answer", &decodeBody<bw::JobIdAnswer>},
    {"job_arrival_answer", &decodeBody<bw::JobArrivalAnswer>},
    {"job_arrival_reason", &decodeBody<bw::JobArrivalReason>},
    {"command_file_flag", &decodeBody<bw::CommandFileFlag>},
    // Bodies of the resource manager's interface and the records of its answers.
    {"scheduler_registration", &decodeBody<bw::SchedulerRegistration>},
    {"scheduler_registration_list", &decodeBody<bw::SchedulerRegistrationList>},
    {"scheduler_registration_cmd", &decodeBody<bw::SchedulerRegistrationCmd>},
    {"register_scheduler_request", &decodeParmsBody<bw::RegisterSchedulerRequest, CmdParms>},
    {"rm_reply", &decodeBody<bw::RmReply>},
    {"rm_api_event", &decodeHeldBody<bw::RmApiEvent>},
    {"event_queue_disabled", &decodeBody<bw::EventQueueDisabled>},
    {"query_request", &decodeParmsBody<bw::QueryRequest, QueryParms>},
    {"query_answer_jobs", &queryAnswer<BV_TYPE_JOB>},
    {"query_answer_machines", &queryAnswer<BV_TYPE_MACHINE>},
    {"query_answer_regions", &queryAnswer<BV_TYPE_REGION_RECORD>},
    {"region_record", &decodeObject<RegionRecord, &makeNew<RegionRecord>>},
    {"query_machine", &decodeObject<QueryMachine, &newQueryMachine>},
    // Bodies of the user proxy's pipes.
    {"proxy_reply", &decodeBody<bw::ProxyReply>},
    {"proxy_file_lists", &proxyFileLists},
    {"proxy_job_record", &proxyJobRecord},
    {"history_request", &decodeVersionedBody<bw::HistoryRequest>},
    {"history_answer", &decodeBody<bw::HistoryAnswer>},
    {"history_ack", &decodeBody<bw::HistoryAck>},
    {"purge_answer", &decodeBody<bw::PurgeAnswer>},
    {"move_spool_header", &decodeBody<bw::MoveSpoolHeader>},
    {"move_spool_check", &decodeBody<bw::MoveSpoolCheck>},
    {"move_spool_answer", &decodeBody<bw::MoveSpoolAnswer>},
    {"move_spool_return", &decodeBody<bw::MoveSpoolReturn>},
    {"registered_hosts", &hostNameList},
    {"fair_share_data", &decodeBody<bw::FairShareDataRequest>},
    {"fair_share_order", &decodeBody<bw::FairShareOrder>},
    {"heartbeat_status_report", &heartbeatStatusReport},
    {"adapter_heartbeat", &adapterHeartbeat},
    {"switch_table", &switchTable},
    {"tls_server_handshake", &tlsHandshake<true>},
    {"tls_client_handshake", &tlsHandshake<false>},
    {"remote_cm_contact_answer", &decodeBody<bw::RemoteCMContactAnswer>},
    // Bodies of the mail between clusters (after the others: a seed names its entry by place).
    {"mail_item", &decodeBody<bw::MailItem>},
    {"mail_ack", &decodeBody<bw::MailAck>},
    {"mcluster_answer", &decodeBody<bw::MClusterAnswer>},
    {"distribute_fail_report", &decodeBody<bw::DistributeFailReport>},
    // Bodies of a scale-across step's exchange.
    {"distribute_job_request", &decodeBody<bw::DistributeJobRequest>},
    {"distribute_job_answer", &decodeBody<bw::DistributeJobAnswer>},
    {"send_job_map_request", &decodeBody<bw::SendJobMapRequest>},
    {"send_job_map_answer", &decodeBody<bw::SendJobMapAnswer>},
    {"local_resources_request",
     &decodeBodyInto<bw::LocalResourcesRequest, Step, &newStep, &bw::LocalResourcesRequest::step>},
    {"local_resources_answer", &decodeBody<bw::LocalResourcesAnswer>},
    {"scale_across_dispatch_request",
     &decodeBodyInto<bw::ScaleAcrossDispatchRequest, Step, &newStep, &bw::ScaleAcrossDispatchRequest::step>},
    {"refetch_jobs_request", &decodeBody<bw::RefetchJobsRequest>},
    {"cluster_failure_request", &decodeBody<bw::ClusterFailureRequest>},
    {"recovery_ack", &decodeBody<bw::RecoveryAck>},
    {"remote_send_all_jobs_request", &decodeBody<bw::RemoteSendAllJobsRequest>},
    {"remote_job_list_answer", &decodeBodyOnly<bw::RemoteJobListAnswer>},
};

}  // namespace

Table wireEntries() { return Table(kEntries); }

}  // namespace brev::fuzz
