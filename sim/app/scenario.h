// Scenario files of the tollrdr-sim program: the reader, its SAMs, the
// cards a session can put in the field, and faults, in one readable text.
//
// The format is INI-like, one setting per line:
//
//   # comment (also ;), blank lines ignored
//   [reader]
//   version = SIMR-2.1.0            the reader's software version text
//   hardware-id = 53494D000001      six bytes
//   field = pass                    the card in the field at start (a card's
//                                   name, or none; default: the first card)
//   baud = 9600                     the one line speed the reader listens at
//                                   (default: any speed)
//   [psam]                          a PSAM (one section per SAM)
//   socket = 2                      socket as lanes count it (1 = first)
//   startup-key = <32 hex>          its start-up key
//   root-key = <32 hex>             the root key it derives card keys from
//   [card NAME]                     a card the session can put in the field
//   type = m1 | cpc | cpu
//   serial = 12345678               four bytes
//     m1:  size = 1k | 4k
//          sector-keys.N = <key A, 12 hex> <key B, 12 hex>
//          block.N = <32 hex>
//          access-bits.N = <8 hex>  bytes 6-9 of sector N's trailer (set
//                                   after the blocks and keys; the card
//                                   enforces them, m1_card.h)
//     cpc: root-key = <32 hex>      the root key it was personalised with
//          identity = <hex>         the identity file (30 bytes or fewer)
//          class = N                the card class of the extended open
//          file.EF01 ... file.EF04 = <hex>   (also file.SF1, the identity
//                                   file, and file.SF2, short file 2)
//     cpu: files = 3F00 DF01        the files it has
//   [faults]                        applied when the session starts
//   return-code = 91 06 2           answer the next 2 requests 0x91 with 0x06
//   drop-answers = 91 1             take the next request 0x91, never answer it
//                                   (TIMES, here 1, may be left out)
//   response-delay-ms = 50
//   silent = yes | no
//   reset-after = 3                 send a reset request after the 3rd request
//   silent-after = 5                fall silent after the 5th request
//   [replay]                        the reader plays back recorded exchanges
//   [exchange]                      one recorded request and its answer
//                                   (both: see replay_script.h; written by
//                                   tollrdr trace scenario)
//
// Hex values may have spaces between bytes. Every error names the file and
// line.
//
// Threads: parsing runs on the program's main thread; a World's cards are
// then used by the simulator's thread as any card is.
#pragma once

#include <array>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tollrdr_sim/card.h"
#include "tollrdr_sim/lane_files.h"
#include "tollrdr_sim/replay_script.h"

namespace tollrdr::sim {
class ReaderModel;
class Simulator;
}  // namespace tollrdr::sim

namespace tollrdr::sim::app {

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PsamSpec {
    int socket = 2;  // as lanes count it
    Key16 startUpKey{};
    Key16 rootKey{};
};

struct CardSpec {
    enum class Type { M1, Cpc, Cpu };
    std::string name;
    Type type = Type::M1;
    std::optional<std::array<uint8_t, 4>> serial;
    // m1
    bool large = true;  // 4K
    std::map<int, std::pair<std::array<uint8_t, 6>, std::array<uint8_t, 6>>> sectorKeys;
    std::map<int, std::array<uint8_t, 16>> blocks;
    std::map<int, std::array<uint8_t, 4>> accessBits;
    // cpc
    Key16 rootKey{};
    bool hasRootKey = false;
    Bytes identity;
    std::optional<uint16_t> cardClass;
    std::map<uint16_t, Bytes> files;
    // cpu
    std::vector<uint16_t> cpuFiles{0x3F00};
};

struct OverrideSpec {
    uint8_t requestCode = 0;
    uint8_t returnCode = 0;
    int times = 1;
};

struct DropSpec {
    uint8_t requestCode = 0;
    int times = 1;
};

struct FaultSpec {
    std::vector<OverrideSpec> overrides;
    std::vector<DropSpec> drops;
    int responseDelayMs = 0;
    bool silent = false;
    int resetAfter = 0;   // 0: never
    int silentAfter = 0;  // 0: never
};

struct Scenario {
    std::optional<std::string> version;
    std::optional<std::array<uint8_t, 6>> hardwareId;
    std::optional<std::string> field;  // card name or "none"
    std::optional<uint32_t> readerBaud;
    std::vector<PsamSpec> psams;
    std::vector<CardSpec> cards;
    FaultSpec faults;
    std::optional<ReplayScript> replay;  // [replay] and [exchange] sections
};

// Parses a scenario; throws ScenarioError("<source>:<line>: <what>").
Scenario parseScenario(std::istream& in, const std::string& source);
Scenario loadScenario(const std::string& path);

// The cards of a scenario as objects, by name, and what the program needs
// to put them in the reader.
class World {
public:
    explicit World(const Scenario& scenario);

    // Sets up the reader: version, SAMs, the start card, faults.
    void install(Simulator& sim) const;

    std::vector<std::string> cardNames() const;
    std::shared_ptr<Card> card(const std::string& name) const;
    // The name of a card object of this world, or "" for another.
    std::string nameOf(const std::shared_ptr<Card>& card) const;
    // The keys for the lane's "cpckeys.ini": the first PSAM's start-up and
    // root keys; nullopt without a PSAM.
    std::optional<std::pair<Key16, Key16>> laneKeys() const;
    const FaultSpec& faults() const { return scenario_.faults; }
    const std::optional<ReplayScript>& replay() const { return scenario_.replay; }

private:
    Scenario scenario_;
    std::vector<std::pair<std::string, std::shared_ptr<Card>>> cards_;
};

}  // namespace tollrdr::sim::app
