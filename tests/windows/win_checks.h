// Small observations the Windows tests make: the version resource of a DLL,
// the messages of a trace file, file times and the process's threads.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace wintest {

struct FileVersion {
    std::string fileVersion;     // "FileVersion" string of the first translation
    std::string description;     // "FileDescription"
    std::string productVersion;  // "ProductVersion": the release and the build
    std::string fixed;           // the fixed file version as "a.b.c.d"
};

// Empty fields when the file has no version resource.
FileVersion readFileVersion(const std::string& path);

// The messages of a trace file: each line without its time stamp
// ("dd/mm/yy hh:mm:ss.mmm "); lines not in that form are kept whole.
std::vector<std::string> traceMessages(const std::string& text);

bool contains(const std::vector<std::string>& lines, const std::string& line);
// The number of lines that start with `prefix`.
size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix);

// Moves a file's last-write time 10 s on, so a re-read is due whatever the
// file system's time resolution.
void touchLater(const std::string& path);

// Polls (every 10 ms) until done() holds; false when timeoutMs passed
// first. For what a test cannot wait on: a file, another process's state.
template <class Done>
bool pollUntil(Done done, unsigned timeoutMs) {
    const unsigned long start = GetTickCount();
    for (;;) {
        if (done()) return true;
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(10);
    }
}

// The threads of this process now (-1 when the system does not say).
int threadCount();
// Polls until the process has at most `count` threads; false at the deadline.
bool threadsDropTo(int count, unsigned timeoutMs);

// The integer a section/key of an INI file holds (profile functions), or def.
int iniInt(const std::string& path, const char* section, const char* key, int def);
void writeIniInt(const std::string& path, const char* section, const char* key, int value);

}  // namespace wintest
