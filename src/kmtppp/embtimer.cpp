// The bookkeeping of the process-wide tick thread: the first engine creates
// the EmbTimer, the last one stops and deletes it. ObjectCount and DLLTimer
// are changed under a lock of their own (not the timer list lock: stopping
// the thread waits for a tick that may hold that one). Runs on the threads
// that create and destroy links.
#include "embtimer.h"

#include "kmtprotocol.h"

namespace {

// Lives as long as the library is loaded (see timer.cpp).
os::Mutex*& DLLTimerLockSlot() {
    static os::Mutex* lock = new os::Mutex;
    return lock;
}

os::Mutex& DLLTimerLock() { return *DLLTimerLockSlot(); }

}  // namespace

int TKMTCustomProtocol::ObjectCount = 0;
EmbTimer* TKMTCustomProtocol::DLLTimer = nullptr;

void TKMTCustomProtocol::AttachDLLTimer() {
    os::Lock hold(DLLTimerLock());
    if (ObjectCount++ == 0) DLLTimer = new EmbTimer(true);
}

void TKMTCustomProtocol::DetachDLLTimer(bool ForceExit) {
    os::Lock hold(DLLTimerLock());
    if (--ObjectCount > 0) return;
    ObjectCount = 0;
    if (DLLTimer != nullptr) {
        // A tick thread that could not be stopped was abandoned and keeps
        // its object.
        if (DLLTimer->KillThread(ForceExit)) delete DLLTimer;
        DLLTimer = nullptr;
    }
}

void TKMTCustomProtocol::ResumeDLLTimer() {
    os::Lock hold(DLLTimerLock());
    if (DLLTimer != nullptr) DLLTimer->Resume();
}

int TKMTCustomProtocol::LiveEngines() {
    os::Lock hold(DLLTimerLock());
    return ObjectCount;
}

void TKMTCustomProtocol::ReleaseDLLTimerLock() {
    delete DLLTimerLockSlot();
    DLLTimerLockSlot() = nullptr;
}

bool TKMTCustomProtocol::TickThreadRunning() {
    os::Lock hold(DLLTimerLock());
    return DLLTimer != nullptr;
}
