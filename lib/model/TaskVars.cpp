#include "model/TaskVars.h"

#include "wire/ModelWire.h"

using namespace brev::wire;

TaskVars::TaskVars(TaskVars& from)
    : Context(), execArgs(from.execArgs), taskExecArgs(from.taskExecArgs), execSize(from.execSize),
      spoolIndex(from.spoolIndex) {
    executable(from.executable());
    taskExecutable(from.taskExecutable());
}

void TaskVars::executable(const string& path) { _executable = path; }
void TaskVars::taskExecutable(const string& path) { _taskExecutable = path; }

string TaskVars::executableDir() const {
    std::string p = _executable.str();
    size_t i = p.rfind('/');
    if (i == std::string::npos) return string(".");
    if (i == 0) return string("/");
    return string(p.substr(0, i));
}

string TaskVars::executableName() const {
    std::string p = _executable.str();
    size_t i = p.rfind('/');
    return i == std::string::npos ? _executable : string(p.substr(i + 1));
}

int TaskVars::encode(BvStream& s) {
    static const BV_Specification ids[] = {BV_TASKVARS_EXECUTABLE,      BV_TASKVARS_EXEC_ARGS,
                                           BV_TASKVARS_TASK_EXECUTABLE, BV_TASKVARS_TASK_EXEC_ARGS,
                                           BV_TASKVARS_EXEC_SIZE,       BV_TASKVARS_SPOOL_INDEX};
    return encodeSpecifications(s, ids);
}
int TaskVars::decode(BV_Specification id, BvStream& s) { return Context::decode(id, s); }
Element* TaskVars::fetch(BV_Specification id) {
    switch (id) {
    case BV_TASKVARS_EXECUTABLE: return Element::allocate_string(_executable);
    case BV_TASKVARS_EXEC_ARGS: return Element::allocate_string(execArgs);
    case BV_TASKVARS_TASK_EXECUTABLE: return Element::allocate_string(_taskExecutable);
    case BV_TASKVARS_TASK_EXEC_ARGS: return Element::allocate_string(taskExecArgs);
    case BV_TASKVARS_EXEC_SIZE: return Element::allocate_int64(execSize);
    case BV_TASKVARS_SPOOL_INDEX: return Element::allocate_int(spoolIndex);
    default: return nullptr;
    }
}
int TaskVars::insert(BV_Specification id, Element* e) {
    string t;
    switch (id) {
    case BV_TASKVARS_EXECUTABLE:
        if (takeString(e, t)) executable(t);
        break;
    case BV_TASKVARS_EXEC_ARGS: takeString(e, execArgs); break;
    case BV_TASKVARS_TASK_EXECUTABLE:
        if (takeString(e, t)) taskExecutable(t);
        break;
    case BV_TASKVARS_TASK_EXEC_ARGS: takeString(e, taskExecArgs); break;
    case BV_TASKVARS_EXEC_SIZE: takeInt64(e, execSize); break;
    case BV_TASKVARS_SPOOL_INDEX: takeInt(e, spoolIndex); break;
    default: disposeElement(e); break;
    }
    return 1;
}
