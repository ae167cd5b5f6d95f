// The Windows test programs' side of tollrdr-wine-host: one loopback TCP
// connection, one command line out, one answer line back (see
// sim_host.cpp for the commands). The port comes from the environment
// variable TOLLRDR_SIM_PORT, set by run_wine.sh.
#pragma once

#include <string>
#include <vector>

namespace wintest {

class SimControl {
public:
    SimControl();
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    bool connected() const { return sock_ != ~0u; }
    // The whole answer line ("OK ..." or "ERR ..."); "ERR no connection"
    // when the host cannot be reached.
    std::string send(const std::string& command);
    // True when the answer begins with "OK".
    bool ok(const std::string& command);
    // The words of an "OK" answer after "OK" (empty on "ERR").
    std::vector<std::string> words(const std::string& command);

    // Starts the simulator of COM<port> with a card kind in its field.
    bool start(int port, const std::string& card = "none");
    void stop(int port);
    // Request records of COM<port> as hex texts; wait...() waits until at
    // least `count` arrived (deadline in ms) and gives what is there anyway.
    std::vector<std::string> records(int port);
    std::vector<std::string> waitRecords(int port, size_t count, int ms);
    void clear(int port);

private:
    unsigned sock_ = ~0u;
    std::string buffered_;
};

}  // namespace wintest
