#pragma once
// The registrations of outside schedulers, kept in the spool file
// "scheduler_registrations": one record-marked XDR record holding the version 203 and the
// object list of the registrations as transaction 210 carries it
// (brev::wire::SchedulerRegistrationList). Rewritten in place under the whole-file lock and
// synced.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/String.h"
#include "daemon/RmEventQueue.h"
#include "resmgr/SpoolFile.h"
#include "thread/Semaphore.h"
#include "wire/ResMgrMessages.h"

using brev::wire::SchedulerRegistration;

class RmSchedulerRegistrations {
public:
    enum { TYPE = 186, VERSION = 203 };

    RmSchedulerRegistrations();

    // "scheduler_registrations": callers hold it for writing around every call below.
    Semaphore lock;

    void setDirectory(const string& dir) { file_.setDirectory(dir); }
    string path() const { return file_.path(); }

    // Reads the file once at start-up (creates it, empty, when missing).
    void loadSchedulerRegistrations();
    const std::vector<SchedulerRegistration>& registrations() const { return list_; }
    // Each change locks the file, reads it again, makes the change to what it holds and
    // writes it back; the store's list is then what the file holds. False when the file
    // could not be opened, locked, read whole or written (the file is then unchanged), and
    // for a removal of an id the file does not hold. An added registration replaces one of
    // the same id.
    bool addSchedulerRegistration(const SchedulerRegistration& reg);
    bool removeSchedulerRegistration(const string& id);

    // The registration of an id, or null.
    SchedulerRegistration* getSchedulerRegistration(const string& id);

    // Events. Each registration has its own queue towards the machine it registered from
    // (its host name, which the registration handler sets to that machine). queueEvent hands
    // an event to every registration whose queue is enabled (or to its addressee alone) and
    // returns how many took it; queueEventTo sends one to a registration whatever its flag
    // (one last event to a process that was given up).
    int queueEvent(const std::shared_ptr<const RmEventPayload>& ev, const string& addressee);
    void queueEventTo(const SchedulerRegistration& r, const std::shared_ptr<const RmEventPayload>& ev);
    // Told when a queue gives its process up (the daemon sends 225 to itself).
    RmEventQueue::GiveUp disabled;
    RmEventQueue::Limits limits;
    // Waits until every queue has sent what it holds, `ms` at most in all (shutdown).
    void waitDelivered(int ms);

    static std::vector<char> encodeFile(const std::vector<SchedulerRegistration>& list);
    // 1 all read, 0 a fault (what was read before it is in `out`).
    static int decodeFile(const char* bytes, int len, std::vector<SchedulerRegistration>& out);

private:
    bool change(const char* what, const std::function<bool(std::vector<SchedulerRegistration>&)>& apply);
    int doLoad(std::vector<SchedulerRegistration>& out);
    int doSave(const std::vector<SchedulerRegistration>& list);

    SpoolFile file_;
    std::vector<SchedulerRegistration> list_;
    // The queue of a registration, made when it is first needed; one of a changed or removed
    // registration goes.
    RmEventQueue* queueOf(const SchedulerRegistration& r);
    std::map<std::string, std::unique_ptr<RmEventQueue>> queues_;
};
