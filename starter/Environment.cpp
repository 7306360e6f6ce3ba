#include "starter/Environment.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "core/Version.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "starter/JobMgrBase.h"
#include "starter/StepAccess.h"

namespace {

bool hasKey(const string& entry, const string& key) {
    return entry.length() >= key.length() && std::strncmp(entry.c_str(), key.c_str(), key.length()) == 0;
}

char** buildArray(std::initializer_list<const std::vector<string>*> lists) {
    size_t n = 0;
    for (auto* l : lists)
        if (l) n += l->size();
    char** out = new char*[n + 1];
    size_t i = 0;
    for (auto* l : lists) {
        if (!l) continue;
        for (const string& e : *l) out[i++] = const_cast<char*>(e.c_str());
    }
    out[i] = nullptr;
    return out;
}

}  // namespace

Environment::Environment() {
    _prologEnv.reserve(15);
    _userVars.reserve(10);
}

Environment::~Environment() {
    _prologEnv.clear();
    _epilogEnv.clear();
    _userVars.clear();
    _taskEnv.clear();
}

void Environment::initEnv(Step* step) { _stepEnv = stepaccess::jobEnvironment(step); }

void Environment::addProlog(const string& text, StatusFile* sf) {
    _prologEnv.push_back(text);
    if (sf) stepaccess::saveString(sf, stepaccess::REC_ENV_STRING, text);
}

void Environment::initTaskEnv(Step*) {
    static const char* fixed[] = {"USER=", "HOME=", "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11",
                                  "SHELL="};
    for (const char* f : fixed) _taskEnv.push_back(string(f));
}

string Environment::procList(const std::vector<int>& ids, int threads) {
    int n = (int)ids.size();
    string out;
    if (n == 0 || threads < 1) return out;
    int stride = (n + threads - 1) / threads;
    out += string(ids[0]);
    int taken = 1;
    for (int r = 0; r < stride; ++r)
        for (int pos = (r == 0 ? stride : r); pos < n && taken < threads; pos += stride) {
            out += ",";
            out += string(ids[pos]);
            ++taken;
        }
    return out;
}

void Environment::initResourceList(Step*, Vector<char*>& hosts, StatusFile* sf) {
    if (hosts.count() > 128) return;
    string text = "BREV_PROCESSOR_LIST=";
    for (int i = 0; i < hosts.count(); ++i) {
        if (hosts[i]) text += hosts[i];
        text += " ";
    }
    addProlog(text, sf);
}

int Environment::initPrologEnv(Step* step, StatusFile* sf, string&) {
    Job* job = step->job();
    StepVars* sv = step->stepVars();
    BvCluster* c = BvConfig::this_cluster;
    // The strings kept in the status file are written there together, at the end.
    std::vector<string> kept;
    auto add = [&](const char* name, const string& value, bool saved) {
        string t(name);
        t += "=";
        t += value;
        addProlog(t, nullptr);
        if (saved) kept.push_back(t);
    };
    add("VX_RM_BATCH", "yes", false);
    add("BREVBATCH", "yes", false);
    add("BREV_ACTIVE", brev::kRelease, false);
    add("BREV_COMM_DIR", c ? c->commDir() : string(), false);
    add("BREV_STEP_ID", step->id(), true);
    add("BREV_JOB_NAME", job ? job->name() : string(), true);
    add("BREV_STEP_NAME", step->name, true);
    add("BREV_STEP_OWNER", stepaccess::ownerName(job), true);
    if (Task* mt = step->masterTask()) {
        TaskVars* tv = mt->taskVars();
        add("BREV_STEP_COMMAND", tv ? tv->executable() : string(), true);
        add("BREV_STEP_ARGS", tv ? tv->execArgs : string(), true);
    }
    add("BREV_STEP_IN", sv->input, true);
    add("BREV_STEP_OUT", sv->output, true);
    add("BREV_STEP_ERR", sv->error, true);
    add("BREV_STEP_INITDIR", sv->iwd, true);
    add("BREV_STEP_CLASS", sv->className, true);
    add("BREV_STEP_ACCT", sv->account, true);
    add("BREV_STEP_GROUP", job ? job->group : string(), true);
    add("BREV_STEP_TYPE", _mgr ? _mgr->jobType() : "SERIAL", true);
    add("BREV_STARTD_PORT", string((int)(c ? c->intValue("STARTD_STREAM_PORT", 9611) : 9611)), false);
    add("BREV_STEP_NICE", string(stepaccess::classNice(sv->className)), false);
    add("BREV_PID", string((int)::getpid()), false);
    if (sf) stepaccess::saveStrings(sf, stepaccess::REC_ENV_STRING, kept);
    return 0;
}

int Environment::initRSetEnv(Step*, StatusFile*, string&) { return 0; }

char** Environment::getPrologEnv() { return buildArray({&_prologEnv}); }

char** Environment::getTaskEnv() { return buildArray({&_taskEnv, _stepEnv, &_userVars, &_prologEnv}); }

char** Environment::getEpilogEnv(bool withUserVars) {
    _epilogUsers.clear();
    if (withUserVars) {
        for (const string& e : _userVars) {
            if (e.length() < 4 || strncasecmp(e.c_str(), "PWD=", 4) != 0) {
                _epilogUsers.push_back(e);
                continue;
            }
            const char* dir = e.c_str() + 4;
            if (::chdir(dir) == 0) {
                _epilogUsers.push_back(e);
            } else {
                int err = errno;
                dprintfx(D_ALWAYS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                         dprintf_command(), "user's working directory", dir, _hostName.c_str(),
                         (int)geteuid(), err, std::strerror(err));
                dprintfx(D_PROCESS, "The PWD environment variable is omitted from the environment when running the epilog.\n");
            }
        }
    }
    return buildArray({&_taskEnv, &_epilogUsers, &_prologEnv, &_epilogEnv});
}

string* Environment::findUserVar(string& name) {
    string key = name;
    key += "=";
    for (string& e : _userVars)
        if (hasKey(e, key)) return &e;
    if (_stepEnv)
        for (string& e : *_stepEnv)
            if (hasKey(e, key)) return &e;
    return nullptr;
}

void Environment::addUserVar(string* text) {
    if (text) _userVars.push_back(*text);
}

void Environment::addUserVar(string* text, StatusFile* sf) {
    if (!text) return;
    _userVars.push_back(*text);
    if (sf) stepaccess::saveString(sf, stepaccess::REC_USER_VAR, *text);
}

void Environment::replaceOrAdd(const char* name, const string& value) {
    string n(name);
    string text = n + "=" + value;
    if (string* found = findUserVar(n))
        *found = text;
    else
        _userVars.push_back(text);
}

void Environment::setTaskVar(const char* name, const string& value) {
    string n(name);
    string key = n + "=";
    bool found = false;
    for (string& e : _prologEnv)
        if (hasKey(e, key)) {
            e = key + value;
            found = true;
        }
    if (string* u = findUserVar(n)) *u = key + value;
    else if (!found) _userVars.push_back(key + value);
}

void Environment::setPwdVar(string& dir) { replaceOrAdd("PWD", dir); }
void Environment::setVxRmExecString(string& text) { replaceOrAdd("VX_RM_EXEC_STRING", text); }
void Environment::setCkptState(string& state) { replaceOrAdd("MP_CHECKPOINT", state); }

string Environment::ckptBasePath(const StepVars* sv) {
    if (!sv) return string();
    if (sv->ckptFile.length() && sv->ckptFile[0] == '/') return sv->ckptFile;
    return sv->ckptDir + "/" + sv->ckptFile;
}

void Environment::setCkptFile(Step* step) {
    replaceOrAdd("BREV_CKPT_FILE", ckptBasePath(step ? step->stepVars() : nullptr));
}

void Environment::changeCkptFile(Step* step) {
    StepVars* sv = step ? step->stepVars() : nullptr;
    replaceOrAdd("MP_CKPTDIR", sv ? sv->ckptDir : string());
}

void Environment::addExit(const char* name, int status, StatusFile* sf) {
    string text = string(name) + "=" + string(status);
    _epilogEnv.push_back(text);
    if (sf) stepaccess::saveString(sf, stepaccess::REC_ENV_STRING, text);
}

void Environment::setPrologExitStatus(int status, StatusFile* sf) { addExit("BREV_PROLOG_EXIT_CODE", status, sf); }
void Environment::setUePrologExitStatus(int status, StatusFile* sf) {
    addExit("BREV_USER_PROLOG_EXIT_CODE", status, sf);
}
void Environment::setMasterExitStatus(int status, StatusFile* sf) { addExit("BREV_JOB_STEP_EXIT_CODE", status, sf); }

int Environment::restore(StatusFile* sf) {
    int rc = stepaccess::restoreStrings(sf, stepaccess::REC_USER_VAR, _userVars);
    if (rc != 0) {
        if (rc != 4) dprintfx(D_ALWAYS, "Environment restore failed, return = %d\n", rc);
        return 1;
    }
    rc = stepaccess::restoreStrings(sf, stepaccess::REC_ENV_STRING, _prologEnv);
    if (rc == 0) return 0;
    if (rc != 4) dprintfx(D_ALWAYS, "Prolog environment restore failed, return = %d\n", rc);
    return 1;
}
