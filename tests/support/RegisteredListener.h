#pragma once
// A registered process's listener: a loopback peer that takes the events (203) sent to it,
// decodes each with the wire types, records it and answers it, in the order they arrive.
// It can be told to stop reading: it then accepts connections and leaves what comes in
// unread and unanswered, as a process that hangs would.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/FakePeer.h"

namespace brevtest {

class RegisteredListener {
public:
    // What one event carried: its object and event types, its addressee, the machine name
    // (machine down, job manager up and down), the names of its machines, the ids of its jobs,
    // the job id (delete), the step id and state (state change), and the interfaces of its
    // machines as "machine interface STATE" (the connection state's name).
    struct Event {
        int objectType = 0;
        int eventType = 0;
        std::string addressee;
        std::string machineName;
        std::vector<std::string> machines;
        std::vector<std::string> jobs;
        std::string jobId;
        std::string stepId;
        int state = 0;
        std::vector<std::string> interfaces;
        // A job id change: the new job id, the new job manager, the step ids before and after.
        std::string newJobId, newJobMgr;
        std::vector<std::string> oldStepIds, newStepIds;
    };

    // Listens on `address` (a loopback address of a machine of the test's configuration).
    explicit RegisteredListener(const char* address = "127.0.0.1");
    ~RegisteredListener();
    int port() const;

    std::vector<Event> events();
    // The events of one object type, in arrival order.
    std::vector<Event> events(int objectType);
    // Waits until `n` events of the object type (any type when 0) have arrived.
    bool waitFor(int objectType, int n = 1, int seconds = 30);
    // false: connections are accepted and nothing more is read or answered.
    void setReading(bool on);

private:
    void serve(BvStream& s);
    std::mutex mu_;
    std::condition_variable cv_;
    bool reading_ = true;
    bool ending_ = false;
    std::vector<Event> events_;
    std::unique_ptr<FakePeer> peer_;  // last, so that it ends (and joins) first
};

}  // namespace brevtest
