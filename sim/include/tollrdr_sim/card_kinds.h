// The kinds of card the tollrdr-sim program can put in the reader's field
// (its --card option).
//
// Each card unit makes its kind known with one CardKindRegistration object
// at namespace scope, so that a new card type needs no change here or in the
// program:
//
//   const CardKindRegistration kM1Kind{"m1", "an M1 card", [](ReaderModel& m) {
//       m.insertCard(std::make_shared<M1Card>());
//   }};
//
// The install function may also fill SAM sockets. This unit registers "none"
// and "cpu" itself. The program links the simulator library whole, so every
// registration in it is kept.
//
// Threads: registrations run during static initialisation; look-ups after
// main() has started.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tollrdr::sim {

class ReaderModel;

struct CardKind {
    std::string name;
    std::string description;
    std::function<void(ReaderModel&)> install;
};

struct CardKindRegistration {
    CardKindRegistration(std::string name, std::string description,
                         std::function<void(ReaderModel&)> install);
};

// Every registered kind, sorted by name.
std::vector<CardKind> cardKinds();
// The kind of that name, or nullptr.
const CardKind* findCardKind(const std::string& name);

}  // namespace tollrdr::sim
