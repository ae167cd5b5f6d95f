// "tollrdr-sim ctl SOCKET COMMAND...": sends one command line to a running
// simulator's control socket and prints the answer line, so that shell
// scripts and tests need nothing else to drive a simulator:
//
//   tollrdr-sim ctl /tmp/lane/ctl insert staff     -> ok card staff in the field
//
// Exit status: 0 when the answer starts "ok", 1 when it starts "error" or
// no answer came (no simulator there, or none within 10 s; the reason on
// standard error), 2 for a usage error.
//
// Threads: runs on the program's main thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tollrdr::sim::app {

// `args` are the words after "ctl".
int runControlClient(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace tollrdr::sim::app
