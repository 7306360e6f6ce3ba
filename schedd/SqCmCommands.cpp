// The central manager's job control: the handlers of preempt and resume (95, 96), the flag
// word and hold times (4), the priority (5) and Not Run (65), each served by the daemon's
// central-manager commands (links/CmCommands).
#include "schedd/SqCmCommands.h"

#include "schedd/SqDaemon.h"
#include "schedd/links/CmCommands.h"

// ---------------------------------------------------------------- handlers

void JobPreemptInboundTransaction::do_command() {
    status = SqDaemon::of(arg)->cmCommands().jobPreemptCommand(stream);
}

void JobResumeInboundTransaction::do_command() {
    status = SqDaemon::of(arg)->cmCommands().jobResumeCommand(stream);
}

void JobFlagsInboundTransaction::do_command() {
    status = SqDaemon::of(arg)->cmCommands().jobFlagsCommand(stream);
}

void JobPrioInboundTransaction::do_command() {
    status = SqDaemon::of(arg)->cmCommands().jobPrioCommand(stream);
}

void JobNotrunInboundTransaction::do_command() {
    status = SqDaemon::of(arg)->cmCommands().jobNotrunCommand(stream);
}
