// The simulated readers the benchmarks talk to, and what sits in them.
//
// FixedCard and FixedSam answer every APDU at once with fixed bytes (a
// handler may answer large commands), so that the benchmarks time the path
// between host and reader and not a card model. The pass-card and M1
// figures use the simulator's own card models instead, since there the
// transaction's exact traffic is the point.
//
// SimHost serves readers from a child process, for the figures that must
// not count the simulators' CPU time and memory as the library's.
//
// Threads: the card objects may be called from the simulators' threads; a
// SimHost belongs to the thread that made it.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tollrdr_sim/card.h"
#include "tollrdr_sim/cpc_card.h"
#include "tollrdr_sim/psam.h"
#include "tollrdr_sim/simulator.h"

namespace tollrdr::bench {

using sim::Bytes;

// The short APDU of the round-trip figures (GET CHALLENGE of 8 bytes) and
// the answer both the simulated card and the PC/SC peer's card give to it.
inline constexpr char kShortApduHex[] = "0084000008";
inline const Bytes kShortApdu{0x00, 0x84, 0x00, 0x00, 0x08};
inline const Bytes kShortAnswerData{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
inline constexpr char kShortReplyHex[] = "11223344556677889000";

class FixedCard : public sim::Card {
public:
    using LargeHandler = std::function<std::optional<sim::ApduResponse>(const Bytes&)>;
    void setLargeHandler(LargeHandler handler) { large_ = std::move(handler); }

    sim::OpenAnswer openAnswer(uint8_t requestCode) override;
    sim::ApduResponse apdu(const Bytes& command) override;

private:
    LargeHandler large_;
};

class FixedSam : public sim::Sam {
public:
    Bytes atr() override { return {0x3B, 0x80, 0x80, 0x01, 0x01}; }
    sim::ApduResponse apdu(const Bytes& command) override;
};

// A started simulator with a FixedCard in its field and a FixedSam in its
// first socket (socket 1 of the interface, 0 on the wire).
std::unique_ptr<sim::Simulator> makeExchangeSim(bool captureBytes = false,
                                                std::shared_ptr<FixedCard> card = nullptr);

// The pass-card world: a CpcCard in the field, a Psam in the socket that
// the CPC variant uses by default, both personalised with the keys below.
struct CpcWorld {
    static constexpr std::array<uint8_t, 16> kStartUpKey{0x10, 0x21, 0x32, 0x43, 0x54, 0x65,
                                                         0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB,
                                                         0xDC, 0xED, 0xFE, 0x0F};
    static constexpr std::array<uint8_t, 16> kRootKey{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A,
                                                      0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4,
                                                      0xC3, 0xD2, 0xE1, 0xF0};
    // Fixed, so that a replayed transaction authenticates as the original.
    static constexpr std::array<uint8_t, 8> kChallenge{0xC0, 0xC1, 0xC2, 0xC3,
                                                       0xC4, 0xC5, 0xC6, 0xC7};
    static std::shared_ptr<sim::CpcCard> install(sim::Simulator& sim);
};

// An M1 4K card with transport keys in the field.
void installM1Card(sim::Simulator& sim);

// Simulators served by a child process. The child starts them, reports their
// device names and serves until the SimHost is destroyed.
class SimHost {
public:
    // Forks; call before the process starts threads. Throws on failure.
    explicit SimHost(int count);
    ~SimHost();
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    const std::vector<std::string>& deviceNames() const { return names_; }

private:
    pid_t child_ = -1;
    int control_ = -1;  // closing it tells the child to stop
    std::vector<std::string> names_;
};

}  // namespace tollrdr::bench
