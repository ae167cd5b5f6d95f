// The tick thread of EmbTimer on Win32 (Windows builds): a thread with its
// own message queue, a 50 ms SetTimer timer and a GetMessageA /
// DispatchMessageA loop; every WM_TIMER runs CommsTimerProc. The thread ends
// when WM_QUIT arrives, which KillThread posts with PostThreadMessageA.
//
// "Created suspended": the thread is started by Resume(), when the first
// link connects, so no thread runs before a reader is opened.
//
// The thread creates its message queue before anything else and says so
// (ready event): a WM_QUIT posted before the queue exists would be refused
// and the loop would then never end. Every wait has a deadline; while the
// library is being unloaded (force-exit mode, the loader lock held) the
// wait for the thread ends once its function has returned (os::Thread).
#include <windows.h>

#include "../platform/os.h"
#include "../platform/os_win32_internal.h"
#include "embtimer.h"
#include "timer.h"

namespace {

constexpr UINT kTickMs = TIMER_TICK;

VOID CALLBACK TickProc(HWND, UINT, UINT_PTR, DWORD) { CommsTimerProc(); }

}  // namespace

struct EmbTimer::Impl {
    EmbTimer* owner = nullptr;
    os::Thread thread;
    bool started = false;
    DWORD threadId = 0;  // written by the thread before it sets `ready`
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    ~Impl() {
        if (ready) CloseHandle(ready);
    }

    static void Main(void* p) {
        auto* self = static_cast<Impl*>(p);
        MSG msg;
        PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates the queue
        self->threadId = GetCurrentThreadId();
        UINT_PTR timer = SetTimer(nullptr, 0, kTickMs, TickProc);
        SetEvent(self->ready);
        if (!timer) return;
        while (self->owner->mRun && GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
        KillTimer(nullptr, timer);
    }
};

EmbTimer::EmbTimer(bool CreateSuspended) : worker(new Impl) {
    worker->owner = this;
    if (!CreateSuspended) Resume();
}

EmbTimer::~EmbTimer() { KillThread(true); }

void EmbTimer::Resume() {
    if (worker->started || !mRun) return;
    worker->started = worker->thread.start(&Impl::Main, worker.get(), os::Thread::Priority::Normal);
}

bool EmbTimer::KillThread(bool /*flags: the join knows when the loader lock is held*/) {
    mRun = false;
    if (!worker->started) return true;  // never ran
    // One deadline for the thread's queue to exist, for the WM_QUIT to be
    // taken and for the thread to end.
    const int64_t deadline = os::monotonicMs() + os::Thread::kStopWaitMs;
    if (os::win32::waitUntil(worker->ready, deadline) == WAIT_OBJECT_0) {
        while (!PostThreadMessageA(worker->threadId, WM_QUIT, 0, 0)) {
            if (GetLastError() == ERROR_INVALID_THREAD_ID) break;  // the thread is gone
            if (os::monotonicMs() >= deadline) break;
            Sleep(1);
        }
    }
    if (!worker->thread.stop(deadline)) return false;
    worker->started = false;
    return true;
}
