#pragma once
// The daemon's history file objects: made from the configuration at every (re)reading of
// the parameters, written when a step ends, closed at shutdown.
class ScheddStep;
class SqDaemon;
class JobHistoryFile;
class ReservationHistoryFile;

#include <functional>

class HistoryFile;

class SqHistory {
public:
    // Drops the existing objects and makes them again for the kinds of accounting that are on.
    static void reinitialize(SqDaemon* d);
    // Writes the step's record once, when job accounting is on.
    static void recordStep(SqDaemon* d, ScheddStep* s);
    static void shutdown();
    static JobHistoryFile* jobHistory();
    static ReservationHistoryFile* reservationHistory();
    // Runs fn on the job history file (which 0) or the reservation history file (null when the
    // daemon keeps none); the file object stays while fn runs. fn's result.
    static int withFile(SqDaemon* d, int which, const std::function<int(HistoryFile*)>& fn);
};
