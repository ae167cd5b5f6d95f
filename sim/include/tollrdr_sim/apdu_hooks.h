// What a test can do with the APDUs of any programmable card or SAM: see
// every command it received, in order, and answer a command itself before
// the model does.
//
// The pass card, the PSAM and the processor card inherit it; their apdu()
// starts with intercept(), which records the command and runs the handler.
//
// Threads: every member may be called from any thread; the hooks have their
// own mutex, and the handler runs outside it, so it may call back in.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "tollrdr_sim/card.h"

namespace tollrdr::sim {

class ApduHooks {
public:
    using ApduHandler = std::function<std::optional<ApduResponse>(const Bytes& command)>;

    // Answers an APDU before the model does (nullopt: the model answers).
    void setApduHandler(ApduHandler handler);
    // Every command APDU received, in order.
    std::vector<Bytes> commands() const;
    void clearCommands();

protected:
    ~ApduHooks() = default;
    // Records the command; the handler's answer, or nullopt when there is
    // no handler or it left the command to the model.
    std::optional<ApduResponse> intercept(const Bytes& command);

private:
    mutable std::mutex mutex_;
    ApduHandler handler_;
    std::vector<Bytes> commands_;
};

}  // namespace tollrdr::sim
