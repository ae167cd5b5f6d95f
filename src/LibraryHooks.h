// What loading and unloading the library do, the same on every platform.
// The platform's hooks (linuxDllHelper.cpp: the shared object's constructor
// and destructor; dllmain.cpp: the DLL entry point) call these and add only
// what is their platform's own.
//
// Runs on the loader's thread (under the loader lock on Windows).
#pragma once

// Starts the trace-log service and has the registry read the configuration
// and card-tuning files from `directory` (null: no directory could be found;
// the registry then starts with the default settings on first use).
void LibraryLoad(const char* directory, void* module);

// Closes every reader still open, destroys the registry and stops the
// trace-log service; then frees what lived for the whole load when nothing
// of the library runs any more. When a thread of the library could not be
// stopped in time, nothing it may use is freed, the library stays loaded
// (the thread was abandoned), and the trace says so.
void LibraryUnload();
