#pragma once
// The checkpoint control file of a parallel step whose tasks are blocked on its machines: the
// step's task geometry (which task ids share a machine), written once by the starter of the
// step's master task before the step first runs, beside the step's checkpoints, so that what
// the checkpoint holds can be matched with where its tasks ran.
//
// The file is "<checkpoint path>/ckpt_cntl" (the checkpoint path is the checkpoint file, or the
// checkpoint directory and file): one line "{(0,1) (2,3)}", a group in parentheses per machine
// in the order the machines first appear in the step's task instances, each group's task ids
// in that same order. It is made by the step's owner (mode 0644, links not followed).
#include "core/String.h"

class Step;

class CkptCntlFile {
public:
    enum { CREATED = 0, FAILED = 1, NOTHING_TO_DO = 2 };

    CkptCntlFile(const string& directory, const string& file);
    ~CkptCntlFile() { close(); }
    CkptCntlFile(const CkptCntlFile&) = delete;
    CkptCntlFile& operator=(const CkptCntlFile&) = delete;

    // Opens the file afresh for writing (making the checkpoint path's last directory when it
    // is missing): CREATED, FAILED with `message` filled, or NOTHING_TO_DO when the step names
    // no checkpoint file. Runs with the caller's identity.
    int create(const char* program, string& message);
    // The geometry of `step`'s task instances (the master task's excluded); 0 when written.
    int writeTaskGeometry(Step* step);
    void close();
    // The message of a file that cannot be opened, for errno `err`.
    string openFailure(const char* program, int err) const;

    // "{(0,1) (2,3)}" for the instances of `step`.
    static string taskGeometry(Step* step);

    string path;

private:
    string base;
    int fd = -1;
};
