#pragma once
// What the reports of one machine change is applied on that machine's local queue: the
// inbound handlers only read a report and queue it, and the queue's thread runs the queued
// local transactions one after the other, in arrival order, so the updates of one machine
// never run at the same time and a slow one holds no connection.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class LocalTransaction {
public:
    virtual ~LocalTransaction() = default;
    virtual void do_command() = 0;
};

class LocalQueue {
public:
    LocalQueue() = default;
    LocalQueue(const LocalQueue&) = delete;
    LocalQueue& operator=(const LocalQueue&) = delete;
    // Waits until the queue's thread has ended; what is still queued is dropped unrun.
    ~LocalQueue();

    // Queues a transaction; the queue's thread is started when none runs.
    void enqueue(std::unique_ptr<LocalTransaction> t);
    // Queued and running transactions.
    int pending();

private:
    void run();

    std::mutex mu_;
    std::condition_variable idle_;
    std::deque<std::unique_ptr<LocalTransaction>> queue_;
    bool running_ = false;
    bool closing_ = false;
    int active_ = 0;
    std::thread::id worker_;
};
