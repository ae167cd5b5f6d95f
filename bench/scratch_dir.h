// Scratch directories of one benchmark run.
//
// The driver makes one base directory per run and removes it when the run
// ends, whatever its groups left behind (a group stopped by a signal cannot
// clean up itself); every group makes its directories inside it.
//
// Threads: any; the base is fixed before the groups start.
#pragma once

#include <string>

namespace tollrdr::bench {

// A fresh directory "<base>/<prefix>XXXXXX"; the base is the run's
// directory when the driver set one, else /tmp. Throws std::runtime_error.
std::string makeScratchDir(const std::string& prefix);

// Makes the run's base directory and hands it to the groups (through the
// environment, so that forked groups inherit it).
std::string makeRunDir();
void removeDir(const std::string& dir);

}  // namespace tollrdr::bench
