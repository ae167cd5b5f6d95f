// Where POSIX builds look for their configuration files: "tolvcomm.ini",
// "cardtune.ini" and "cpckeys.ini".
//
// When the environment variable TOLLRDR_CONFIG_DIR is set and not empty, its
// directory is the only place looked at, for all three files: a file missing
// there is missing (its defaults apply), never taken from elsewhere, so that
// a lane that names its directory gets exactly the files in it. Otherwise
// the working directory and then "/etc/tolv/" are searched, the first
// readable copy of each file winning.
//
// The choice is made once, by the load hook (captureConfigDirectory), before
// anything is read: a later change of the environment does not move the
// files, and a relative value is taken relative to the working directory at
// load. Windows builds read the library's own directory instead and do not
// use this unit.
#pragma once

#include <string>
#include <vector>

namespace os {

// The name of the environment variable.
inline constexpr const char* kConfigDirVariable = "TOLLRDR_CONFIG_DIR";

// Reads TOLLRDR_CONFIG_DIR (ignored in a set-user-ID or set-group-ID
// process, where the environment is not the user's to trust) and fixes the
// directories searched from then on. Returns true when the variable named a
// directory. Called while the library loads, before any other thread of it
// runs.
bool captureConfigDirectory();

// The directories searched, in order, each ending in '/'. Before
// captureConfigDirectory, or when the variable is unset or empty: "./" (the
// working directory at the time of the search) and "/etc/tolv/".
const std::vector<std::string>& configDirectories();

// The path of the first readable copy of the file `name` in those
// directories, or "" when there is none.
std::string findConfigFile(const std::string& name);

}  // namespace os
