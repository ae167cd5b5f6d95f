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

bool Library::bindExports() {
#define TOLLRDR_TOOL_RESOLVE(name) \
    api_.name = reinterpret_cast<decltype(&::name)>(symbol(handle_, #name));
    TOLLRDR_TOOL_EXPORTS(TOLLRDR_TOOL_RESOLVE)
#undef TOLLRDR_TOOL_RESOLVE
    if (api_.JT_OpenReader == nullptr || api_.JT_GetVersion == nullptr) {
        error_ = path_ + " is not a reader library (no JT_OpenReader)";
        return false;
    }
    return true;
}

}  // namespace tollrdr::tool
