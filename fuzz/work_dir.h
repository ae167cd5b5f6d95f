// A fresh temporary directory made the working directory of a fuzzer, for
// the files the library looks for there; and writing one of them.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tollrdr::fuzz {

inline void enterFreshDirectory() {
    char dir[] = "/tmp/tollrdr-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) std::abort();
}

// Writes the bytes as the whole file, with the given permissions.
inline void writeFile(const char* name, const uint8_t* data, size_t size, mode_t mode = 0600) {
    std::FILE* f = std::fopen(name, "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    if (::chmod(name, mode) != 0) std::abort();
}

inline void writeFile(const char* name, const std::string& text, mode_t mode = 0600) {
    writeFile(name, reinterpret_cast<const uint8_t*>(text.data()), text.size(), mode);
}

}  // namespace tollrdr::fuzz
