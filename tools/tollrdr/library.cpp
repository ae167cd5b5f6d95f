// The variants of the reader library (see library.h; loading a file is the
// platform's: library_posix.cpp, library_win32.cpp).
#include "library.h"

namespace tollrdr::tool {

const char* variantName(Variant variant) { return variant == Variant::Cpc ? "cpc" : "m1"; }

std::optional<Variant> parseVariant(const std::string& text) {
    if (text == "m1") return Variant::M1;
    if (text == "cpc") return Variant::Cpc;
    return std::nullopt;
}

}  // namespace tollrdr::tool
