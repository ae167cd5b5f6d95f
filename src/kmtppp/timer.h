// The link timers: one one-shot timer per engine, counted in 50 ms ticks of
// the process-wide tick thread (EmbTimer), identified by an id so that a
// stale expiry can be told from the current one.
//
// TimerArm and TimerDisarm run inside state handlers (protoMutex held) and
// take the engine's timerMutex. CommsTimerProc runs on the tick thread and
// holds the process-wide list lock AccessTimerVect for the whole tick, so
// UnRegisterTimer is a barrier: once it returns, no tick reaches the engine.
#pragma once

#include "../incl/ctypes.h"
#include "siosys.h"

constexpr int TIMER_TICK = 50;  // ms per tick

// Arms the engine's timer for `time` ms (whole ticks, a remainder counting
// as a full tick; 0 never expires) and returns its id, never 0.
WORD TimerArm(TKMTCustomProtocol* KMTPObj, int time);
// Stops the timer when id is the current one; older ids are ignored.
void TimerDisarm(TKMTCustomProtocol* KMTPObj, WORD id);
// One tick for one engine: counts down and delivers TOK_TIMER_EXP on expiry.
void TimerInterrupt(TKMTCustomProtocol* KMTPObj);

void RegisterTimer(TKMTCustomProtocol* Proto);
void UnRegisterTimer(TKMTCustomProtocol* Proto);
// One tick for every registered engine, under AccessTimerVect.
void CommsTimerProc();
// Gives back the list and its lock. Only for the library's unload hook, once
// no engine exists and none can be made: nothing may use them afterwards.
void TimerListRelease();
