#include "FakeStarter.h"
#include "FakePeer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "net/BvStream.h"
#include "net/FileDesc.h"
#include "model/Element.h"
#include "model/Job.h"
#include "model/Step.h"
#include "net/TransAction.h"

namespace brevtest {

bool sendUnix(const std::string& path, int number, const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply) {
    FileDesc* f = FileDesc::connectUnix(path.c_str());
    return f && exchangeOn(f, BV_STARTER, BV_STARTD, number, body,
                                     brevtest::skippingRest(reply),
                                     300);
}

bool sendStatus(const std::string& comm, Step* step, Status::state_code code) {
    Status* st = step->findStatus(string("node1"));
    if (!st) return false;
    st->state(code);
    datum d{nullptr, 0};
    BvStream mem(&d, XDR_ENCODE);
    mem.setRouteWord(0x5400003F);
    Element* e = step;
    if (!mem.route(e) || !mem.endofrecord(TRUE)) return false;
    string id = step->id();
    int ans = 0;
    return sendUnix(
               comm + "/startd_sun", 63, [&](BvStream& s) { return s.route(id) && s.route(d); },
               [&](BvStream& s) { return s.route(ans) != 0; }) &&
           ans == 1;
}

void starterArgs(const std::vector<std::string>& args, std::string& stepId, std::string& comm) {
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "-s") stepId = args[i + 1];
        if (args[i] == "-c") comm = args[i + 1];
    }
}

int listenStarterSocket(const std::string& comm, std::string& path) {
    path = comm + "/." + std::to_string(getpid()) + "_startd_sun";
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    unlink(path.c_str());
    bind(lfd, (sockaddr*)&sa, sizeof sa);
    listen(lfd, 4);
    return lfd;
}

Job* askForStep(const std::string& comm, const std::string& stepId) {
    string id(stepId.c_str());
    Job* job = nullptr;
    int found = 0;
    bool ok = sendUnix(
        comm + "/startd_sun", 88, [&](BvStream& s) { return s.route(id) != 0; },
        [&](BvStream& s) {
            if (!s.route(found) || found != 1) return false;
            s.skiprecord();
            s.setRouteWord(0x45000058);
            Job* j = Job::createNew();
            j->get_ref("fake starter");
            Element* e = j;
            if (!Element::route_decode(s, e)) return false;
            job = j;
            s.encode();
            int one = 1;
            return s.route(one) && s.endofrecord(TRUE);
        });
    return ok ? job : nullptr;
}

}  // namespace brevtest
