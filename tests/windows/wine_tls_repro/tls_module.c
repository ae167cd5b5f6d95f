/* A DLL with nothing of its own: mingw's DLL start-up code gives it a TLS
 * directory, so loading it makes the loader set up a TLS slot in every
 * thread it knows of. */
#include <windows.h>

__declspec(dllexport) int tls_module_answer(void) { return 42; }
