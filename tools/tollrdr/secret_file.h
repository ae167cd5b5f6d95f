// Reading a file that holds keys (M1 sector keys for --key-file and the
// dump commands' --keys), by the rule the library applies to its own key
// file: the name is opened without following a final symbolic link and
// without blocking, the open file must be a regular file that neither group
// nor others may read or write, owned by the user running the tool or by
// root; then that same descriptor is read. Anything else is refused with
// the reason, never with the file's content.
//
// Threads: any thread.
#pragma once

#include <string>

namespace tollrdr::tool {

// Text that is wiped when it goes.
class SecretText {
public:
    SecretText() = default;
    // Takes the text over; the caller's string is wiped.
    explicit SecretText(std::string&& text);
    ~SecretText();
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Overwrites the bytes of a string so that the compiler cannot drop it.
void wipe(std::string& s);

// The file's text; throws ToolError naming the file and the reason.
SecretText readSecretFile(const std::string& path);

}  // namespace tollrdr::tool
