// What the tollrdr tool asks of the operating system beside the library:
// the few calls that differ between Linux and Windows, one file each
// (tool_os_posix.cpp, tool_os_win32.cpp), and the platform's facts.
//
// Threads: used by the tool's main thread only.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace tollrdr::tool {

struct GlobalOptions;

// Linux: the library reads "tolvcomm.ini" from the working directory at
// load (else from "/etc/tolv/"), so the tool chooses the directory. Windows:
// the DLL reads "TOLVCOMM.INI" from its own directory only.
#ifdef _WIN32
inline constexpr bool kConfigFromWorkingDirectory = false;
inline constexpr const char* kPlatformName = "Windows";
inline constexpr const char* kDeviceDirectory = "";  // a COM port by its name
inline constexpr const char* kDirSeparator = "\\";
#else
inline constexpr bool kConfigFromWorkingDirectory = true;
inline constexpr const char* kPlatformName = "Linux";
inline constexpr const char* kDeviceDirectory = "/dev/";
inline constexpr const char* kDirSeparator = "/";
#endif

// The platform's lines of the tool's help: the --port, --config-dir and -v
// options, and where the trace the reasons come from is (in parentheses).
extern const char* const kPlatformOptionsHelp;
extern const char* const kTraceHelp;

// Standard output shows each line as it is written (a pipe included), and
// a reader of it that goes away makes writes fail instead of ending the
// program.
void prepareStandardStreams();

// The directory of the running program.
std::string programDirectory();

void unsetEnvironment(const char* name);

// Windows: the directory of the DLL the options load (a --config-dir is a
// usage error there); Linux: none, the configuration directory is the
// tool's choice.
std::optional<std::string> libraryOwnDirectory(const GlobalOptions& global);

// Whether a file name is absolute on this platform.
bool isAbsolutePath(const std::string& name);

// A fresh directory only this user may enter, under the system's temporary
// directory, with a short name; throws ToolError. Linux: it names this
// process (a file "pid"), and first removes the directories of this user's
// tools that were killed (whose pid names no process): those files and
// `ownFiles`, then the empty directory, nothing else.
std::string makePrivateTempDirectory(std::initializer_list<const char*> ownFiles);
// Writes a new file only this user may read (never an existing one or
// through a link); throws ToolError.
void writePrivateFile(const std::string& path, const std::string& text);

// Makes the system's network functions usable (Windows: Winsock started
// once for the process); false when they cannot be.
bool startNetwork();

// The system's words for an error code (errno on Linux, GetLastError() on
// Windows).
std::string systemMessage(unsigned long code);

}  // namespace tollrdr::tool
