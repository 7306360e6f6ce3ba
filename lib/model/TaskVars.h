#pragma once
// The variables of a task from its job description: the executable and its arguments, the
// task executable (what the parallel launcher runs) and its arguments, a 64-bit value (the
// executable's size) and the executable's spool index ("job%06d.ickpt.%d").
#include "core/String.h"
#include "model/FieldTable.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"

class TaskVars : public Context {
public:
    TaskVars() { brev::registerModelTypes(); }
    // A copy with a fresh reference count: arguments, the 64-bit value and the spool index
    // are copied, then the executable and the task executable are set through their setters.
    TaskVars(TaskVars& from);
    int sub_type() const override { return BV_TYPE_TASKVARS; }
    const char* type_name() const override { return "TaskVars"; }

    const string& executable() const { return _executable; }
    void executable(const string& path);
    const string& taskExecutable() const { return _taskExecutable; }
    void taskExecutable(const string& path);
    // The directory part of the executable ("." when it has none) and its file name.
    string executableDir() const;
    string executableName() const;

    string execArgs;        // arguments of the executable, as written in the job description
    string taskExecArgs;    // arguments of the task executable
    long long execSize = 0;
    int spoolIndex = -1;    // -1: the executable is not staged in the spool

    // The fields, in the order of the form by specification.
    static const brev::FieldTable<TaskVars>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }

private:
    string _executable;
    string _taskExecutable;
};
