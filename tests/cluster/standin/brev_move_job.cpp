// The move command for the tests: asks the central manager of its cluster to move a job to
// another cluster (MoveJob 143, with its credential, as every command does), then waits on its
// own port for the answers (RemoteReturnData 136), prints each one and acknowledges it with 1.
//
//   brev_move_job --negotiator PORT --from ADDRESS --job ID --cluster NAME
//                 [--no-routing] [--as-user LOGIN] [--answers N] [--timeout SECONDS]
//
// The central manager is reached at 127.0.0.1:PORT from ADDRESS (the address of the machine
// the command runs on in the test's configuration), and the answers are awaited on ADDRESS.
// BREV_CFG names the configuration (its MUNGE_SOCKET is the credential service).
// Output: "ACK <value>", then for each answer "ANSWER <n>", key=value lines, "END".
// Exit 0 when N answers came (or the request was refused: see ACK), 1 on a time-out, 2 when the
// request could not be sent.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "config/BvConfig.h"
#include "config/RemoteCmd.h"
#include "tests/cluster/standin/StandinAnswers.h"
#include "tests/support/FakePeer.h"
#include "wire/BvStream.h"
#include "wire/Transactions.h"

using standin::esc;

int main(int argc, char** argv) {
    std::string from = "127.0.0.1", job, cluster, asUser;
    int negotiator = 0, answers = 1, timeout = 60;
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
        if (a == "--negotiator") negotiator = atoi(v.c_str());
        else if (a == "--from") from = v;
        else if (a == "--job") job = v;
        else if (a == "--cluster") cluster = v;
        else if (a == "--as-user") asUser = v;
        else if (a == "--answers") answers = atoi(v.c_str());
        else if (a == "--timeout") timeout = atoi(v.c_str());
        else {
            fprintf(stderr, "%s: unknown option %s\n", argv[0], a.c_str());
            return 2;
        }
    }
    if (negotiator <= 0 || job.empty()) {
        fprintf(stderr, "%s: --negotiator and --job are needed\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    string why;
    if (getenv("BREV_CFG")) BvConfig::readConfiguration(why);

    standin::AnswerPort listener(from, [](ReturnData* d) {
        std::ostringstream o;
        o << "rc=" << d->rc << "\ncmd=" << d->cmd << "\ntype=" << d->type << "\nflags=" << d->flags
          << "\nmessages=" << esc(d->messages.str()) << "\njobId=" << esc(d->jobId.str())
          << "\njobHost=" << esc(d->jobHost.str()) << "\n";
        return o.str();
    });
    if (listener.port() <= 0) {
        fprintf(stderr, "%s: cannot listen on %s\n", argv[0], from.c_str());
        return 2;
    }
    auto* p = new QueryParms;
    p->get_ref("brev_move_job");
    p->jobIds().insert(string(job.c_str()));
    p->text = string(cluster.c_str());
    p->commandCode = transNumber(Trans::MoveJobCmd);
    if (!noRouting) {
        auto* r = new RemoteCmdParms;
        r->remoteCluster = string(cluster.c_str());
        r->SocketPort = listener.port();
        p->remoteParms(r);
    }
    int ack = -99;
    bool sent = standin::sendRequest(argv[0], from, negotiator, BV_NEGOTIATOR, transNumber(Trans::MoveJobCmd),
                                     static_cast<Element&>(*p), asUser, ack);
    p->rel_ref("brev_move_job");
    if (!sent) return 2;
    if (ack != 0) return 0;
    return listener.waitFor(answers, timeout) ? 0 : 1;
}
