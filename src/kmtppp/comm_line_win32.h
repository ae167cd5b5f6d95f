// Windows: the raw line every COM port of the library runs on, one DCB: the
// settings text as BuildCommDCBA reads it ("38400,N,8,1"), binary, no flow
// control of any kind, DTR and RTS off, no error replacement and no event
// character. The library's serial port and the tool's line probe set
// their ports with it. Any thread; false when the system refused (its
// GetLastError() says why).
#pragma once

#include <windows.h>

#include <string>

bool ApplyRawLine(HANDLE h, const std::string& text);
