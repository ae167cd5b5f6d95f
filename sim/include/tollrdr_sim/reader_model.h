// The simulated reader and its world.
//
// It holds what a reader knows: whether it is open, its software version,
// the LEDs and the buzzer, RF field resets, the selected read/write unit and
// the scan mask, the last card-tuning record, the card mode, the SAMs in its
// sockets and the card in its field. answer() turns one request record into
// the response record a reader gives, from that state.
//
// Answers are exactly the documented response records. Failures carry the
// request code and a return code only, except the APDU exchanges, whose
// status and length fields the host reads whatever the return code; those
// keep their full layout with a zero status word and no data.
//
// Return codes of the model's own (rc:: in record_codes.h; the others come
// from the card):
//   0x01 kFailure      a request the model does not know; a refused card mode;
//                      a card request the card in the field does not handle;
//                      a tuning record whose check value is wrong
//   0x02 kBadLength    a request whose length differs from its layout or its
//                      own length field
//   0x03 kNoCard       a card request with no card in the field
//   0xC0 kNoSam        a SAM request for an empty socket
//   0xFF kNotOpen      an open-card request while the reader is not open (the
//                      host then runs its opening sequence again)
// Request 0x2C gets no response at all: the host awaits none for it.
//
// The card in the field sees every request first (Card::handleRequest).
// APDUs reach the card whether or not it was opened, as the host never
// checks that either.
//
// Threads: every member may be called from any thread. The model's state is
// guarded by its mutex; cards and SAMs are called outside it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tollrdr_sim/card.h"
#include "tollrdr_sim/record_codes.h"

namespace tollrdr::sim {

enum class Led { Red = 0, Green = 1, Blue = 2 };
enum class LedState { Off, On, Flashing };

struct CardMode {
    uint8_t mode = 0;
    uint8_t sec1stSam = 0;
};

// The check value of a card-tuning record: CRC-16 with the reflected CCITT
// polynomial 0x8408, initial value 0, no final exclusive-or.
uint16_t tuningCrc(const uint8_t* data, size_t len);
// True when a whole card-tuning request record (code, length, sub-code,
// entries, two check bytes low first) carries the right check value.
bool tuningCheckValid(const Bytes& record);

class ReaderModel {
public:
    static constexpr const char* kDefaultVersion = "SIMR-1.0.0";
    static constexpr size_t kVersionBytes = 16;
    static constexpr size_t kAtrBytes = 20;

    ReaderModel();

    // The response record for one request record; nullopt: none is sent.
    std::optional<Bytes> answer(const Bytes& request);

    // Session.
    bool isOpen() const;
    // Closing it makes the reader "forget" it was opened: the next open-card
    // request is answered with kNotOpen.
    void setOpen(bool open);
    std::string softwareVersion() const;
    void setSoftwareVersion(std::string version);  // up to 16 bytes are sent
    void setHardwareId(std::array<uint8_t, 6> id);

    // Devices.
    LedState led(Led which) const;
    int beepCount() const;
    uint8_t lastBlinkDuration() const;
    int rfResetCount() const;
    uint8_t currentUnit() const;
    uint8_t scanMask() const;
    std::optional<Bytes> tuningRecord() const;  // the last one received, whole
    std::optional<CardMode> cardMode() const;   // the last one received
    void setAcceptCardMode(bool accept);        // default: accepted

    // SAM sockets, numbered as on the wire (the first socket is 0).
    void insertSam(int socket, std::shared_ptr<Sam> sam);
    void removeSam(int socket);
    std::shared_ptr<Sam> sam(int socket) const;

    // The card in the field. A card keeps its own state while it is out of
    // the field, so the same object can come back.
    void insertCard(std::shared_ptr<Card> card);
    std::shared_ptr<Card> removeCard();
    std::shared_ptr<Card> card() const;
    // Between a successful open-card answer and a card close or RF reset.
    bool cardOpen() const;

private:
    Bytes openReader(const Bytes& req);
    Bytes readerInfo();
    Bytes closeReader();
    Bytes writeControl(const Bytes& req);
    Bytes writeBlinkControl(const Bytes& req);
    Bytes resetRf();
    Bytes selectUnit(const Bytes& req);
    Bytes setCardMode(const Bytes& req);
    Bytes cardTune(const Bytes& req);
    Bytes openCard(const Bytes& req);
    Bytes closeCard();
    Bytes samReset(const Bytes& req);
    Bytes cardRequest(const Bytes& req);
    void deselectCard();

    mutable std::mutex mutex_;
    bool open_ = false;
    std::string version_ = kDefaultVersion;
    std::array<uint8_t, 6> hardwareId_{0x53, 0x49, 0x4D, 0x00, 0x00, 0x01};
    std::array<LedState, 3> leds_{LedState::Off, LedState::Off, LedState::Off};
    int beeps_ = 0;
    uint8_t blinkDuration_ = 0;
    int rfResets_ = 0;
    uint8_t unit_ = 0;
    uint8_t scanMask_ = 0;
    std::optional<Bytes> tuning_;
    std::optional<CardMode> cardMode_;
    bool acceptCardMode_ = true;
    std::map<int, std::shared_ptr<Sam>> sams_;
    std::shared_ptr<Card> card_;
    bool cardOpen_ = false;
};

}  // namespace tollrdr::sim
