#pragma once
// Mail to job owners: the decision from the step's notification setting, the four composers
// of the body, and the owner-notification entry that also starts the step's tracker.
#include "core/String.h"

class Mailer;
class ScheddStep;
class SqStep;

class SqMail {
public:
    enum MailId {
        COMPLETE_NONRESTARTABLE = 0,
        JOB_COMPLETION = 1,
        JOB_NOT_RUNNABLE = 2,
        JOB_MAX_REJECTS = 3,
        NO_MAIL = 4,
    };

    // The daemon's owner-notification entry: the tracker (when the step names one) and the
    // mail the notification setting allows.
    static void notifyUser(ScheddStep* step, int id, int state);
    static void sendMail(ScheddStep* step, int id, int state);
    // Whether a mail of this id goes out for a step of this notification setting.
    static bool mailWanted(int notification, int id, int state, int completionCode, bool errorMark);
    // True when one of the step's machines reported an error message.
    static bool errorMark(ScheddStep* step);

    // `state` is the final state the step is mailed for (its own state when negative): the
    // step still has its former state while its end is mailed.
    static void mailJobCompletion(ScheddStep* step, Mailer& m, const string* extra, int state = -1);
    static void mailCompleteNonrestartable(ScheddStep* step, Mailer& m);
    static void mailJobNotRunnable(ScheddStep* step, Mailer& m);
    static void mailJobMaxRejects(ScheddStep* step, Mailer& m, int state);
    static void mailFormatTime(Mailer& m, const char* label, int seconds);

    // How steps that reach the reject limit are held: 1 system hold, otherwise user hold.
    static int holdKind;
    // Replaces the mailer of sendMail (tests); null: a LocalMailer.
    static Mailer* (*makeMailer)();
};
