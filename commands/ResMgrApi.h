#pragma once
// The commands' interface to the resource manager: open it, define a query, run it (the
// query transactions 31 jobs, 32 machines, 207 regions), free the answer, close it.
#include <functional>
#include <vector>

#include "core/BvError.h"
#include "core/String.h"

class Element;

// Filter kinds of a query.
enum { BVR_FILTER_USERS = 0, BVR_FILTER_JOBIDS = 2, BVR_FILTER_STEPIDS = 3, BVR_FILTER_HOSTS = 6 };
// Query types.
enum { BVR_QUERY_REGIONS = 0, BVR_QUERY_JOBS = 1, BVR_QUERY_MACHINES = 2, BVR_QUERY_WORKLOAD = 3 };

struct BVR_FILTER {
    int kind;
    char** list;  // null-terminated
};

// The process object of the interface: which resource manager answered last.
class ResourceManagerApiProcess {
public:
    static ResourceManagerApiProcess* theResourceManagerApiProcess;
    string resmgrHost;  // empty until a resource manager answered
};

struct BVR_HANDLE {
    std::vector<string> candidates;  // the resource-manager machines, the current one first
    string user;
    int uid = -1;
};

struct BVR_QUERY {
    int type = 0;
    std::vector<std::pair<int, std::vector<string>>> filters;
    std::vector<Element*> data;   // what the last get_data returned (held)
    std::vector<Element*> array;  // the same, null-terminated, for the caller
    int adminFlag = 0;            // the closing integer of the answer
};

// 0 on success; otherwise an error object in `error` (the caller deletes it).
int bvr_init_resmgr(int version, BVR_HANDLE** handle, BvError** error, int flags = 0);
int bvr_query_set(BVR_HANDLE* handle, BVR_QUERY** query, int type, int count,
                  BVR_FILTER* filters, BvError** error);
// 0 success; 1 the data could not be received from the daemon; other values with an error
// object. `objects` is a null-terminated array, or null when there is nothing to report.
int bvr_query_get_data(BVR_HANDLE* handle, BVR_QUERY* query, int source, const char* host,
                       Element*** objects, BvError** error);
// The same query with each record of the answer given to `each` as it is read and let go
// after it (a listing of many records holds one at a time); 0 from `each` ends the reading.
// The same results as bvr_query_get_data.
int bvr_query_each(BVR_HANDLE* handle, BVR_QUERY* query, const std::function<int(Element*)>& each,
                   BvError** error);
int bvr_query_free_data(BVR_HANDLE* handle, BVR_QUERY** query, BvError** error, BVR_QUERY*);
int bvr_free_resmgr(BVR_HANDLE** handle, BvError** error);
// Closes the interface when the command's main returns, whichever way it returns.
struct ResMgrHandleGuard {
    BVR_HANDLE*& handle;
    ~ResMgrHandleGuard() {
        BvError* e = nullptr;
        if (handle) bvr_free_resmgr(&handle, &e);
    }
};
// The start of a query command: the interface opened (into `handle`, which the caller's guard
// closes) and the configured resource managers, primary first. -1 to go on; otherwise the
// failure was reported and the command ends with the result.
int bvr_open_for_query(BVR_HANDLE** handle, std::vector<string>& resourceManagers);
// Reports the error to standard error (level 1 for failures) and returns its text, which the
// caller frees; null without an error.
char* bvr_error(BvError* error, int level);

namespace brev {
// Transaction number and route word of a query type's request.
int queryTransaction(int type);
}  // namespace brev
