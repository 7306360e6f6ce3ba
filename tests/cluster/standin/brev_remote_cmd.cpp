// A command process for another cluster, for the tests: sends RemoteCmd (135) to a scheduler
// daemon of its own cluster with its credential, as every command does, then waits on its
// own port for the answers (RemoteReturnData 136), prints each one and acknowledges it with 1.
//
//   brev_remote_cmd --schedd PORT --from ADDRESS --cluster NAME --kind cancel|hold|prio|modify|query|ckpt
//                   [--orig-cmd N] [--users a,b] [--hosts h,i] [--steps s,t] [--jobs j,k]
//                   [--step ID] [--wait 0|1] [--ckpt-type N] [--job-schedd H]
//                   [--target-host H] [--flags N] [--word N] [--word2 N] [--user NAME]
//                   [--orig-host H] [--orig-cluster C] [--no-routing] [--as-user LOGIN]
//                   [--answers N] [--timeout SECONDS] [--then-wait SECONDS]
//
// The scheduler daemon is reached at 127.0.0.1:PORT from ADDRESS (the address of the machine
// the process runs on in the test's configuration), and the answers are awaited on ADDRESS.
// BREV_CFG names the configuration (its MUNGE_SOCKET is the credential service). --user,
// --orig-host and --orig-cluster write those fields as a process could; --as-user sends as
// that login. A checkpoint (--kind ckpt, or 83) orders step --step with the order type --ckpt-type
// (default 1); --wait 1 (the default) waits for the checkpoint's outcome, and the order's reply
// port is then the answers' port (-1 with --wait 0); --job-schedd names the host of the job's
// scheduler daemon (as --target-host does). Output, one answer after the other:
//   ACK <value of the 135 acknowledgement>
//   ANSWER <n>
//   <field>=<value>         (values with \n, \t and \\ escaped; lists joined with commas)
//   END
// After N answers it listens --then-wait seconds more (default 0) and prints any further one.
//
//   brev_remote_cmd --cm PORT --from ADDRESS --steps s,t --user NAME --cluster-option TEXT
// sends instead the modify of the steps' cluster option (JobModify 35) to the central manager
// at 127.0.0.1:PORT, as a scheduler daemon of the machine hands one on (run it as root), and
// prints "ACK <the answer>".
// Exit 0 when N answers came, 1 on a time-out, 2 when the request could not be sent.
#include <sys/syscall.h>
#include <unistd.h>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "config/BvConfig.h"
#include "config/BvModifyParms.h"
#include "config/RemoteCmd.h"
#include "model/Job.h"
#include "tests/cluster/standin/StandinAnswers.h"
#include "tests/support/FakePeer.h"
#include "wire/BvStream.h"
#include "wire/Transactions.h"

namespace {

using standin::esc;

template <class T>
std::string joined(const std::vector<T>& v) {
    std::ostringstream o;
    for (size_t i = 0; i < v.size(); i++) o << (i ? "," : "") << v[i];
    return esc(o.str());
}
std::vector<string> split(const std::string& s) {
    std::vector<string> out;
    std::stringstream in(s);
    std::string w;
    while (std::getline(in, w, ','))
        if (!w.empty()) out.push_back(string(w.c_str()));
    return out;
}

std::string describe(ReturnData* d) {
    std::ostringstream o;
    auto line = [&](const char* k, const std::string& v) { o << k << "=" << esc(v) << "\n"; };
    auto num = [&](const char* k, long long v) { o << k << "=" << v << "\n"; };
    line("kind", d->type_name());
    num("rc", d->rc);
    line("desthostname", d->desthostname.str());
    num("socketport", d->socketport);
    num("cmd", d->cmd);
    num("type", d->type);
    num("flags", d->flags);
    num("timestamp", d->timestamp);
    line("messages", d->messages.str());
    line("jobId", d->jobId.str());
    line("jobHost", d->jobHost.str());
    if (auto* c = dynamic_cast<CkptReturnData*>(d)) {
        line("stepId", c->stepId.str());
        num("event", c->event);
        line("eventName", CkptUpdateData::eventName(c->event));
        num("startTime", c->startTime);
        num("endTime", c->endTime);
        num("returnCode", c->returnCode);
        num("primaryError", c->primaryError);
        num("secondaryError0", c->secondaryError[0]);
        num("secondaryError1", c->secondaryError[1]);
        num("wallClockUsed", c->wallClockUsed);
        line("message", c->message.str());
        num("response", c->response);
    } else if (auto* m = dynamic_cast<ModifyReturnData*>(d)) {
        o << "strings=" << joined(m->strings) << "\nints=" << joined(m->ints) << "\nstrings2=" << joined(m->strings2)
          << "\n";
    } else if (auto* c = dynamic_cast<QclassReturnData*>(d)) {
        o << "classNames=" << joined(c->classNames) << "\nmaximumSlots=" << joined(c->maximumSlots)
          << "\nfreeSlots=" << joined(c->freeSlots) << "\nclassConstraints=" << joined(c->classConstraints)
          << "\nlocalClassNames=" << joined(c->localClassNames) << "\n";
    } else if (auto* m = dynamic_cast<QmachineReturnData*>(d)) {
        for (MachineGroupRecord* g : m->groups)
            if (g) o << "group=" << esc(g->name.str()) << ";" << joined(g->machines) << ";" << joined(g->states) << "\n";
        o << "machines=" << joined(m->machines) << "\nmachineStates=" << joined(m->machineStates) << "\n";
    } else if (auto* q = dynamic_cast<QclusterReturnData*>(d)) {
        for (ClusterRecord* c : q->clusters)
            if (c) o << "cluster=" << esc(c->name.str()) << ";" << esc(c->centralManager.str()) << ";" << joined(c->machines) << "\n";
    } else if (auto* j = dynamic_cast<QJobReturnData*>(d)) {
        for (Job* job : j->jobs)
            if (job) o << "job=" << esc(job->id().str()) << "\n";
    } else if (auto* m = dynamic_cast<QMclusterReturnData*>(d)) {
        for (const auto& c : m->clusters)
            o << "mcluster=" << esc(c.name.str()) << ";" << c.flags << ";" << joined(c.centralManagers) << ";"
              << joined(c.inboundHosts) << ";" << joined(c.outboundHosts) << ";" << c.scheddSslPort << ";"
              << c.cmSslPort << "\n";
        line("version", m->version.str());
    }
    return o.str();
}

int kindOf(const std::string& k) {
    if (k == "cancel") return REMOTE_CANCEL;
    if (k == "hold") return REMOTE_HOLD;
    if (k == "prio") return REMOTE_PRIO;
    if (k == "query") return REMOTE_QUERY;
    if (k == "modify") return REMOTE_MODIFY;
    if (k == "ckpt" || k == "83") return REMOTE_CKPT;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string from = "127.0.0.1", cluster, kind, users, hosts, steps, jobs, targetHost, user, origHost, origCluster,
                asUser;
    std::string step, clusterOption;
    int cm = 0;
    int schedd = 0, origCmd = -1, word = 0, word2 = 0, answers = 1, timeout = 60, thenWait = 0, wait = 1,
        ckptType = CkptParms::CKPT_AND_CONTINUE;
    unsigned flags = 0;
    bool noRouting = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--no-routing") {
            noRouting = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s: %s needs a value\n", argv[0], a.c_str());
            return 2;
        }
        std::string v = argv[++i];
        if (a == "--schedd") schedd = atoi(v.c_str());
        else if (a == "--from") from = v;
        else if (a == "--cluster") cluster = v;
        else if (a == "--kind") kind = v;
        else if (a == "--orig-cmd") origCmd = atoi(v.c_str());
        else if (a == "--users") users = v;
        else if (a == "--hosts") hosts = v;
        else if (a == "--steps") steps = v;
        else if (a == "--jobs") jobs = v;
        else if (a == "--target-host" || a == "--job-schedd") targetHost = v;
        else if (a == "--step") step = v;
        else if (a == "--wait") wait = atoi(v.c_str());
        else if (a == "--ckpt-type") ckptType = atoi(v.c_str());
        else if (a == "--flags") flags = (unsigned)strtoul(v.c_str(), nullptr, 0);
        else if (a == "--word") word = atoi(v.c_str());
        else if (a == "--word2") word2 = atoi(v.c_str());
        else if (a == "--user") user = v;
        else if (a == "--orig-host") origHost = v;
        else if (a == "--orig-cluster") origCluster = v;
        else if (a == "--as-user") asUser = v;
        else if (a == "--cm") cm = atoi(v.c_str());
        else if (a == "--cluster-option") clusterOption = v;
        else if (a == "--answers") answers = atoi(v.c_str());
        else if (a == "--timeout") timeout = atoi(v.c_str());
        else if (a == "--then-wait") thenWait = atoi(v.c_str());
        else {
            fprintf(stderr, "%s: unknown option %s\n", argv[0], a.c_str());
            return 2;
        }
    }
    if (cm > 0) {
        if (getenv("BREV_CFG")) {
            string why;
            BvConfig::readConfiguration(why);  // the credential service
        }
        auto* m = new BvModifyParms;
        m->get_ref("brev_remote_cmd");
        brev::fromStd(split(steps), m->stepIds);
        m->user = string(user.c_str());
        m->add(BvModifyParms::CLUSTER_OPTION, Element::allocate_string(clusterOption.c_str()));
        int ack = -99;
        bool sent = brevtest::sendTransactionFrom(
            from.c_str(), cm, BV_SCHEDD, BV_NEGOTIATOR, transNumber(Trans::JobModify),
            [&](BvStream& s) { return s.route(static_cast<Element&>(*m)) != 0; },
            [&](BvStream& s) { return s.route(ack) != 0; });
        m->rel_ref("brev_remote_cmd");
        printf("ACK %d\n", sent ? ack : -99);
        return sent ? 0 : 2;
    }
    int k = kindOf(kind);
    if (schedd <= 0 || k == 0) {
        fprintf(stderr, "%s: --schedd and --kind (cancel, hold, prio, modify, query, ckpt) are needed\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    string why;
    if (getenv("BREV_CFG")) BvConfig::readConfiguration(why);  // the credential service

    // The answers: each one printed and acknowledged with 1.
    standin::AnswerPort listener(from, describe);
    if (listener.port() <= 0) {
        fprintf(stderr, "%s: cannot listen on %s\n", argv[0], from.c_str());
        return 2;
    }

    CmdParms* p = nullptr;
    if (k == REMOTE_CKPT) {
        auto* c = new CkptParms;
        c->stepId() = string(step.c_str());
        c->ckptType = ckptType;
        c->wait(wait);
        c->replyPort = wait ? listener.port() : -1;
        p = c;
    } else if (k == REMOTE_MODIFY) {
        auto* m = new BvModifyParms;
        brev::fromStd(split(steps), m->stepIds);
        p = m;
    } else {
        auto* q = new QueryParms;
        brev::fromStd(split(users), brev::users(*q));
        brev::fromStd(split(hosts), brev::hosts(*q));
        brev::fromStd(split(steps), q->stepIds());
        brev::fromStd(split(jobs), q->jobIds());
        q->word = word;
        q->word2 = word2;
        p = q;
    }
    p->get_ref("brev_remote_cmd");
    p->commandKind = k;
    p->flags = flags;
    p->user = string(user.c_str());
    if (!noRouting) {
        auto* r = new RemoteCmdParms;
        r->remoteCluster = string(cluster.c_str());
        r->OrigHostName = string(origHost.c_str());
        r->OrigClusterName = string(origCluster.c_str());
        r->SocketPort = listener.port();
        r->OrigCmd = origCmd;
        r->ScheddHostName = string(targetHost.c_str());
        p->remoteParms(r);
    }

    int ack = -99;
    bool sent = standin::sendRequest(argv[0], from, schedd, BV_SCHEDD, transNumber(Trans::RemoteCmd),
                                     static_cast<Element&>(*p), asUser, ack);
    p->rel_ref("brev_remote_cmd");
    if (!sent) return 2;
    if (ack != 0) return 0;
    bool all = listener.waitFor(answers, timeout);
    if (all && thenWait > 0) listener.waitFor(answers + 1, thenWait);  // a further answer is printed
    return all ? 0 : 1;
}
