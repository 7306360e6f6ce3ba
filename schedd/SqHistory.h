#pragma once
// The daemon's history file objects: made from the configuration at every (re)reading of
// the parameters, written when a step ends, closed at shutdown.
class ScheddStep;
class SqDaemon;
class JobHistoryFile;
class ReservationHistoryFile;

class SqHistory {
public:
    // Drops the existing objects and makes them again for the kinds of accounting that are on.
    static void reinitialize(SqDaemon* d);
    // Writes the step's record once, when job accounting is on.
    static void recordStep(SqDaemon* d, ScheddStep* s);
    static void shutdown();
    static JobHistoryFile* jobHistory();
    static ReservationHistoryFile* reservationHistory();
};
