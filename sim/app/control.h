// The control commands of the tollrdr-sim program, read line by line from
// standard input and from the control socket (--control PATH):
//
//   help                    the commands
//   cards                   the cards the session knows; * marks the one in the field
//   insert NAME             put the card NAME into the field (it keeps what was
//                           written to it while it was out)
//   remove                  take the card out of the field
//   rc CODE RC [TIMES]      answer the next TIMES (default 1) requests CODE with
//                           return code RC (both hex, e.g. rc 91 06 2)
//   delay MS                answer every request MS milliseconds late (0: at once)
//   silent on|off           stop answering altogether, as a reader switched off
//   reset                   send a reset request: the link goes down until the
//                           lane's handshake brings it up again
//   status                  link, field, LEDs, beeps
//   block N                 the M1 card in the field: block N (decimal) as
//                           stored, keys included:
//                             ok block N <32 upper-case hex>
//   file NAME [OFFSET LENGTH]
//                           the pass card in the field: file NAME (EF01,
//                           EF02, EF03, EF04, SF1 = the identity file, SF2 =
//                           short file 2), whole or LENGTH bytes from OFFSET
//                           (decimal):
//                             ok file NAME <upper-case hex>
//   quit                    stop the simulator
//
// Each command gets one reply line starting "ok" or "error"; an error says
// why ("error no M1 card in the field", "error block 64 is beyond this 1K
// card (blocks 0 to 63)", ...).
//
// Threads: execute() runs on the program's main thread; it changes the
// simulator only through its thread-safe members.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scenario.h"
#include "session_log.h"
#include "tollrdr_sim/simulator.h"

namespace tollrdr::sim::app {

class Controller {
public:
    // The cards come from the world, or are the one card of a card kind
    // (named "card") when there is no scenario.
    Controller(Simulator& sim, const World* world, SessionLog& log);

    std::string execute(const std::string& line);
    bool quitRequested() const { return quit_; }

    static std::string help();
    // Logs which card is in the field (at the start of a session).
    void announceField();

private:
    std::string insert(const std::string& name);
    std::string remove();
    std::string cards() const;
    std::string status() const;
    std::string block(const std::string& number) const;
    std::string file(const std::vector<std::string>& words) const;
    std::string nameOf(const std::shared_ptr<Card>& card) const;

    Simulator& sim_;
    const World* world_;
    SessionLog& log_;
    std::shared_ptr<Card> kindCard_;  // without a world
    bool quit_ = false;
};

}  // namespace tollrdr::sim::app
