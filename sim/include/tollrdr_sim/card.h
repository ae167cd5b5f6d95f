// What the simulated reader talks to: the card in its field and the SAMs in
// its sockets.
//
// The reader model owns no card logic of its own. It asks the Card in the
// field how it answers an open-card request, hands it ISO 7816 APDUs, and
// lets it answer reader requests that only make sense for its kind of card
// (block reads and writes of an M1 card, the reader's file requests on a pass
// card). A Sam answers a reset with its ATR and exchanges APDUs.
//
// Threads: the simulator calls these members on its own thread, without
// holding any lock of the reader model. A card whose state a test changes
// while the simulator runs guards that state itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tollrdr::sim {

using Bytes = std::vector<uint8_t>;

// One APDU answer: the response data and the status word.
struct ApduResponse {
    Bytes data;
    uint8_t sw1 = 0x90;
    uint8_t sw2 = 0x00;

    uint16_t sw() const { return static_cast<uint16_t>(sw1 << 8 | sw2); }
    static ApduResponse status(uint16_t sw, Bytes data = {}) {
        return ApduResponse{std::move(data), static_cast<uint8_t>(sw >> 8),
                            static_cast<uint8_t>(sw & 0xFF)};
    }
};

// Return codes of an open-card answer besides 0 that still open the card: a
// processor card (the host then types it by file selection) and an M1 card
// of another kind.
inline constexpr uint8_t kOpenedProcessorCard = 197;
inline constexpr uint8_t kOpenedOtherM1Card = 199;

// Whether an open-card answer with this return code opened a card.
inline bool opensCard(uint8_t returnCode) {
    return returnCode == 0 || returnCode == kOpenedProcessorCard ||
           returnCode == kOpenedOtherM1Card;
}

// How a card answers one open-card request.
struct OpenAnswer {
    uint8_t returnCode = 0;
    // The four serial bytes as they go on the wire (for the extended open
    // they are the serial number most significant byte first).
    std::array<uint8_t, 4> serial{};
    uint16_t cardClass = 0;  // extended open only
};

class Card {
public:
    virtual ~Card() = default;

    // The answer to open-card request `requestCode` (0x90, 0x11 or 0x28).
    virtual OpenAnswer openAnswer(uint8_t requestCode) = 0;

    // One command APDU.
    virtual ApduResponse apdu(const Bytes& command) = 0;

    // Card-specific reader requests. Sees every request record first while
    // the card is in the field; returns the whole response record, or
    // nullopt to leave the request to the reader model.
    virtual std::optional<Bytes> handleRequest(const Bytes& request) {
        (void)request;
        return std::nullopt;
    }

    // The card was closed, the RF field was reset, or the card left the
    // field: a real card loses its session state (selected file,
    // authentication) then.
    virtual void deselect() {}
};

class Sam {
public:
    virtual ~Sam() = default;

    // The answer to reset; the reader sends at most 20 bytes of it.
    virtual Bytes atr() = 0;
    // Called on every reset before atr(): the SAM drops its session state.
    virtual void reset() {}
    virtual ApduResponse apdu(const Bytes& command) = 0;
};

}  // namespace tollrdr::sim
