#include "tests/support/HistoryRecords.h"

#include <fcntl.h>
#include <unistd.h>

#include "model/Job.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"

namespace brevtest {

void forEachHistoryJob(const std::string& path, const std::function<void(Job*)>& fn, int limit) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    if (lseek(fd, 0, SEEK_END) <= 0) {
        ::close(fd);
        return;
    }
    lseek(fd, 0, SEEK_SET);
    BvStream s(new FileDesc(fd), true);
    s.decode();
    for (int n = 0; n < limit; n++) {
        Element* e = nullptr;
        if (!s.route(e) || !e) break;
        if (Job* j = dynamic_cast<Job*>(e)) fn(j);
        disposeElement(e);
        if (!s.skiprecord()) break;
    }
}

}  // namespace brevtest
