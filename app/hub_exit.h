// The one exit of a serving hub, reached from the end of input, from a termination signal and
// from the group's exit message on the tray thread.
//
// Thread contract: ExitHub may be called from any thread, never by one that holds the output
// lock. It owns one flag, an atomic that tells the first call from a later one: the first call
// ends the process; a call that comes while one is under way waits for it. The output lock it
// takes for good is the output writer's (app/output_writer.h).
#pragma once
#include <string>

// Removes the icon, traces the reason, ends the trace, takes the output lock for good and ends
// the process with exit code 0. Must not be called while holding the output lock.
[[noreturn]] void ExitHub(const std::string& reason);
