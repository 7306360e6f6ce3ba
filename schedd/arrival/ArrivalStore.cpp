#include "schedd/arrival/ArrivalStore.h"

#include <cerrno>
#include <vector>

#include "daemon/JobQueue.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Thread.h"
#include "wire/FileDesc.h"

namespace sq {

std::string ArrivalStore::mark(int number) { return markPrefix + std::to_string(number); }

ArrivalStore::ArrivalStore(JobQueue* queue, SqJob* job) : _queue(queue), _job(job), _mark(mark(job->number)) {}

int ArrivalStore::store() {
    int stored = -1;
    errno = 0;
    if (_queue && (stored = _queue->storeRecord(_mark, _job->id().str(), 0)) == 0) {
        _marked = true;
        stored = _queue->store(*_job, 0);
    }
    // The commit follows once the files are in: a sync begun meanwhile may wait for it.
    if (stored == 0) expect(true);
    if (stored < 0) _errno = errno ? errno : EIO;
    return stored;
}

int ArrivalStore::keep(const SpooledFiles& spooled) {
    if (!_queue) {
        _errno = EIO;
        return -1;
    }
    std::vector<JobQueue::WrittenFile> files;
    for (auto& f : spooled) files.push_back({f.first->fd(), f.second.str()});
    errno = 0;
    bool expected = _expected;
    _expected = false;
    int kept = _queue->removeRecord(_mark, files, expected);
    if (kept != 0) _errno = errno ? errno : EIO;
    else _marked = false;
    return kept;
}

ArrivalStore::~ArrivalStore() { expect(false); }

void ArrivalStore::expect(bool on) {
    if (!_queue || on == _expected) return;
    _expected = on;
    if (on) _queue->expectWrite();
    else _queue->expectedWriteDropped();
}

void ArrivalStore::unmark() {
    expect(false);
    if (!_marked) return;
    WithoutControl w;
    if (_queue) _queue->removeRecord(_mark, 1);
    _marked = false;
}

}  // namespace sq
