// A private PC/SC stack for the peer benchmark: Debian's pcscd with the
// vpcd virtual reader driver, and the benchmark's own virtual card.
//
// Nothing of the machine's own PC/SC set-up is touched. pcscd runs in a
// mount namespace of its own in which a fresh directory is bound over /run
// (pcscd's socket path under /run is fixed), and in a network namespace of
// its own with only the loopback interface up (vpcd listens on every
// address). It reads a reader.conf written here and never /etc/reader.conf.d.
// The virtual card joins pcscd's network namespace and connects to the
// driver on loopback. Both processes get SIGTERM if the thread that started
// them dies, and stop() (also run by the destructor) ends them by their
// process ids and removes the directory.
//
// Threads: one PcscStack belongs to the thread that started it; that thread
// must outlive the stack (the children's parent-death signal is tied to it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace tollrdr::bench {

class PcscStack {
public:
    struct Options {
        std::string vcardPath;    // the tollrdr_vcard program
        std::string responseHex;  // what the card answers to every APDU
        std::chrono::milliseconds startTimeout{10000};
    };

    // Whether pcscd and the vpcd driver are installed; else why not.
    static bool available(std::string* why);

    explicit PcscStack(Options options);
    ~PcscStack();
    PcscStack(const PcscStack&) = delete;
    PcscStack& operator=(const PcscStack&) = delete;

    // Starts pcscd and the card; on failure everything started is stopped
    // again and err says why (with the tail of pcscd's log).
    bool start(std::string* err);
    void stop();

    // The daemon's socket as seen from outside its mount namespace; the
    // client library finds it through PCSCLITE_CSOCK_NAME.
    std::string socketPath() const;

private:
    bool startDaemon(std::string* err);
    bool waitForSocket(std::string* err);
    bool startCard(std::string* err);
    std::string logTail() const;

    Options options_;
    std::string dir_;
    pid_t daemon_ = -1;
    pid_t card_ = -1;
};

}  // namespace tollrdr::bench
