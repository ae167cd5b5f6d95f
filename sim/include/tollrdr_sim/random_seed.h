// Where the simulator's random choices start from.
//
// Every random generator of the simulator (the challenges of the pass card
// and the PSAM, and whatever else comes to choose at random) takes its seed
// from nextRandomSeed() when it is created. Unseeded, that is a value from
// std::random_device. After seedRandomChoices(N), it is the next value of a
// sequence that N alone determines, so a program that builds its world in
// the same order makes the same choices on every run (the tollrdr-sim
// program's --seed N): two recordings of the same session compare equal.
// The line model's faults have their own seed (LineSettings::seed).
//
// Threads: both functions may be called from any thread.
#pragma once

#include <cstdint>

namespace tollrdr::sim {

void seedRandomChoices(uint64_t seed);
uint64_t nextRandomSeed();

// splitmix64: advances `state` and returns a well-mixed value, the same on
// every platform, so that a seed replays the same choices anywhere. The
// seeded sequence above and the line model's faults both step with it.
uint64_t splitMix64(uint64_t& state);

}  // namespace tollrdr::sim
