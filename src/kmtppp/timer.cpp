// The link timers and the list of engines the tick thread serves (see
// timer.h). TimerArm/TimerDisarm run inside state handlers; TimerInterrupt
// and CommsTimerProc on the tick thread.
#include "timer.h"

#include <algorithm>
#include <vector>

#include "kmtprotocol.h"
#include "vprotocol.h"

namespace {

// The registered engines and their lock. Both are created on first use and
// live as long as the library is loaded, so a late tick or unregistration
// during process exit never meets a destroyed lock; the unload hook gives
// them back once nothing of the library runs any more (TimerListRelease).
struct TimerList {
    os::Mutex AccessTimerVect;
    std::vector<TKMTCustomProtocol*> gProtoObj;
};

TimerList*& TimersSlot() {
    static TimerList* list = new TimerList;
    return list;
}

TimerList& Timers() { return *TimersSlot(); }

}  // namespace

WORD TimerArm(TKMTCustomProtocol* KMTPObj, int time) {
    if (time < 0) time = 0;
    os::Lock hold(KMTPObj->timerMutex);
    KMTPObj->count = static_cast<WORD>((time + TIMER_TICK - 1) / TIMER_TICK);
    if (++KMTPObj->timer_id == 0) ++KMTPObj->timer_id;
    return KMTPObj->timer_id;
}

void TimerDisarm(TKMTCustomProtocol* KMTPObj, WORD id) {
    os::Lock hold(KMTPObj->timerMutex);
    if (id == KMTPObj->timer_id) KMTPObj->count = 0;
}

void TimerInterrupt(TKMTCustomProtocol* KMTPObj) {
    WORD expired = 0;
    {
        os::Lock hold(KMTPObj->timerMutex);
        if (KMTPObj->count == 0) return;
        if (--KMTPObj->count == 0) expired = KMTPObj->timer_id;
    }
    // timerMutex is released first: the state machine takes protoMutex and
    // may arm the timer again.
    if (expired != 0) ProtocolSM(KMTPObj, TOK_TIMER_EXP, expired, nullptr);
}

void RegisterTimer(TKMTCustomProtocol* Proto) {
    TimerList& t = Timers();
    os::Lock hold(t.AccessTimerVect);
    t.gProtoObj.push_back(Proto);
}

void UnRegisterTimer(TKMTCustomProtocol* Proto) {
    TimerList& t = Timers();
    os::Lock hold(t.AccessTimerVect);
    auto it = std::find(t.gProtoObj.begin(), t.gProtoObj.end(), Proto);
    if (it != t.gProtoObj.end()) t.gProtoObj.erase(it);
}

void TimerListRelease() {
    delete TimersSlot();
    TimersSlot() = nullptr;
}

void CommsTimerProc() {
    TimerList& t = Timers();
    os::Lock hold(t.AccessTimerVect);
    for (TKMTCustomProtocol* proto : t.gProtoObj) TimerInterrupt(proto);
}
