// The seeds of the simulator's random generators (see random_seed.h).
#include "tollrdr_sim/random_seed.h"

#include <mutex>
#include <optional>
#include <random>

namespace tollrdr::sim {
namespace {

std::mutex seedMutex;
std::optional<uint64_t> sequence;  // the state of the seeded sequence

}  // namespace

uint64_t splitMix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void seedRandomChoices(uint64_t seed) {
    std::lock_guard lock(seedMutex);
    sequence = seed;
}

uint64_t nextRandomSeed() {
    {
        std::lock_guard lock(seedMutex);
        if (sequence) return splitMix64(*sequence);
    }
    std::random_device device;
    return static_cast<uint64_t>(device()) << 32 | device();
}

}  // namespace tollrdr::sim
