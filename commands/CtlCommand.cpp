/*
 * Runs local programs and talks to the master and resource manager daemons for a control command.
 * Creating a ControlCommand loads the configuration and the caller's name; verifyConfig then
 * judges both, and sendTransaction uses them to send one request and read one reply. The two host
 * list functions ask the resource manager instead and append to the caller's list. Those that use
 * a stream directly encode the request first, then switch it to decoding for the answer.
 */
#include "commands/CtlCommand.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "commands/ResMgrApi.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "core/KernelPath.h"
#include "core/Log.h"
#include "daemon/TransAction.h"
#include "model/Machine.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/RoutableContainer.h"

namespace brev {

string configuratorPath() { return kernelPath("/usr/bin/Brev_configurator"); }

namespace {
bool plainWord(const string& w, const char* extra) {
    if (w.empty() || w[0] == '-' || w.length() > 255) return false;
    for (int i = 0; i < w.length(); ++i) {
        char c = w[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_' || std::strchr(extra, c);
        // strchr also finds the terminator of `extra`, so a zero character would pass as ok
        // without the second test.
        if (!ok || c == '\0') return false;
    }
    return true;
}
}  // namespace

bool plainHostName(const string& host) { return plainWord(host, ""); }
bool plainLocale(const string& lang) { return lang.empty() || plainWord(lang, "@"); }

// The close-on-exec pipe tells a failed start from a program that ran: a successful exec closes it
// and the parent reads nothing, a failed one sends errno and gives -1. Otherwise the result is the
// raw wait status, to be read with WIFEXITED and WEXITSTATUS. The program is named by its path, as
// execv searches no PATH.
int runAndWait(const std::vector<string>& argv, int closeFrom) {
    if (argv.empty()) return -1;
    std::vector<char*> av;
    for (const string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    fflush(stdout);
    fflush(stderr);
    pid_t p = fork();
    if (p < 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    if (p == 0) {
        close(ready[0]);
        // The pipe's write end must survive this loop, or a failed exec could not be reported.
        if (closeFrom > 0)
            for (int fd = closeFrom; fd < 256; ++fd)
                if (fd != ready[1]) close(fd);
        execv(av[0], av.data());
        int e = errno;
        ssize_t w = write(ready[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    // While the parent held its own write end, the read below would never see the end of the pipe.
    close(ready[1]);
    int e = 0;
    ssize_t n;
    do {
        n = read(ready[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    close(ready[0]);
    int st = 0;
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
    return n == (ssize_t)sizeof e ? -1 : st;
}

}  // namespace brev

ControlCommand::ControlCommand(const char* name) : name_(name) {
    string why;
    if (!BvConfig::this_cluster) BvConfig::readConfiguration(why);
    config_ = BvConfig::this_cluster;
    localHost_ = BvConfig::localHostName();
    if (config_) masterPath_ = config_->program(brev::DaemonKind::Master);
    // The real user id counts, not the effective one. pw_name points into `buf`, so it is copied
    // into user_; when the lookup fails user_ stays empty and verifyConfig gives -3.
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) user_ = pw.pw_name;
}

// The checks run in order and the first failure is returned. An empty master path skips the file
// check.
int ControlCommand::verifyConfig() {
    if (!config_) return -1;
    if (config_->admins().empty()) return -2;
    if (user_.empty() || !config_->isAdmin(user_)) return -3;
    struct stat st;
    if (!masterPath_.empty() && stat(masterPath_.c_str(), &st) != 0) {
        missingFile_ = masterPath_;
        return -8;
    }
    return 0;
}

// A daemon other than 3, or a failed connection, send or read, leaves status -1. A reply other
// than 0 leaves -3.
int ControlCommand::sendTransaction(CtlParms& parms, int daemon, const string& host) {
    status_ = 0;
    if (!config_ || daemon != 3) {
        status_ = -1;
        return 0;
    }
    BvMachineStanza* m = config_->machine(host);
    std::string address = m && !m->address().empty() ? m->address().str() : host.str();
    int port = config_->streamPort(brev::DaemonKind::Master, m);
    FileDesc* fd = FileDesc::connectTcp(address.c_str(), port, 30);
    if (!fd) {
        status_ = -1;
        return 0;
    }
    fd->setReadTimeout(60);
    BvStream s(fd, true);
    s.encode();
    s.setRouteWord(routeWord(BV_API_PROCESS, BV_MASTER, Trans::Purge));
    // The caller's identity overwrites whatever `parms` held, and must be set before the
    // parameters are routed.
    parms.user = user_;
    parms.uid = (int)getuid();
    if (!(s.routeHeader() && s.route(static_cast<Element&>(parms)) && s.endofrecord(TRUE))) {
        status_ = -1;
        return 0;
    }
    s.decode();
    int reply = -99;
    if (!s.route(reply)) {
        status_ = -1;
        return 0;
    }
    if (reply != 0) {
        status_ = -3;
        return 0;
    }
    return 1;
}

// Names are added to what the list already holds, and the result is the size of the whole list.
// They are taken before the query data is freed.
int getClusterMachineNamesFromResd(std::vector<string>& names) {
    BVR_HANDLE* rm = nullptr;
    BvError* err = nullptr;
    if (bvr_init_resmgr(410, &rm, &err) != 0) {
        delete err;
        return -1;
    }
    ResMgrHandleGuard guard{rm};
    BVR_QUERY* q = nullptr;
    if (bvr_query_set(rm, &q, BVR_QUERY_MACHINES, 0, nullptr, &err) != 0) {
        delete err;
        return -1;
    }
    Element** objects = nullptr;
    int rc = bvr_query_get_data(rm, q, 0, nullptr, &objects, &err);
    delete err;
    err = nullptr;
    if (rc == 0)
        for (Element** o = objects; o && *o; ++o)
            if (Machine* m = dynamic_cast<Machine*>(*o)) names.push_back(m->name());
    bvr_query_free_data(rm, &q, &err, nullptr);
    delete err;
    return rc == 0 ? (int)names.size() : -1;
}

// The next resource manager is tried only while connecting or sending fails. Once a request is
// sent, an unreadable answer ends with -1 and `names` unchanged.
int getRegisteredHostNames(std::vector<string>& names) {
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return -1;
    for (const string& host : c->resourceManagersInTurn()) {
        BvMachineStanza* m = c->machine(host);
        std::string address = m && !m->address().empty() ? m->address().str() : host.str();
        FileDesc* fd = FileDesc::connectTcp(address.c_str(), c->streamPort(brev::DaemonKind::ResourceMgr, m), 30);
        if (!fd) continue;
        fd->setReadTimeout(60);
        BvStream s(fd, true);
        s.encode();
        s.setRouteWord(routeWord(BV_API_PROCESS, BV_RESOURCE_MGR, Trans::QueryRegisteredHosts));
        if (!(s.routeHeader() && s.endofrecord(TRUE))) continue;
        s.decode();
        HostNameList hosts;
        if (!hosts.route(s)) return -1;
        for (const string& h : hosts) names.push_back(h);
        return (int)names.size();
    }
    return -1;
}
