// The wipe of key material (see Secret.h).
#include "Secret.h"

#include <cstring>

namespace {

// Called through a volatile pointer: the compiler cannot know which function
// runs, so it cannot drop the call as a dead store.
void* (*volatile gMemset)(void*, int, size_t) = std::memset;

}  // namespace

void SecureWipe(void* p, size_t n) {
    if (p == nullptr || n == 0) return;
    gMemset(p, 0, n);
    // And the memory counts as used afterwards, so the stores stay.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}
