// The commands tollrdr.exe has not: they are listed, and each says why it is
// not available on Windows (exit status 1) instead of being unknown.
#include "commands.h"
#include "session.h"

namespace tollrdr::tool {
namespace {

Command unavailable(const std::string& name, const std::string& why) {
    const std::string text = name + " is not available on Windows: " + why;
    Command c;
    c.name = name;
    c.synopsis = name + "  (not available on Windows)";
    c.help = text + "\n";
    c.needsLibrary = false;
    c.run = [text](Context&) -> int { throw ToolError(text); };
    return c;
}

}  // namespace

Command demoCommand() {
    return unavailable("demo",
                       "it runs the reader simulator inside the tool on a pseudo-terminal; run the "
                       "demo on Linux, or try the commands against a reader");
}

Command portsCommand() {
    return unavailable("ports",
                       "it reads the serial devices and their users from /dev and /proc; the "
                       "Device Manager lists the COM ports, and tollrdr doctor --port COMn checks "
                       "one");
}

Command m1DumpCommand() {
    return unavailable("m1-dump",
                       "it writes its image with the Linux file calls; m1-read reads "
                       "one block");
}

Command m1RestoreCommand() {
    return unavailable("m1-restore",
                       "it is the counterpart of m1-dump; m1-write writes one "
                       "block");
}

}  // namespace tollrdr::tool
