// The APDU hooks of the programmable cards and SAMs (see apdu_hooks.h).
#include "tollrdr_sim/apdu_hooks.h"

namespace tollrdr::sim {

// An intercept() that has already copied the old handler may still run it after this returns.
void ApduHooks::setApduHandler(ApduHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<Bytes> ApduHooks::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

void ApduHooks::clearCommands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
}

std::optional<ApduResponse> ApduHooks::intercept(const Bytes& command) {
    // Copied under the lock but called after its release, so the handler may itself call
    // commands() or setApduHandler().
    ApduHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded even when no handler is set.
        commands_.push_back(command);
        handler = handler_;
    }
    if (!handler) return std::nullopt;
    return handler(command);
}

}  // namespace tollrdr::sim
