/*
 * Scope guards that note at construction whether the thread has the global control, and on
 * destruction undo only their own change.
 */
#include "schedd/records/WithoutControl.h"

#include "thread/Thread.h"

WithoutControl::WithoutControl() : _had(Thread::haveControl() != 0) {
    if (_had) Thread::loseControl();
}
WithoutControl::~WithoutControl() {
    if (_had) Thread::gainControl();
}

WithControl::WithControl() : _had(Thread::haveControl() != 0) {
    if (!_had) Thread::gainControl();
}
WithControl::~WithControl() {
    if (!_had) Thread::loseControl();
}
