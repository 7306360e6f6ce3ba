#pragma once
// The scheduler daemon's accounting history files: the job history file (one XDR record per
// ended step: its job carrying only that step) and the reservation history file (the history
// texts of removed reservations). Both are append-only; the GetHistory handler reads one
// whole between init() and complete().
#include <atomic>
#include <vector>

#include "core/String.h"
#include "wire/BvStream.h"
#include "daemon/TransAction.h"
#include "thread/Semaphore.h"

class Context;
class FileDesc;
class Job;
class SqStep;

// Accounting bits of the daemon's flags word.
enum { ACCT_JOBS = 0x1, ACCT_RESERVATIONS = 0x8 };

// What a history file needs from its daemon.
struct HistorySettings {
    string path;
    string permission;                       // octal text; empty: 0660
    int* acctFlags = nullptr;                // the daemon's accounting word
    const std::atomic<int>* shuttingDown = nullptr;
    std::vector<string> admins;              // recipients of the failure mail
    string hostName;                         // this machine, for the mail
    string mailProgram;                      // empty: the mailer's default
};

// Lets a routed job carry only the step being recorded.
class HistoryFileTransaction : public TransAction, public RouteFilter {
public:
    explicit HistoryFileTransaction(const string& stepId) : _stepId(stepId) {}
    int enableRoute(Element* e) override;
    void do_command() override {}

private:
    string _stepId;
};

class HistoryFile {
public:
    HistoryFile(const HistorySettings& s, const char* lockName);
    virtual ~HistoryFile();

    virtual void open();
    virtual void close();
    // Taken for the GetHistory handler: the lock stays held until complete().
    // -2 no file, -1 empty file, 1 positioned at the start.
    virtual int init();
    virtual void complete(int truncate);
    virtual int acctEnabled() = 0;

    // The mode the file is kept at (the permission text, else 0660).
    static int modeFor(const string& permission);
    FileDesc* desc() { return _fd; }
    const string& path() const { return _s.path; }

protected:
    void clearAcct(int bit);
    void mailAdmins(const std::vector<string>& lines);

    HistorySettings _s;
    FileDesc* _fd = nullptr;
    Semaphore _lock;
};

class JobHistoryFile : public HistoryFile {
public:
    explicit JobHistoryFile(const HistorySettings& s);
    ~JobHistoryFile() override;
    void open() override;
    void close() override;
    int acctEnabled() override { return _s.acctFlags && (*_s.acctFlags & ACCT_JOBS); }
    // Appends the step's record (its job with only that step); 0, or -1 when it failed.
    int append(SqStep* step);

    static void display_job_usage(Job* j);

private:
    // At the file's first opening: the part of a record that a daemon ended while writing is
    // removed, and bytes that are no record after whole ones (from the first fragment longer than
    // the daemon writes on) are moved to "<path>.damaged", so that the records appended after
    // them are read. A file that begins with such bytes is left as it is.
    void cutPartRecord();

    BvStream* _stream = nullptr;
};

class ReservationHistoryFile : public HistoryFile {
public:
    explicit ReservationHistoryFile(const HistorySettings& s);
    ~ReservationHistoryFile() override;
    int acctEnabled() override { return _s.acctFlags && (*_s.acctFlags & ACCT_RESERVATIONS); }
    // Appends the history texts of a removed reservation, one per recorded occurrence, in
    // order; every text is tried. 0, or -1 when any write failed.
    int append(const string& reservationId, const std::vector<string>& texts);
};
