// NetSocket: one TCP connection to a serial device server and the wake-up
// of the thread that waits on it, as the platform offers them
// (netsock_posix.cpp: BSD sockets, poll and an event descriptor;
// netsock_win32.cpp: Winsock with its event objects). Every wait ends by
// its deadline or the wake-up. The network port (vcomport_net.cpp) decides
// what is sent and when; this only says how.
//
// Threads: as the network port's (vcomport_io.h); Wake from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "../incl/ctypes.h"

class NetSocket {
public:
    // A deadline that never comes (the receive thread's idle wait).
    static constexpr int64_t kNoDeadline = -1;

    NetSocket();
    ~NetSocket();  // Close() and CloseWakeup()
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    bool OpenWakeup();
    void CloseWakeup();
    void Wake();

    enum class Connect { Connected, Refused, Woken };
    // Resolves the host (a name or a numeric address) and connects to the
    // first of its addresses that accepts, by the deadline; the socket is
    // then non-blocking, not inherited, with TCP_NODELAY and TCP keep-alive
    // (a peer gone without a word is noticed within seconds). Refused:
    // `reason` gives the system's words (name unknown, connection refused,
    // no route, timed out).
    Connect ConnectTo(const std::string& host, const std::string& port, int64_t deadlineMs,
                      std::string& reason);
    bool IsOpen() const;

    // What has arrived, without waiting: bytes read (> 0), 0 when the peer
    // closed the connection, -1 when nothing is waiting, -2 on an error
    // (`reason` set: reset by the peer, keep-alive gone).
    int Receive(BYTE* buf, int count, std::string& reason);
    enum class Send { Sent, Failed, TimedOut };
    // Sends the whole buffer by the deadline.
    Send SendAll(const BYTE* buf, size_t count, int64_t deadlineMs);

    enum class Ready { Input, Woken, TimedOut, Failed };
    // Waits until bytes (or the peer's close) arrive, the wake-up or the
    // deadline.
    Ready WaitReadable(int64_t deadlineMs);
    // Waits on the wake-up alone for ms; true when woken.
    bool Pause(int ms);

    // Closes the connection (the wake-up stays).
    void Close();
    // Ends the connection in order: no more sending, then the peer's own
    // close is waited for by the deadline (what it still sends is
    // dropped), then Close(). A device server that allows one client at a
    // time takes the next one only once it has seen this one go, so a
    // reader opened again at once finds its port free.
    void CloseInOrder(int64_t deadlineMs);

    struct State;

private:
    std::unique_ptr<State> s_;
};
