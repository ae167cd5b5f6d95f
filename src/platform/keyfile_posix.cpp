// The key file on POSIX builds: found where the configuration files are
// (config_dir.h), checked for private permissions, read with SimpleIni.
//
// Runs on the caller's thread and keeps nothing. The file is opened once and
// checked through that same descriptor, so the file checked is the file read.
// The raw bytes and SimpleIni's parsed copy are wiped before returning.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Plain 8-bit text: the key file is ASCII and needs no conversion library.
// The store below uses a converter of its own, so its members are
// instantiated here from the header's template definitions.
#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#ifndef SI_IMPLEMENTATION
#define SI_IMPLEMENTATION
#endif
#include <SimpleIni.h>

#include <cstring>
#include <vector>

#include "platform/config_dir.h"
#include "platform/keyfile.h"
#include "sm4.h"

namespace os {
namespace {

constexpr off_t kMaxKeyFileBytes = 64 * 1024;

// SimpleIni parses a private copy of the text in place and frees it without
// clearing it. This converter notes where that copy lies so that it can be
// wiped first. The store creates its converter inside LoadData, hence the
// per-thread note.
thread_local char* tParseCopy = nullptr;
thread_local size_t tParseCopyLen = 0;

class TWipeableConvert : public SI_ConvertA<char> {
public:
    explicit TWipeableConvert(bool bStoreIsUtf8) : SI_ConvertA<char>(bStoreIsUtf8) {}
    bool ConvertFromStore(const char* a_pInputData, size_t a_uInputDataLen, char* a_pOutputData,
                          size_t a_uOutputDataSize) {
        tParseCopy = a_pOutputData;
        tParseCopyLen = a_uOutputDataSize;
        return SI_ConvertA<char>::ConvertFromStore(a_pInputData, a_uInputDataLen, a_pOutputData,
                                                   a_uOutputDataSize);
    }
};

using TKeyIni = CSimpleIniTempl<char, SI_NoCase<char>, TWipeableConvert>;

// The file's bytes in memory that is cleared when it goes.
struct TWipedText {
    std::vector<char> bytes;
    ~TWipedText() {
        if (!bytes.empty()) sm4_wipe(bytes.data(), bytes.size());
    }
};

struct TFd {
    int fd;
    ~TFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the whole file; false with a reason when it may not be used.
bool ReadPrivateFile(int fd, TWipedText& text, std::string& reason) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        reason = "group or others may read or write it (permissions must be 0600 or stricter)";
        return false;
    }
    if (st.st_size > kMaxKeyFileBytes) {
        reason = "larger than a key file can be";
        return false;
    }
    text.bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.bytes.size()) {
        ssize_t n = ::read(fd, text.bytes.data() + got, text.bytes.size() - got);
        if (n <= 0) {
            reason = "cannot be read";
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

void CopyValue(const char* from, char* value, size_t valueSize) {
    size_t n = std::strlen(from);
    if (n > valueSize - 1) n = valueSize - 1;
    std::memcpy(value, from, n);
    value[n] = '\0';
}

}  // namespace

KeyFileOutcome readKeyFileValue(const char* fileName, const char* section, const char* key,
                                char* value, size_t valueSize) {
    KeyFileOutcome outcome;
    if (valueSize == 0) return outcome;
    value[0] = '\0';
    for (const std::string& dir : configDirectories()) {
        std::string path = dir + fileName;
        // Like the configuration file: the first copy this process may read.
        if (::access(path.c_str(), R_OK) != 0) continue;
        outcome.path = path;
        TFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        TWipedText text;
        if (file.fd < 0) {
            outcome.status = KeyFileStatus::Refused;
            outcome.reason = "cannot be opened";
        } else if (!ReadPrivateFile(file.fd, text, outcome.reason)) {
            outcome.status = KeyFileStatus::Refused;
        } else {
            TKeyIni ini(false, false, false);
            tParseCopy = nullptr;
            tParseCopyLen = 0;
            if (ini.LoadData(text.bytes.data(), text.bytes.size()) < 0) {
                // A failed load may already have freed its copy: leave it.
                outcome.status = KeyFileStatus::Refused;
                outcome.reason = "cannot be parsed";
            } else {
                outcome.status = KeyFileStatus::Found;
                const char* found = ini.GetValue(section, key, nullptr);
                if (found) CopyValue(found, value, valueSize);
                if (tParseCopy) sm4_wipe(tParseCopy, tParseCopyLen);
            }
            tParseCopy = nullptr;
        }
        return outcome;
    }
    return outcome;
}

}  // namespace os
