/*
 * Queries the Brev_startd daemons for the resource use of job steps and prints the figures through
 * the message catalogue. One entry point takes host and step names and makes a single request; the
 * other walks a job list and asks the machines of each running step. Both go through the shared
 * handle rm_handle, which has to be open before either is called. Failures are reported as they
 * occur and set the command's return code through set_rc, since neither entry point returns a
 * result.
 */
#include "commands/ZorgStat.h"

#include <cstdlib>

#include "commands/CmdUtil.h"
#include "commands/ResMgrApi.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"

BVR_HANDLE* rm_handle = nullptr;

namespace {
// Takes ownership of err: it is deleted here, so the caller must not use it afterwards. An rc of 1
// gets its own message naming the host; for other values the text comes from the error object.
void receiveFailure(int rc, BvError* err, const char* host) {
    if (rc == 1)
        catErr(15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
               MyName, "Brev_startd", host);
    else
        std::free(bvr_error(err, 1));
    delete err;
    set_rc(1);
}

void noStatus() { catOut(14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

// Asks `host` and prints what it answers; false when it failed.
void askHost(BVR_QUERY* query, const char* host) {
    Element** data = nullptr;
    BvError* err = nullptr;
    int rc = bvr_query_get_data(rm_handle, query, 1, host, &data, &err);
    if (rc != 0) {
        receiveFailure(rc, err, host);
        return;
    }
    // A null array and an array whose first entry is null both mean there is nothing to report.
    if (data && data[0])
        DisplayZorgStatInfo(host, dynamic_cast<ZorgStat*>(data[0]));
    else
        noStatus();
}
}  // namespace

int DisplayZorgStatInfo(const char* host, const ZorgStat* z) {
    // Also reached when the caller's dynamic_cast fails because the answer is another kind of
    // element; nothing is printed then.
    if (!z) return -1;
    catOut(14, 408, "%1$s", host ? host : "");
    std::fprintf(brev::cmdOut(), ":\n");
    catOut(14, 445, "\tResource: CPU\n");
    catOut(14, 446, "\t\tsnapshot: %1$d\n", z->cpuSnapshot);
    catOut(14, 447, "\t\ttotal: %1$lld\n", z->cpuTotal);
    catOut(14, 448, "\tResource: Real Memory\n");
    catOut(14, 446, "\t\tsnapshot: %1$d\n", z->realSnapshot);
    catOut(14, 449, "\t\thigh water: %1$lld\n", z->realHighWater);
    catOut(14, 802, "\tResource: Virtual Memory\n");
    // This snapshot needs its own message with %lld; the other three share message 446, which uses
    // %d.
    catOut(14, 803, "\t\tsnapshot: %1$lld\n", z->virtualSnapshot);
    catOut(14, 449, "\t\thigh water: %1$lld\n", z->virtualHighWater);
    catOut(14, 805, "\tResource: Large Page Memory\n");
    catOut(14, 446, "\t\tsnapshot: %1$d\n", z->largePageSnapshot);
    return 0;
}

void ProcessZorgStat(const std::vector<std::string>& hosts, const std::vector<std::string>& steps) {
    BVR_QUERY* query = nullptr;
    BvError* err = nullptr;
    CStrings stepList(steps);
    BVR_FILTER f{BVR_FILTER_STEPIDS, stepList.get()};
    // Only the first host is asked, whatever the length of the list.
    const char* host = hosts.empty() ? "" : hosts[0].c_str();
    int rc = bvr_query_set(rm_handle, &query, BVR_QUERY_WORKLOAD, steps.empty() ? 0 : 1, steps.empty() ? nullptr : &f,
                           &err);
    if (rc != 0) {
        receiveFailure(rc, err, host);
        return;
    }
    Element** data = nullptr;
    rc = bvr_query_get_data(rm_handle, query, 1, host, &data, &err);
    if (rc != 0) {
        receiveFailure(rc, err, host);
    } else if (data && data[0]) {
        // With steps "a.1" and "a.2" and host "n1" the heading reads "a.1@n1", although the filter
        // carries both steps.
        string id = string(steps.empty() ? "" : steps[0].c_str()) + "@" + host;
        catOut(14, 444, "=============== Job Step %1$s ===============\n", id.c_str());
        DisplayZorgStatInfo(host, dynamic_cast<ZorgStat*>(data[0]));
    } else {
        noStatus();
    }
    bvr_query_free_data(rm_handle, &query, &err, query);
}

void ProcessJobsForZorgStat(Job** jobs) {
    if (!jobs) {
        set_rc(1);
        return;
    }
    bool anyRunning = false;
    BVR_QUERY* query = nullptr;
    for (Job** j = jobs; *j; j++) {
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = (*j)->getFirstJobStep(c); js; js = (*j)->getNextJobStep(c)) {
            Step* st = dynamic_cast<Step*>(js);
            if (!st || st->state() != Step::RUNNING) continue;
            anyRunning = true;
            // A step the resource manager has given no identifier of its own is named by its id.
            string heading = st->resmgrid().empty() ? st->id() : st->resmgrid();
            catOut(14, 444, "=============== Job Step %1$s ===============\n", heading.c_str());
            // The filter uses id() even when the heading shows resmgrid(). The local copy keeps
            // the characters alive that list points to.
            string id = st->id();
            char* list[2] = {const_cast<char*>(id.c_str()), nullptr};
            BVR_FILTER f{BVR_FILTER_STEPIDS, list};
            BvError* err = nullptr;
            // Releases the previous step's query before the pointer is reused; query is still null
            // for the first running step.
            bvr_query_free_data(rm_handle, &query, &err, query);
            // A failure here ends the whole listing, while a failed request in askHost only skips
            // that machine.
            if (bvr_query_set(rm_handle, &query, BVR_QUERY_WORKLOAD, 1, &f, &err) != 0) {
                std::free(bvr_error(err, 1));
                delete err;
                set_rc(1);
                bvr_query_free_data(rm_handle, &query, &err, query);
                return;
            }
            // One query serves all machines of the step: three machines mean one bvr_query_set and
            // three requests.
            for (int m = 0; m < st->machineCount(); m++) {
                BvMachine* mach = st->machineAt(m);
                string name = mach ? mach->name() : string();
                askHost(query, name.c_str());
            }
        }
    }
    // Printed once for the whole list, when no step of any job was running.
    if (!anyRunning) noStatus();
    BvError* err = nullptr;
    bvr_query_free_data(rm_handle, &query, &err, query);
}
