// The programmable processor card (see processor_card.h).
#include "tollrdr_sim/processor_card.h"

#include "iso7816.h"
#include "tollrdr_sim/reader_model.h"

namespace tollrdr::sim {

using namespace iso;

// Simulates a card that executes APDUs, answering from tables its owner can change at run time.
// apdu tries intercept, then an exact match in responses_, then the built-in SELECT over files_,
// and refuses the rest. openAnswer likewise prefers an answer stored for the request code to its
// default. mutex_ guards the tables, the serial and the selection, and select relies on apdu
// holding it.
ProcessorCard::ProcessorCard(std::array<uint8_t, 4> serial, std::set<uint16_t> files)
    : serial_(serial), files_(std::move(files)) {}

void ProcessorCard::setSerial(std::array<uint8_t, 4> serial) {
    std::lock_guard lock(mutex_);
    serial_ = serial;
}

std::array<uint8_t, 4> ProcessorCard::serial() const {
    std::lock_guard lock(mutex_);
    return serial_;
}

void ProcessorCard::addFile(uint16_t fileId) {
    std::lock_guard lock(mutex_);
    files_.insert(fileId);
}

// Affects later SELECTs only; a file already selected stays selected.
void ProcessorCard::removeFile(uint16_t fileId) {
    std::lock_guard lock(mutex_);
    files_.erase(fileId);
}

bool ProcessorCard::hasFile(uint16_t fileId) const {
    std::lock_guard lock(mutex_);
    return files_.count(fileId) != 0;
}

std::optional<uint16_t> ProcessorCard::selectedFile() const {
    std::lock_guard lock(mutex_);
    return selected_;
}

void ProcessorCard::setOpenAnswer(uint8_t requestCode, OpenAnswer answer) {
    std::lock_guard lock(mutex_);
    openAnswers_[requestCode] = answer;
}

// The key is the whole command, so a differing Le byte makes another entry. Setting the same
// command again replaces its response.
void ProcessorCard::setResponse(const Bytes& command, ApduResponse response) {
    std::lock_guard lock(mutex_);
    responses_[command] = std::move(response);
}

void ProcessorCard::clearResponses() {
    std::lock_guard lock(mutex_);
    responses_.clear();
}

OpenAnswer ProcessorCard::openAnswer(uint8_t requestCode) {
    std::lock_guard lock(mutex_);
    // A stored answer is returned whole, with its own serial and not serial_.
    if (auto it = openAnswers_.find(requestCode); it != openAnswers_.end()) return it->second;
    OpenAnswer answer;
    answer.serial = serial_;
    // The extended open reports a card class; 0 leaves the typing to file
    // selection, as the 197 answer does for the other two requests.
    answer.returnCode = requestCode == request::kOpenCardExtended ? rc::kOk : kOpenedProcessorCard;
    return answer;
}

ApduResponse ProcessorCard::apdu(const Bytes& command) {
    if (auto answer = intercept(command)) return *answer;
    std::lock_guard lock(mutex_);
    if (auto it = responses_.find(command); it != responses_.end()) return it->second;
    // Stored responses were tried first, so one of them can override a SELECT. The size test
    // protects the read of command[1].
    if (command.size() >= 2 && command[1] == kInsSelect) return select(command);
    return ApduResponse::status(kSwInsNotSupported);
}

// SELECT by file identifier: 00 A4 00 00 02 hi lo, optionally with Le.
ApduResponse ProcessorCard::select(const Bytes& command) {
    // Four bytes are needed to judge P1 and P2 and seven to read the identifier, hence two length
    // checks around the P1/P2 check.
    if (command.size() < 4) return ApduResponse::status(kSwWrongLength);
    if (command[2] != 0x00 || command[3] != 0x00) return ApduResponse::status(kSwWrongP1P2);
    if (command.size() < 7 || command[4] != 2) return ApduResponse::status(kSwWrongLength);
    const uint16_t fileId = wordAt(command, 5);
    if (files_.count(fileId) == 0) return ApduResponse::status(kSwFileNotFound);
    selected_ = fileId;
    return ApduResponse::status(kSwOk);
}

// Clears only the selection; the files and the stored responses remain.
void ProcessorCard::deselect() {
    std::lock_guard lock(mutex_);
    selected_.reset();
}

}  // namespace tollrdr::sim
