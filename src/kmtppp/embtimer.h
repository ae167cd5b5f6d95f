// EmbTimer: the process-wide tick thread that drives the link timers of
// every engine (CommsTimerProc every 50 ms). The first engine creates it,
// the last one stops it; the bookkeeping (TKMTCustomProtocol::ObjectCount and
// DLLTimer) is shared by every platform and lives in embtimer.cpp.
//
// The thread itself is platform code: embtimer_posix.cpp (a sleeping loop)
// and embtimer_win32.cpp (a message-loop timer) implement the members below
// against this one header, keeping their own state in Impl.
#pragma once

#include <atomic>
#include <memory>

class EmbTimer {
public:
    // Creates the tick thread. POSIX builds start it at once; Windows builds
    // may create it suspended and start it with Resume().
    explicit EmbTimer(bool CreateSuspended);
    ~EmbTimer();  // KillThread(true); call it first and delete only when it succeeded
    EmbTimer(const EmbTimer&) = delete;
    EmbTimer& operator=(const EmbTimer&) = delete;

    // Lets a suspended thread run; does nothing when it runs already.
    void Resume();
    // Stops the thread (os::Thread::stop); true when it ended. flags is the
    // force-exit mode (the library being unloaded): the Windows builds then
    // wait only until the thread's function has returned. A thread that did
    // not end in time is abandoned, left running with the library pinned,
    // and this object must not be deleted.
    bool KillThread(bool flags);

    std::atomic<bool> mRun{true};

    struct Impl;  // the platform's thread state, defined by the platform file

private:
    std::unique_ptr<Impl> worker;
};
