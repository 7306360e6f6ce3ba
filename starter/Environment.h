#pragma once
// The job environment: the NAME=value texts the starter hands to every program it runs
// for a step (prolog and epilog, user-environment prolog and epilog, the tasks).
//
// Five lists: the step-describing variables (`_prologEnv`), the exit-code variables
// (`_epilogEnv`), user variables (`_userVars`), four fixed task entries (`_taskEnv`) and
// the step's own job environment (`_stepEnv`, owned by the step). The builders return a
// new null-terminated array whose slots point into the lists; the caller delete[]s the
// array and uses it before the environment changes again.
#include <vector>

#include "containers/Vector.h"
#include "core/String.h"

class JobMgrBase;
class Step;
class StatusFile;
class StepVars;

class Environment {
public:
    Environment();
    ~Environment();

    // The machine's name and the manager whose step the environment describes.
    void bind(const string& hostName, JobMgrBase* mgr) {
        _hostName = hostName;
        _mgr = mgr;
    }
    void initEnv(Step* step);
    int initPrologEnv(Step* step, StatusFile* sf, string& message);
    void initTaskEnv(Step* step);
    void initResourceList(Step* step, Vector<char*>& hosts, StatusFile* sf);
    int initRSetEnv(Step* step, StatusFile* sf, string& message);

    char** getPrologEnv();
    char** getTaskEnv();
    // The epilog array. The administrator's epilog is given it without the user variables
    // (`withUserVars` false): what the user-environment prolog printed, and PWD, reach only
    // the programs that run as the owner.
    char** getEpilogEnv(bool withUserVars = true);

    string* findUserVar(string& name);
    void addUserVar(string* text);
    void addUserVar(const string& text) { _userVars.push_back(text); }
    void addUserVar(string* text, StatusFile* sf);

    // A variable the tasks get once: the entry of that name in the job's, the user or the
    // prolog list gets the value; without one the variable becomes a user variable.
    void setTaskVar(const char* name, const string& value);

    void setPwdVar(string& dir);
    void setVxRmExecString(string& text);
    void setCkptState(string& state);
    // BREV_CKPT_FILE: the step's checkpoint base path (a serial step's).
    void setCkptFile(Step* step);
    // MP_CKPTDIR: the step's checkpoint directory (a parallel step's).
    void changeCkptFile(Step* step);
    // The checkpoint base path: the checkpoint file when it is absolute, else the checkpoint
    // directory, a slash and the checkpoint file; empty without step variables.
    static string ckptBasePath(const StepVars* sv);
    // CHECKPOINT=<value> for the tasks of a checkpointable step.
    void setCkptVar(const string& value) { replaceOrAdd("CHECKPOINT", value); }

    void setPrologExitStatus(int status, StatusFile* sf);
    void setUePrologExitStatus(int status, StatusFile* sf);
    void setMasterExitStatus(int status, StatusFile* sf);

    int restore(StatusFile* sf);

    // For the starter's own use and the tests.
    std::vector<string>& prologEnv() { return _prologEnv; }
    std::vector<string>& epilogEnv() { return _epilogEnv; }
    std::vector<string>& userVars() { return _userVars; }
    std::vector<string>& taskEnv() { return _taskEnv; }
    std::vector<string>* stepEnv() { return _stepEnv; }
    void setStepEnv(std::vector<string>* env) { _stepEnv = env; }

    // Appends `text` to the prolog list, and to the status file when `sf` is given.
    void addProlog(const string& text, StatusFile* sf);

    // The processor list of `ids` with at most `threads` entries spread over the list.
    static string procList(const std::vector<int>& ids, int threads);

private:
    void replaceOrAdd(const char* name, const string& value);
    void addExit(const char* name, int status, StatusFile* sf);

    std::vector<string> _prologEnv;
    std::vector<string> _epilogEnv;
    std::vector<string> _userVars;
    std::vector<string> _taskEnv;
    std::vector<string>* _stepEnv = nullptr;
    std::vector<string> _epilogUsers;
    string _hostName;
    JobMgrBase* _mgr = nullptr;
};
