// kvencode's main routine: banner, switches, default output name, one conversion on a worker thread,
// progress line every 500 ms and the result text.
#pragma once

#include <string>

// Exit status: 0 after a successful conversion and after help mode; 1 after a failed conversion;
// -1 without arguments, without an input name, or when an exception reached the routine.
// SIGINT, SIGTERM, SIGHUP and SIGPIPE during the conversion stop it (the engine removes the unfinished
// output) and then end the process by that signal.
int KvEncodeMain(int argc, const char* const* argv);

// The input name without its last four characters (whatever they are), followed by "_KV.mp3"; a name
// of fewer than four characters gives just "_KV.mp3".
std::string KvEncodeDefaultOutputName(const std::string& inputName);
