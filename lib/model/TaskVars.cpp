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

const brev::FieldTable<TaskVars>& TaskVars::fields() {
    using F = brev::Field<TaskVars>;
    // The two executables go through their setters.
    static const brev::FieldTable<TaskVars> table{
        F::custom(BV_TASKVARS_EXECUTABLE,
                  {.get = [](TaskVars& v, BV_Specification) { return Element::allocate_string(v._executable); },
                   .set = [](TaskVars& v, BV_Specification, Element* e) {
                       string t;
                       if (takeString(e, t)) v.executable(t);
                       return 1;
                   }}),
        {BV_TASKVARS_EXEC_ARGS, &TaskVars::execArgs},
        F::custom(BV_TASKVARS_TASK_EXECUTABLE,
                  {.get = [](TaskVars& v, BV_Specification) { return Element::allocate_string(v._taskExecutable); },
                   .set = [](TaskVars& v, BV_Specification, Element* e) {
                       string t;
                       if (takeString(e, t)) v.taskExecutable(t);
                       return 1;
                   }}),
        {BV_TASKVARS_TASK_EXEC_ARGS, &TaskVars::taskExecArgs},
        {BV_TASKVARS_EXEC_SIZE, &TaskVars::execSize},
        {BV_TASKVARS_SPOOL_INDEX, &TaskVars::spoolIndex},
    };
    return table;
}
