// A simulated pass card (CPC).
//
// The card's file tree: the master file 0x3F00 with the identity file (short
// file 1, at least 30 bytes) and short file 2 (2 bytes), and the application
// directory 0xDF01 with the elementary files 0xEF01 to 0xEF04 (short files 1
// to 4 there; the trace file 0xEF02 and the fee file 0xEF04 hold 512 bytes,
// the sizes are settable). It answers
//   - the open-card requests: 0x11 with return code 0, 0x28 with return code
//     0 and its card class, 0x90 with 197 (a processor card);
//   - SELECT by identifier (0x3F00 and 0xDF01 from anywhere, the elementary
//     files within 0xDF01), READ BINARY and UPDATE BINARY by short file
//     identifier (P1 = 0x80 | sfi, P2 the offset) or on the current file
//     (P1 P2 the offset), GET CHALLENGE, and EXTERNAL AUTHENTICATE with key
//     0x01, checked against its card key: the key derived from the root key it
//     was personalised with and its own identity, as a lane derives it;
//   - the reader's file requests 0x13 (read) and 0x14 (write) on 16-byte
//     blocks of the elementary files of 0xDF01, Position being the block
//     number (return code 1 for a file it lacks, 2 for blocks beyond the end).
// Its data persists for the life of the object, in and out of the field.
//
// Threads: every member may be called from any thread; the state is guarded
// by the card's own mutex (the APDU hooks have their own).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tollrdr_sim/apdu_hooks.h"
#include "tollrdr_sim/card.h"
#include "tollrdr_sim/challenge.h"

namespace tollrdr::sim {

// The keys of the simulator's "cpc" card kind (the card's root key and the
// PSAM's start-up key). Test keys only: they stand in a public test vector.
inline constexpr std::array<uint8_t, 16> kSimCpcRootKey = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
inline constexpr std::array<uint8_t, 16> kSimCpcStartUpKey = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

class CpcCard : public Card, public ApduHooks {
public:
    using Key = std::array<uint8_t, 16>;

    static constexpr uint16_t kMasterFile = 0x3F00;
    static constexpr uint16_t kAppDirectory = 0xDF01;
    static constexpr uint16_t kExFile = 0xEF01;
    static constexpr uint16_t kTraceFile = 0xEF02;
    static constexpr uint16_t kEf03 = 0xEF03;
    static constexpr uint16_t kFeeFile = 0xEF04;
    // The two short files of the master file, named here by their short
    // identifiers.
    static constexpr uint16_t kIdentityFile = 0x0001;
    static constexpr uint16_t kShortFile2 = 0x0002;

    // The files by the names tests and scenarios use for them: EF01 to EF04,
    // SF1 (the identity file) and SF2 (short file 2); any case.
    static std::optional<uint16_t> fileByName(const std::string& name);
    static std::optional<std::string> nameOfFile(uint16_t fileId);  // upper case
    static std::string fileNames();  // "EF01, EF02, EF03, EF04, SF1, SF2"

    static constexpr uint8_t kExternalAuthKeyId = 0x01;
    static constexpr uint8_t kFileRequestUnknownFile = 0x01;
    static constexpr uint8_t kFileRequestOutOfRange = 0x02;

    static constexpr std::array<uint8_t, 4> kDefaultSerial{0xC1, 0xC2, 0xC3, 0xC4};

    // A card whose identity file holds `identity` (padded to 30 bytes with
    // zeros), personalised with `rootKey`.
    CpcCard(Bytes identity, const Key& rootKey, std::array<uint8_t, 4> serial = kDefaultSerial);

    // Personalisation.
    void personalise(const Key& rootKey);
    Key cardKey() const;
    void setCardClass(uint16_t cardClass);
    void setOpenAnswer(uint8_t requestCode, OpenAnswer answer);

    // File contents (one of the k... identifiers above). Setting a file
    // replaces its contents and its size.
    Bytes file(uint16_t fileId) const;
    void setFile(uint16_t fileId, Bytes contents);
    // Resizes a file to `size` zero bytes.
    void setFileSize(uint16_t fileId, size_t size);

    // The next challenge GET CHALLENGE returns (random otherwise), and the
    // one it returned last.
    void setNextChallenge(std::array<uint8_t, 8> challenge);
    std::optional<std::array<uint8_t, 8>> lastChallenge() const;
    // Whether the last EXTERNAL AUTHENTICATE passed (cleared on deselect).
    bool authenticated() const;
    // The directory currently selected (0x3F00 after every activation).
    uint16_t currentDirectory() const;

    OpenAnswer openAnswer(uint8_t requestCode) override;
    ApduResponse apdu(const Bytes& command) override;
    std::optional<Bytes> handleRequest(const Bytes& request) override;
    void deselect() override;

private:
    struct Ef {
        uint16_t directory;
        uint8_t sfi;
        Bytes data;
    };

    // Back in the master file with nothing selected and no authentication,
    // as after an activation. Called with mutex_ held.
    void endSession();
    ApduResponse answerLocked(const Bytes& command);
    ApduResponse select(const Bytes& command);
    ApduResponse readBinary(const Bytes& command);
    ApduResponse updateBinary(const Bytes& command);
    // The file a READ/UPDATE BINARY addresses and the offset in it; sets
    // the status word when there is none.
    Ef* addressedFile(const Bytes& command, size_t& offset, uint16_t& sw);
    Bytes fileRequest(const Bytes& request);

    mutable std::mutex mutex_;
    std::array<uint8_t, 4> serial_;
    uint16_t cardClass_ = 1;
    std::map<uint8_t, OpenAnswer> openAnswers_;
    Key rootKey_;
    std::map<uint16_t, Ef> files_;
    uint16_t directory_ = kMasterFile;
    std::optional<uint16_t> currentEf_;
    Challenge challenge_;
    bool authenticated_ = false;
};

}  // namespace tollrdr::sim
