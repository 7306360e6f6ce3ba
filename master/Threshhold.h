#pragma once
// A threshold on what a file-system monitor measures (free bytes or free inodes): a
// two-state machine that fires its low action once when the value falls below the low mark
// and its high action once when it later rises above the high mark. The notify threshold
// mails the administrators both ways; the suspend threshold stops logs and accounting and
// drains the local daemons on the monitored file system's roles, and undoes it; the
// terminate threshold mails and shuts the master down.
#include "core/String.h"

// What the thresholds do to the system: the master's operations.
class ThreshholdActions {
public:
    virtual ~ThreshholdActions() = default;
    virtual void tellAdmins(const string& subject, const string& text) = 0;
    // Destination 1: the local scheduler daemon; 4: the execution daemons through the central
    // manager.
    virtual void drain(int destination) = 0;
    virtual void resume(int destination) = 0;
    // Answers 1 when the master's own log was printing before.
    virtual int switchLogs(int on) = 0;
    virtual void switchSavelogs(int on) = 0;
    virtual void switchAccounting(int on) = 0;
    virtual void switchReservationAccounting(int on) = 0;
    // Starts the shutdown unless one runs.
    virtual void requestShutdown() = 0;
};

// Values in the scaled form of the monitors' messages ("1.50 GB", "312 B", "2.00 K").
string scaledNumber(long long value, const char* unit);

class Threshhold {
public:
    Threshhold(const char* name, const char* unit, long long low, long long high, ThreshholdActions* master);
    virtual ~Threshhold() = default;

    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(string&) {}
    virtual void highAction(string&) {}

    void check(long long value, string& description);
    void tellAdministrator(const string& subject, const string& text);

    const string& name() const { return _name; }
    int state() const { return _state; }
    long long low() const { return _low; }
    long long high() const { return _high; }

protected:
    string lowText() const { return scaledNumber(_low, _unit.c_str()); }
    string highText() const { return scaledNumber(_high, _unit.c_str()); }
    string currentText() const { return scaledNumber(_current, _unit.c_str()); }

    string _name, _unit;
    long long _current = 0, _low, _high;
    ThreshholdActions* _master;
    long long _previous;
    int _state = 1;
};

class NotifyThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(string& description) override;
    void highAction(string& description) override;
};

class SuspendThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    enum Flag { LOGS = 0x1, SAVELOGS = 0x2, SCHEDD = 0x4, STARTD = 0x8, HISTORY = 0x10, RES_HISTORY = 0x20 };
    void setLogs(int on) override { set(LOGS, on); }
    void setSavelogs(int on) override { set(SAVELOGS, on); }
    void setSchedd(int on) override { set(SCHEDD, on); }
    void setStartd(int on) override { set(STARTD, on); }
    void setHistory(int on) override { set(HISTORY, on); }
    void setReservationHistory(int on) override { set(RES_HISTORY, on); }
    void lowAction(string& description) override;
    void highAction(string& description) override;
    int flags() const { return _flags; }
    // A suspend in force when the monitoring is rebuilt: the new threshold starts watching
    // for the recovery, so the resume still comes.
    void carrySuspended(long long previous) {
        _state = 0;
        _previous = previous;
    }

private:
    void set(int bit, int on) { _flags = (on & 1) ? (_flags | bit) : (_flags & ~bit); }
    int _flags = 0;
};

class TerminateThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(string& description) override;
};
