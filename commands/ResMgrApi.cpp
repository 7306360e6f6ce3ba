/*
 * Runs the resource manager queries of the commands: a handle holds the user and the candidate
 * managers, a query holds its filters and the records it received. bvr_init_resmgr must come
 * first, then bvr_query_set, then bvr_query_get_data or bvr_query_each. Both of these go through
 * runQuery, which sends the filters as a QueryParms and decodes the answer; workload statistics
 * may instead be asked of one machine's execution daemon. Records handed out belong to the query
 * and last until it is run again or freed.
 */
#include "commands/ResMgrApi.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/CmdUtil.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "core/Log.h"
#include "wire/Element.h"
#include "wire/FieldIds.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "daemon/TransAction.h"
#include "wire/QueryRecords.h"
#include "wire/ResMgrMessages.h"

// Null until the first bvr_init_resmgr creates it. All handles share it, and runQuery notes in it
// the manager that last took a connection.
ResourceManagerApiProcess* ResourceManagerApiProcess::theResourceManagerApiProcess = nullptr;

namespace {

// Selection bits of a query's flag word and the list each selection travels in.
enum { SEL_ALL = 0x01, SEL_OWNERS = 0x08, SEL_GROUPS = 0x10, SEL_CLASSES = 0x20, SEL_HOSTS = 0x40 };
// Indexes into QueryParms::lists. Their order is not that of the selection bits: hosts are list 1
// but bit 0x40.
enum { LIST_OWNERS = 0, LIST_HOSTS = 1, LIST_GROUPS = 2, LIST_CLASSES = 3, LIST_STEPS = 4, LIST_JOBS = 5 };

// Turns the filters into selection bits and word lists. A user filter with "ann" gives flags 0x08
// and puts "ann" in lists[0]. Job and step ids fill their lists without setting a bit, so a query
// with only those goes out with flags 0.
void fillParms(QueryParms& p, const BVR_HANDLE& h, const BVR_QUERY& q) {
    p.user = h.user;
    p.uid = h.uid;
    p.flags = 0;
    for (auto& f : q.filters) {
        int list = -1;
        switch (f.first) {
        case BVR_FILTER_USERS: p.flags |= SEL_OWNERS; list = LIST_OWNERS; break;
        case BVR_FILTER_HOSTS: p.flags |= SEL_HOSTS; list = LIST_HOSTS; break;
        case BVR_FILTER_JOBIDS: list = LIST_JOBS; break;
        case BVR_FILTER_STEPIDS: list = LIST_STEPS; break;
        default: break;
        }
        if (list < 0) continue;
        for (auto& w : f.second) p.lists[list].insert(w);
    }
    // "All" is chosen by the absence of filters, not of words: a user filter with an empty list
    // still sends 0x08.
    if (q.filters.empty()) p.flags = SEL_ALL;
}

// The configured address of a machine, else its name.
std::string addressOf(const string& host) {
    BvCluster* c = BvConfig::this_cluster;
    BvMachineStanza* m = c ? c->machine(host) : nullptr;
    if (m && !m->address().empty()) return m->address().str();
    return host.str();
}

int portOf(const string& host) {
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return 9618;
    return c->streamPort(brev::DaemonKind::ResourceMgr, c->machine(host));
}

// Records are reference counted, so they give back the reference runQuery took under the same
// name; other elements are deallocated directly. The array holds the same pointers and is emptied
// too, which ends the validity of what bvr_query_get_data returned.
void freeData(BVR_QUERY* q) {
    for (Element* e : q->data) {
        if (Context* c = e->asContext())
            c->rel_ref("bvr_query_get_data");
        else
            e->deallocate();
    }
    q->data.clear();
    q->array.clear();
}

}  // namespace

namespace {
// The type of the records a query's answer carries.
int recordType(int type) {
    switch (type) {
    case BVR_QUERY_JOBS: return BV_TYPE_JOB;
    case BVR_QUERY_MACHINES: return BV_TYPE_MACHINE;
    case BVR_QUERY_REGIONS: return BV_TYPE_REGION_RECORD;
    default: return -1;
    }
}
}  // namespace

namespace brev {
// Also the test for a known query type: bvr_query_set refuses a type for which this is negative.
int queryTransaction(int type) {
    switch (type) {
    case BVR_QUERY_JOBS: return transNumber(Trans::Query);
    case BVR_QUERY_MACHINES: return transNumber(Trans::QueryMachines);
    case BVR_QUERY_REGIONS: return transNumber(Trans::QueryRegions);
    case BVR_QUERY_WORKLOAD: return transNumber(Trans::QueryZorgStatCmd);
    default: return -1;
    }
}
}  // namespace brev

int bvr_init_resmgr(int, BVR_HANDLE** handle, BvError** error, int) {
    *handle = nullptr;
    if (error) *error = nullptr;
    if (!ResourceManagerApiProcess::theResourceManagerApiProcess)
        ResourceManagerApiProcess::theResourceManagerApiProcess = new ResourceManagerApiProcess();
    // A configuration already loaded in this process is kept. When none can be read the call still
    // returns 0, with a handle that has no candidates, and a query on it then returns 1.
    if (!BvConfig::this_cluster) {
        string why;
        if (BvConfig::readConfiguration(why) != 0) {
            // The command reports the missing configuration itself.
            (void)why;
        }
    }
    BVR_HANDLE* h = new BVR_HANDLE();
    if (BvConfig::this_cluster) h->candidates = BvConfig::this_cluster->resourceManagersInTurn();
    h->uid = (int)getuid();
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) h->user = pw.pw_name;
    *handle = h;
    return 0;
}

int bvr_query_set(BVR_HANDLE* handle, BVR_QUERY** query, int type, int count, BVR_FILTER* filters,
                  BvError** error) {
    *query = nullptr;
    if (error) *error = nullptr;
    // A count of 0 is valid with a null filter array and selects everything.
    if (!handle || brev::queryTransaction(type) < 0 || count < 0 || (count > 0 && !filters)) {
        if (error) *error = new BvError(-1, "%s: the query is not valid.", MyName);
        return -1;
    }
    BVR_QUERY* q = new BVR_QUERY();
    q->type = type;
    for (int i = 0; i < count; i++) {
        std::vector<string> words;
        for (char** p = filters[i].list; p && *p; p++) words.push_back(string(*p));
        q->filters.emplace_back(filters[i].kind, std::move(words));
    }
    *query = q;
    return 0;
}

namespace {
// The workload statistics of the query's steps from the execution daemon of `host` (97): a
// QueryParms with flag word 4 and the step list. The answer is one int: 3, the machine does
// not enforce resources (no data, result 0); 1, the request was refused; no answer, or any
// other code, is a failure to receive (result 1).
int workloadFromStartd(BVR_HANDLE* handle, BVR_QUERY* query, const char* host) {
    if (!host || !*host) return 1;
    BvCluster* c = BvConfig::this_cluster;
    BvMachineStanza* m = c ? c->machine(string(host)) : nullptr;
    std::string address = (m && !m->address().empty()) ? m->address().str() : std::string(host);
    int port = c ? c->streamPort(brev::DaemonKind::Startd, m) : 9611;
    FileDesc* fd = FileDesc::connectTcp(address.c_str(), port, 30);
    if (!fd) return 1;
    fd->setReadTimeout(60);
    BvStream s(fd, true);
    s.encode();
    s.setRouteWord(routeWord(BV_API_PROCESS, BV_STARTD, Trans::QueryZorgStatCmd));
    QueryParms* parms = new QueryParms(0);
    parms->get_ref("workloadFromStartd");
    fillParms(*parms, *handle, *query);
    // Must follow fillParms, which sets the flag word from the filters; only the lists it filled
    // are kept.
    parms->flags = 4;
    bool ok = s.routeHeader() && s.route(static_cast<Element&>(*parms)) && s.endofrecord(TRUE);
    // Released before the result is tested, so that a failed send drops the reference as well.
    parms->rel_ref("workloadFromStartd");
    if (!ok) return 1;
    s.decode();
    int code = -1;
    if (!s.route(code)) return 1;
    s.skiprecord();
    return code == 3 ? 0 : 1;
}
}  // namespace

namespace {
// 262144 bytes.
constexpr unsigned kAnswerReadSize = 1u << 18;

// The query's transaction with the first resource manager that takes the connection: each
// record of the answer goes to `each` when given (nothing is kept), else into query->data.
// 0 success, 1 nothing received.
int runQuery(BVR_HANDLE* handle, BVR_QUERY* query, const std::function<int(Element*)>* each) {
    // A query can be run repeatedly; the records of the previous run go first, even if this run
    // fails.
    freeData(query);
    int number = brev::queryTransaction(query->type);
    unsigned sender = query->type == BVR_QUERY_JOBS ? BV_QUERY_CLIENT : BV_API_PROCESS;
    ResourceManagerApiProcess* proc = ResourceManagerApiProcess::theResourceManagerApiProcess;
    // The current manager first, then the list; the first that takes the connection answers.
    FileDesc* fd = nullptr;
    for (const string& host : handle->candidates) {
        fd = FileDesc::connectTcp(addressOf(host).c_str(), portOf(host), 30);
        if (fd) {
            if (proc) proc->resmgrHost = host;
            break;
        }
    }
    // Only a refused connection leads to the next candidate. Once one is open, a later failure
    // ends the query with 1.
    if (!fd) return 1;
    fd->setReadTimeout(300);
    // An answer can be hundreds of megabytes: it is read in large pieces.
    BvStream s(fd, true, 4096, kAnswerReadSize);
    s.encode();
    s.setRouteWord(routeWord(sender, BV_RESOURCE_MGR, number));
    QueryParms* parms = new QueryParms(0);
    brev::wire::QueryRequest request;
    request.parms = brev::wire::Held(parms);
    fillParms(*parms, *handle, *query);
    bool ok = s.routeHeader() && request.encode(s) && s.endofrecord(TRUE);
    if (!ok) return 1;
    s.decode();
    brev::wire::QueryAnswer answer(recordType(query->type));
    if (each) answer.onRecord = [each](Context* c) { return (*each)(c); };
    bool ended = answer.decode(s) != 0;
    if (ended) {
        query->adminFlag = answer.admin;
        for (const brev::wire::Held& r : answer.records) {
            // The answer and its holders end with this function, so the query needs a reference of
            // its own; freeData gives it back.
            r.get()->get_ref("bvr_query_get_data");
            query->data.push_back(r.get());
        }
    }
    // The batch is closed whatever came back.
    s.encode();
    s.setRouteWord(routeWord(sender, BV_RESOURCE_MGR, Trans::EndOfTransmission));
    // The result is ignored, since the outcome was settled by the decode.
    if (s.routeHeader()) s.endofrecord(TRUE);
    // A broken answer leaves no records in the query, but those already passed to `each` have been
    // seen by the caller.
    if (!ended) {
        freeData(query);
        return 1;
    }
    return 0;
}
}  // namespace

int bvr_query_get_data(BVR_HANDLE* handle, BVR_QUERY* query, int source, const char* host,
                       Element*** objects, BvError** error) {
    *objects = nullptr;
    if (error) *error = nullptr;
    if (handle && query && source == 1 && query->type == BVR_QUERY_WORKLOAD) {
        freeData(query);
        return workloadFromStartd(handle, query, host);
    }
    if (!handle || !query || source != 0) {
        if (error) *error = new BvError(-1, "%s: the query cannot be run.", MyName);
        return -1;
    }
    int rc = runQuery(handle, query, nullptr);
    // A result of 1 comes without an error object, so callers must test the return value and not
    // only `error`.
    if (rc != 0) return rc;
    // Success without records leaves *objects null.
    if (query->data.empty()) return 0;
    // The query owns this null-terminated copy: two records give three pointers. The caller frees
    // neither the array nor the records.
    query->array = query->data;
    query->array.push_back(nullptr);
    *objects = query->array.data();
    return 0;
}

int bvr_query_each(BVR_HANDLE* handle, BVR_QUERY* query, const std::function<int(Element*)>& each,
                   BvError** error) {
    if (error) *error = nullptr;
    if (!handle || !query || query->type == BVR_QUERY_WORKLOAD) {
        if (error) *error = new BvError(-1, "%s: the query cannot be run.", MyName);
        return -1;
    }
    return runQuery(handle, query, &each);
}

int bvr_query_free_data(BVR_HANDLE*, BVR_QUERY** query, BvError** error, BVR_QUERY*) {
    if (error) *error = nullptr;
    if (!query || !*query) return 0;
    freeData(*query);
    delete *query;
    *query = nullptr;
    return 0;
}

// Frees the handle alone; the shared process object and the loaded configuration stay for later
// handles.
int bvr_free_resmgr(BVR_HANDLE** handle, BvError** error) {
    if (error) *error = nullptr;
    if (handle) {
        delete *handle;
        *handle = nullptr;
    }
    return 0;
}

// Levels 0 and 1 also print the text; other levels only return it. The result comes from strdup
// and must be released with free, while the error object remains the caller's.
char* bvr_error(BvError* error, int level) {
    if (!error) return nullptr;
    string text = error->explain();
    if (level == 1 || level == 0) {
        std::fprintf(brev::cmdErr(), "%s\n", text.c_str());
        std::fflush(brev::cmdErr());
    }
    return strdup(text.c_str());
}

// Success is -1 here and failure is 1, unlike the other calls, which return 0 on success. Failures
// are printed before returning.
int bvr_open_for_query(BVR_HANDLE** handle, std::vector<string>& resourceManagers) {
    BvError* err = nullptr;
    if (bvr_init_resmgr(410, handle, &err, 0) != 0) {
        std::free(bvr_error(err, 1));
        delete err;
        return 1;
    }
    if (!BvConfig::this_cluster) {
        catErr(1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        return 1;
    }
    resourceManagers = BvConfig::this_cluster->resourceManagers();
    if (resourceManagers.empty() || resourceManagers[0].empty()) {
        std::fprintf(brev::cmdErr(), "%s: The resource manager is not defined in the Brevane configuration file.\n",
                     MyName);
        return 1;
    }
    return -1;
}
