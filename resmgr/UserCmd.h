#pragma once
// The resource manager's answers to the commands' queries: 31 QueryJobs (the job mirror),
// 32 QueryMachines (the machine records) and 207 QueryRegions (the cluster's regions). Every
// answer is the data elements, then an integer element that tells whether the requester is
// an administrator, then the end of the record (brev::wire::QueryRequest, QueryAnswer).
#include <string>
#include <unordered_set>
#include <vector>

#include "containers/Vector.h"
#include "core/String.h"
#include "wire/BvStream.h"
#include "daemon/TransAction.h"
#include "model/MachineRouter.h"

class Job;
class QueryParms;
class Step;

class UserCommand : public InboundTransAction, public RouteFilter {
public:
    UserCommand(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~UserCommand() override;
    int enableRoute(Element*) override { return 1; }

    // Selection bits of the flag word.
    enum { SEL_ALL = 0x01, SEL_OWNERS = 0x08, SEL_GROUPS = 0x10, SEL_CLASSES = 0x20, SEL_HOSTS = 0x40 };

    virtual int check_step(Step*) { return 1; }
    void scan_cmdjoblist(std::vector<Step*>* out);
    void scan_cmdsteplist(std::vector<Step*>* out);
    int route_joblist(std::vector<Step*>* steps);
    // Whether every step of the job is among those being answered.
    bool allSelected(Job* job);
    // Releases the steps and the jobs held for the answer.
    void release_refs(std::vector<Step*>* steps);
    // Keeps a job (with the caller's reference, given over) until the answer has gone.
    void holdJob(Job* job);
    void send_ending_integer();

    // Reads the request; null (logged) when it cannot be read.
    QueryParms* receiveParms(const char* who);
    void copyFrom(QueryParms& p);

    std::vector<string> owners, hosts, stepIds, jobIds, groups, classes;
    // The ids of the steps being answered.
    std::unordered_set<std::string> selected;
    // The jobs of the selected steps, each held once: a job event may delete a job while
    // its steps are still being answered.
    std::vector<Job*> heldJobs;
    unsigned flags = 0;
    int found = 0;
    string user;
};

class QueryJobs : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
    int check_step(Step*) override {
        found = 1;
        return 1;
    }
    int enableRoute(Element* e) override;
};

class QueryMachines : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
    // The plain all-machines query (flag word 0x01 exactly) writes a machine when its record
    // is in the configuration and the machine has talked to the resource manager; any other
    // query leaves the choice to the machine set's own rule.
    int enableRoute(Element* e) override;
    // The machines of the answer.
    MachineRouter machines;
};

class QueryRegions : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override;
};

// Lets the region records of the answers be built by type.
void addQueryRecordTypes();
