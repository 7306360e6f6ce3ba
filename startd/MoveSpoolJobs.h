#pragma once
// MoveSpoolJobs (156): a step's scheduler daemon has moved to another host; the step, its
// starter, or the status file of the step that ended here, take the new host.
class CommandTable;
void addMoveSpoolCommand(CommandTable& t);
