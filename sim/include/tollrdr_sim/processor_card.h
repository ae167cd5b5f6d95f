// A programmable processor (CPU) card.
//
// It answers the open-card requests as a processor card does (197 with its
// serial to the M1 and plain requests, so that the host types it by file
// selection; 0 with card class 0 to the extended request), selects the files
// it has by identifier (SELECT 00 A4 00 00 02 hi lo: 90 00, or 6A 82 for a
// file it lacks), and answers any other APDU from what the test programmed:
// a handler function first, then a table from command bytes to response.
// Anything left answers 6D 00 (instruction not supported).
//
// Threads: every member may be called from any thread; the state is guarded
// by the card's own mutex (the APDU hooks have their own).
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "tollrdr_sim/apdu_hooks.h"
#include "tollrdr_sim/card.h"

namespace tollrdr::sim {

class ProcessorCard : public Card, public ApduHooks {
public:
    static constexpr uint8_t kProcessorCardCode = kOpenedProcessorCard;
    static constexpr std::array<uint8_t, 4> kDefaultSerial{0x11, 0x22, 0x33, 0x44};

    explicit ProcessorCard(std::array<uint8_t, 4> serial = kDefaultSerial,
                           std::set<uint16_t> files = {0x3F00});

    void setSerial(std::array<uint8_t, 4> serial);
    std::array<uint8_t, 4> serial() const;

    void addFile(uint16_t fileId);
    void removeFile(uint16_t fileId);
    bool hasFile(uint16_t fileId) const;
    // The file selected last; nullopt before the first successful SELECT and
    // after deselect().
    std::optional<uint16_t> selectedFile() const;

    // Replaces the answer to one open-card request code.
    void setOpenAnswer(uint8_t requestCode, OpenAnswer answer);

    // Fixed answers to exact command bytes (a handler set with
    // setApduHandler answers before them).
    void setResponse(const Bytes& command, ApduResponse response);
    void clearResponses();

    OpenAnswer openAnswer(uint8_t requestCode) override;
    ApduResponse apdu(const Bytes& command) override;
    void deselect() override;

private:
    ApduResponse select(const Bytes& command);

    mutable std::mutex mutex_;
    std::array<uint8_t, 4> serial_;
    std::set<uint16_t> files_;
    std::optional<uint16_t> selected_;
    std::map<uint8_t, OpenAnswer> openAnswers_;
    std::map<Bytes, ApduResponse> responses_;
};

}  // namespace tollrdr::sim
