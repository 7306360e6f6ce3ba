/*
 * Turns a series of readings into one report and one set of actions for each crossing of a mark.
 * check() compares a reading with the one before it and calls the virtual lowAction() or
 * highAction(); the overrides join the caller's description with scaled numbers, log the text,
 * mail it and act on the system through the shared master pointer. State and previous reading are
 * kept in the base class, so one object must see its readings in order. With a null master the log
 * line is the sole effect.
 */
#include "master/Threshhold.h"

#include <cstdio>

#include "core/Log.h"

string scaledNumber(long long value, const char* unit) {
    static const char* const prefixes[] = {"", "K", "M", "G", "T", "P", "E"};
    const char* u = unit ? unit : "";
    long long magnitude = value < 0 ? -value : value;
    // Small values stay whole numbers without a prefix: 312 with unit B gives "312 B".
    if (magnitude < 1024) return string::format("%lld %s", value, u);
    double v = (double)value;
    int p = 0;
    // Division keeps the sign, so both ends are tested: -2048 with unit B gives "-2.00 KB". The
    // bound 6 is the last index of prefixes. Rounding happens after the prefix is chosen, so
    // 1048575 stops at 1023.999 K and prints as "1024.00 KB".
    while ((v >= 1024.0 || v <= -1024.0) && p < 6) {
        v /= 1024.0;
        p++;
    }
    return string::format("%.2f %s%s", v, prefixes[p], u);
}

// Starting the previous reading one above the low mark lets a first reading below that mark count
// as a crossing, so a shortage present from the start is reported.
Threshhold::Threshhold(const char* name, const char* unit, long long low, long long high, ThreshholdActions* master)
    : _name(name ? name : ""), _unit(unit ? unit : ""), _low(low), _high(high), _master(master),
      _previous(low + 1) {}

void Threshhold::check(long long value, string& description) {
    // Set before any action runs, because currentText() reads it while the message is built.
    _current = value;
    if (_state == 1) {
        // With marks 100 and 200, the readings 150, 90, 80, 150, 210 fire low at 90 and high at
        // 210. The second 150 lies between the marks and changes nothing, which stops a value
        // hovering near one mark from firing repeatedly. A reading equal to a mark does not cross
        // it.
        if (_previous >= _low && value < _low) {
            lowAction(description);
            _state = 0;
        }
    } else if (_state == 0) {
        if (_previous <= _high && value > _high) {
            highAction(description);
            _state = 1;
        }
    }
    _previous = value;
}

void Threshhold::tellAdministrator(const string& subject, const string& text) {
    if (_master) _master->tellAdmins(subject, text);
}

void NotifyThreshhold::lowAction(string& description) {
    string subject = _name + " Low";
    string text = description + "\n" + _name + " has fallen below the specified lower Notify threshhold of " +
                  lowText() + "\nit is currently at " + currentText();
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator(subject, text);
}

void NotifyThreshhold::highAction(string& description) {
    string subject = "Filesystem Space recovered";
    string text = description + "\n" + _name + " has recovered and is now above specified upper Notify threshhold of " +
                  highText() + "\nit is currently at " + currentText();
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator(subject, text);
}

void SuspendThreshhold::lowAction(string& description) {
    string subject = "Brevane suspended";
    string text = description + "\n" + _name + " has fallen below the specified lower Suspend threshhold of " +
                  lowText() + "\nit is currently at " + currentText();
    if (_flags & LOGS) text += "\nBrevane logs are being stopped";
    if (_flags & SAVELOGS) text += "\nBrevane savelogs are being stopped";
    if (_flags & SCHEDD) {
        text += "\nSchedd is being drained";
        if (_master) _master->drain(1);
    }
    if (_flags & STARTD) {
        text += "\nStartd is being drained";
        if (_master) _master->drain(4);
    }
    if (_flags & HISTORY) text += "\nAccounting is being turned off";
    if (_flags & RES_HISTORY) text += "\nReservation accounting is being turned off";
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator(subject, text);
    // The switches wait until the text is logged and mailed, so the notice of the suspend is
    // printed before the log is turned off.
    if (!_master) return;
    if (_flags & LOGS) _master->switchLogs(0);
    if (_flags & SAVELOGS) _master->switchSavelogs(0);
    if (_flags & HISTORY) _master->switchAccounting(0);
    if (_flags & RES_HISTORY) _master->switchReservationAccounting(0);
}

// Tests the same bits and destinations as lowAction(), but reads the flags afresh: a bit changed
// since the suspend changes what is resumed.
void SuspendThreshhold::highAction(string& description) {
    string subject = "Brevane resumed";
    string text = description + "\n" + _name + " has risen above the upper Suspend threshhold of " + highText() +
                  "\nit is currently at " + currentText();
    if (_flags & LOGS) text += "\nBrevane logs are being resumed";
    if (_flags & SAVELOGS) text += "\nBrevane savelogs are being resumed";
    if (_flags & SCHEDD) {
        text += "\nSchedd is being resumed";
        if (_master) _master->resume(1);
    }
    if (_flags & STARTD) {
        text += "\nStartd is being resumed";
        if (_master) _master->resume(4);
    }
    if (_flags & HISTORY) text += "\nAccounting is being turned on";
    if (_flags & RES_HISTORY) text += "\nReservation accounting is being turned on";
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator(subject, text);
    if (!_master) return;
    if (_flags & LOGS) _master->switchLogs(1);
    if (_flags & SAVELOGS) _master->switchSavelogs(1);
    if (_flags & HISTORY) _master->switchAccounting(1);
    if (_flags & RES_HISTORY) _master->switchReservationAccounting(1);
}

void TerminateThreshhold::lowAction(string& description) {
    string subject = "Brevane terminated";
    string text = "Brevane is being terminated because " + description + "\n" + _name +
                  " has fallen below the specified lower Terminate threshhold of " + lowText() +
                  "\nit is currently at " + currentText();
    // A suspend may have turned the log off, so it is switched on for this one line and then put
    // back to the answer kept here.
    int was = _master ? _master->switchLogs(1) : 1;
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    if (_master) _master->switchLogs(was);
    tellAdministrator(subject, text);
    // Comes last, so that the log line and the mail are issued before the shutdown is requested.
    if (_master) _master->requestShutdown();
}
