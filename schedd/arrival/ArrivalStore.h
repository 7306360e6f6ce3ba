#pragma once
// The store step of a job's arrival: the job in the job queue with the mark of an arrival that
// has not ended, and the mark's removal, synced with the job's spool files, once every file is
// in the spool. A job that still carries its mark when the daemon starts was never accepted.
// The caller gives the thread control up around the writes (they wait for the disk).
#include <string>

#include "schedd/arrival/ArrivalFiles.h"

class JobQueue;
class SqJob;

namespace sq {

class ArrivalStore {
public:
    // `queue` may be null: nothing can then be stored.
    ArrivalStore(JobQueue* queue, SqJob* job);
    ~ArrivalStore();
    ArrivalStore(const ArrivalStore&) = delete;
    ArrivalStore& operator=(const ArrivalStore&) = delete;

    // The mark, then the job; neither waits for the disk (the journal keeps them in order,
    // and the synced removal of the mark takes both there with it). 0 when both are written,
    // else negative with the reason in error(). Once stored, the commit is announced to the
    // queue (a sync begun while the files come may wait for it) until keep or unmark.
    int store();
    // The mark taken away in one synced commit with the job's files (they travel in the job
    // queue's journal): 0 when the job is the queue's, else negative with the reason in
    // error() (the mark stays for unmark()).
    int keep(const SpooledFiles& spooled);
    // The mark taken away (giving the control up meanwhile) when the job does not stay;
    // nothing when there is none.
    void unmark();

    // The errno of the last failed write (EIO when the queue gave none).
    int error() const { return _errno; }
    // The key of the mark of a job number; every mark's key starts with markPrefix.
    static constexpr const char* markPrefix = "A:";
    static std::string mark(int number);

private:
    JobQueue* _queue;
    SqJob* _job;
    std::string _mark;
    bool _marked = false;
    // The commit is announced to the queue.
    bool _expected = false;
    void expect(bool on);
    int _errno = 0;
};

}  // namespace sq
