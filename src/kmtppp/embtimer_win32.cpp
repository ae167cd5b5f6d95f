// The tick thread of EmbTimer on Win32 (Windows builds): a thread with its
// own message queue, a 50 ms SetTimer timer and a GetMessageA /
// DispatchMessageA loop; every WM_TIMER runs CommsTimerProc. The thread ends
// when WM_QUIT arrives, which KillThread posts with PostThreadMessageA.
//
// The thread creates its message queue before anything else and says so
// (ready event): a WM_QUIT posted before the queue exists would be refused
// and the loop would then never end.
//
// Force-exit mode, and any stop while the library is being unloaded, does
// not wait for the thread to terminate, which is impossible while the loader
// lock is held; it waits (bounded) only until the thread's function has
// returned (done event), so no tick runs in code that is about to be
// unmapped.
#include <process.h>
#include <windows.h>

#include "../platform/os_win32_internal.h"
#include "embtimer.h"
#include "timer.h"

namespace {

constexpr UINT kTickMs = TIMER_TICK;
// Longest wait, in force-exit mode, for the thread's function to return.
constexpr DWORD kForceExitWaitMs = 2000;

VOID CALLBACK TickProc(HWND, UINT, UINT_PTR, DWORD) { CommsTimerProc(); }

}  // namespace

struct EmbTimer::Impl {
    EmbTimer* owner = nullptr;
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    bool started = false;
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    ~Impl() {
        if (thread) CloseHandle(thread);
        if (ready) CloseHandle(ready);
        if (done) CloseHandle(done);
    }

    static unsigned __stdcall Main(void* p) {
        auto* self = static_cast<Impl*>(p);
        MSG msg;
        PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates the queue
        UINT_PTR timer = SetTimer(nullptr, 0, kTickMs, TickProc);
        SetEvent(self->ready);
        if (timer) {
            while (self->owner->mRun && GetMessageA(&msg, nullptr, 0, 0) > 0) {
                DispatchMessageA(&msg);
            }
            KillTimer(nullptr, timer);
        }
        SetEvent(self->done);
        return 0;
    }
};

EmbTimer::EmbTimer(bool CreateSuspended) : worker(new Impl) {
    worker->owner = this;
    unsigned id = 0;
    uintptr_t h = _beginthreadex(nullptr, 0, &Impl::Main, worker.get(), CREATE_SUSPENDED, &id);
    if (h == 0) return;
    worker->thread = reinterpret_cast<HANDLE>(h);
    worker->threadId = id;
    if (!CreateSuspended) Resume();
}

EmbTimer::~EmbTimer() { KillThread(true); }

void EmbTimer::Resume() {
    if (!worker->thread || worker->started) return;
    worker->started = true;
    ResumeThread(worker->thread);
}

void EmbTimer::KillThread(bool flags) {
    mRun = false;
    if (!worker->thread) return;
    if (!worker->started) {
        // Never ran: let it run to the loop check, which now ends it at once.
        Resume();
    }
    HANDLE readyOrGone[2] = {worker->ready, worker->thread};
    WaitForMultipleObjects(2, readyOrGone, FALSE, INFINITE);
    while (!PostThreadMessageA(worker->threadId, WM_QUIT, 0, 0)) {
        if (GetLastError() == ERROR_INVALID_THREAD_ID) break;  // the thread is gone
        Sleep(1);
    }
    if (flags || os::win32::loaderLockHeld()) {
        HANDLE doneOrGone[2] = {worker->done, worker->thread};
        WaitForMultipleObjects(2, doneOrGone, FALSE, kForceExitWaitMs);
    } else {
        WaitForSingleObject(worker->thread, INFINITE);
    }
    CloseHandle(worker->thread);
    worker->thread = nullptr;
}
