// The platform layer on Win32 (Windows i386 builds).
//
// Implements os.h with Win32 objects directly; the mingw runtime of the
// win32 thread model has no std::thread or std::mutex, and the DLL must not
// need anything beside the system DLLs.
//
// Mutex is a semaphore of count 1: like the POSIX mutex the rest of the code
// is written against it is not recursive and not owned by a thread, which is
// also what the protocol's locks have always been on Windows. LightMutex,
// the trace log's lock, is a critical section and stays in user mode. CondVar keeps
// one auto-reset event per waiting thread, so a notify can never be stolen
// by a thread that starts waiting afterwards. Threads run on _beginthreadex so
// that the C runtime sets up its per-thread data.
//
// Joining a thread while the loader lock is held (the DLL being unloaded with
// readers still open) cannot wait for the thread to terminate: its exit needs
// that same lock. join() therefore also accepts the moment the thread's
// function has returned, which the thread signals itself. The joiner may then
// go on and the DLL be unmapped at once, so that signal is the last thing the
// thread does in the DLL's code: SetEvent returns straight into the C
// runtime's thread end (lSignalAndEndThread), never into this module.
#include <io.h>
#include <process.h>
#include <windows.h>

#include <climits>
#include <vector>

#include "os.h"
#include "os_win32_internal.h"

namespace os {

namespace {

std::atomic<bool> gLoaderLockHeld{false};

// Milliseconds left until a monotonic deadline, as a Win32 wait argument.
DWORD waitArgUntil(int64_t deadlineMs) {
    if (deadlineMs == win32::kNoDeadline) return INFINITE;
    int64_t left = deadlineMs - monotonicMs();
    if (left <= 0) return 0;
    if (left >= static_cast<int64_t>(INFINITE)) return INFINITE - 1;
    return static_cast<DWORD>(left);
}

}  // namespace

namespace win32 {

DWORD waitUntil(const HANDLE* handles, DWORD count, int64_t deadlineMs) {
    return WaitForMultipleObjects(count, handles, FALSE, waitArgUntil(deadlineMs));
}

void setLoaderLockHeld(bool held) { gLoaderLockHeld.store(held); }
bool loaderLockHeld() { return gLoaderLockHeld.load(); }

}  // namespace win32

int64_t monotonicMs() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t ticks = now.QuadPart;
    return (ticks / frequency) * 1000 + (ticks % frequency) * 1000 / frequency;
}

void sleepMs(int ms) { Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0); }

// ---- Mutex ----

struct Mutex::Impl {
    HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    ~Impl() {
        if (sem) CloseHandle(sem);
    }
};

Mutex::Mutex() : impl_(new Impl) {}
Mutex::~Mutex() = default;
void Mutex::lock() { win32::waitUntil(impl_->sem, win32::kNoDeadline); }
void Mutex::unlock() { ReleaseSemaphore(impl_->sem, 1, nullptr); }

// ---- LightMutex ----

// A critical section: an interlocked operation while uncontended, a kernel
// wait only when another thread holds it.
struct LightMutex::Impl {
    CRITICAL_SECTION cs;
    Impl() { InitializeCriticalSection(&cs); }
    ~Impl() { DeleteCriticalSection(&cs); }
};

LightMutex::LightMutex() : impl_(new Impl) {}
LightMutex::~LightMutex() = default;
void LightMutex::lock() { EnterCriticalSection(&impl_->cs); }
void LightMutex::unlock() { LeaveCriticalSection(&impl_->cs); }

// ---- CondVar ----

namespace {

struct Waiter {
    HANDLE event;
    bool notified;
};

}  // namespace

struct CondVar::Impl {
    CRITICAL_SECTION cs;
    std::vector<Waiter*> waiters;
    Impl() { InitializeCriticalSection(&cs); }
    ~Impl() { DeleteCriticalSection(&cs); }
};

CondVar::CondVar() : impl_(new Impl) {}
CondVar::~CondVar() = default;

bool CondVar::waitUntil(Mutex& m, int64_t deadlineMs) {
    Waiter self{CreateEventA(nullptr, FALSE, FALSE, nullptr), false};
    if (!self.event) {
        // No event to wait on: behave as a spurious wake-up after a short
        // pause, so the caller's loop keeps its deadline.
        m.unlock();
        Sleep(1);
        m.lock();
        return monotonicMs() < deadlineMs;
    }
    EnterCriticalSection(&impl_->cs);
    impl_->waiters.push_back(&self);
    LeaveCriticalSection(&impl_->cs);

    m.unlock();
    win32::waitUntil(self.event, deadlineMs);

    EnterCriticalSection(&impl_->cs);
    if (!self.notified) {
        auto& w = impl_->waiters;
        for (auto it = w.begin(); it != w.end(); ++it) {
            if (*it == &self) {
                w.erase(it);
                break;
            }
        }
    }
    const bool notified = self.notified;
    LeaveCriticalSection(&impl_->cs);
    CloseHandle(self.event);
    m.lock();
    return notified;
}

void CondVar::wait(Mutex& m) { waitUntil(m, INT64_MAX); }

void CondVar::notifyAll() {
    EnterCriticalSection(&impl_->cs);
    for (Waiter* w : impl_->waiters) {
        w->notified = true;
        SetEvent(w->event);
    }
    impl_->waiters.clear();
    LeaveCriticalSection(&impl_->cs);
}

// ---- Semaphore ----

struct Semaphore::Impl {
    HANDLE sem;
    explicit Impl(unsigned initial)
        : sem(CreateSemaphoreA(nullptr, initial > LONG_MAX ? LONG_MAX : static_cast<LONG>(initial),
                               LONG_MAX, nullptr)) {}
    ~Impl() {
        if (sem) CloseHandle(sem);
    }
};

Semaphore::Semaphore(unsigned initial) : impl_(new Impl(initial)) {}
Semaphore::~Semaphore() = default;
void Semaphore::post() { ReleaseSemaphore(impl_->sem, 1, nullptr); }
void Semaphore::wait() { win32::waitUntil(impl_->sem, win32::kNoDeadline); }
bool Semaphore::waitUntil(int64_t deadlineMs) {
    return win32::waitUntil(impl_->sem, deadlineMs) == WAIT_OBJECT_0;
}

// ---- Thread ----

// Sets `finished` and ends the calling thread through _endthreadex(0) without
// returning to this module: the call is entered with SetEvent's argument and
// _endthreadex as its return address, both read (the latter from the import
// table) before the jump, so nothing of the DLL is needed once the event is
// set. i386 stdcall: SetEvent's "ret 4" drops the handle and leaves
// _endthreadex a (never used) return address and its argument 0.
extern "C" __attribute__((noreturn)) void __stdcall lSignalAndEndThread(HANDLE finished);
asm(".text\n"
    ".globl _lSignalAndEndThread@4\n"
    "_lSignalAndEndThread@4:\n"
    "    popl %eax\n"                  // this call's return address, not used
    "    popl %ecx\n"                  // finished
    "    pushl $0\n"                   // _endthreadex's argument
    "    pushl $0\n"                   // its return address, never used
    "    pushl %ecx\n"                 // SetEvent's argument
    "    pushl __imp___endthreadex\n"  // where SetEvent returns to
    "    jmp *__imp__SetEvent@4\n");

struct Thread::Impl {
    HANDLE thread = nullptr;
    HANDLE finished = nullptr;  // set by the thread when its function returned
    DWORD id = 0;
    Entry fn = nullptr;
    void* arg = nullptr;
    Impl* nextAbandoned = nullptr;

    static unsigned __stdcall trampoline(void* p) {
        auto* self = static_cast<Impl*>(p);
        self->fn(self->arg);
        lSignalAndEndThread(self->finished);
    }

    void release() {
        CloseHandle(thread);
        CloseHandle(finished);
        thread = nullptr;
        finished = nullptr;
        id = 0;
    }
};

namespace {

std::atomic<int> gAbandoned{0};
// The records of abandoned threads, kept (and reachable) for good: their
// threads still use them.
std::atomic<void*> gAbandonedRecords{nullptr};

// Keeps this DLL loaded for the rest of the process: a thread left running
// still executes its code. (In a program that links the layer statically,
// the program itself, which is harmless.)
void pinLibrary() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&pinLibrary), &self);
}

}  // namespace

Thread::Thread() : impl_(new Impl) {}

Thread::~Thread() {
    if (joinable()) stop(monotonicMs() + kStopWaitMs);
}

bool Thread::start(Entry fn, void* arg, Priority priority) {
    if (joinable()) return false;
    impl_->fn = fn;
    impl_->arg = arg;
    impl_->finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!impl_->finished) return false;
    unsigned id = 0;
    uintptr_t h = _beginthreadex(nullptr, 0, &Impl::trampoline, impl_.get(), CREATE_SUSPENDED, &id);
    if (h == 0) {
        CloseHandle(impl_->finished);
        impl_->finished = nullptr;
        return false;
    }
    impl_->thread = reinterpret_cast<HANDLE>(h);
    impl_->id = id;
    int level = THREAD_PRIORITY_NORMAL;
    if (priority == Priority::Highest) level = THREAD_PRIORITY_HIGHEST;
    if (priority == Priority::TimeCritical) level = THREAD_PRIORITY_TIME_CRITICAL;
    SetThreadPriority(impl_->thread, level);
    ResumeThread(impl_->thread);
    return true;
}

bool Thread::joinable() const { return impl_->thread != nullptr; }

bool Thread::join(int64_t deadlineMs) {
    if (!joinable()) return true;
    if (isCurrent()) {
        impl_->release();  // detach: the handles go, the thread runs to its end
        return true;
    }
    DWORD result = WAIT_TIMEOUT;
    if (gLoaderLockHeld.load()) {
        HANDLE both[2] = {impl_->thread, impl_->finished};
        result = win32::waitUntil(both, 2, deadlineMs);
    } else {
        result = win32::waitUntil(impl_->thread, deadlineMs);
    }
    if (result == WAIT_TIMEOUT || result == WAIT_FAILED) return false;
    impl_->release();
    return true;
}

void Thread::abandon() {
    if (!joinable()) return;
    // The thread signals its end through this record: it stays, with its
    // handles, and a fresh one serves this Thread from now on.
    Impl* kept = impl_.release();
    void* head = gAbandonedRecords.load();
    do {
        kept->nextAbandoned = static_cast<Impl*>(head);
    } while (!gAbandonedRecords.compare_exchange_weak(head, kept));
    impl_.reset(new Impl);
    gAbandoned.fetch_add(1);
    pinLibrary();
}

int Thread::abandonedThreads() { return gAbandoned.load(); }

bool Thread::isCurrent() const { return impl_->thread && GetCurrentThreadId() == impl_->id; }

// ---- Time and place ----

LocalTime localTime() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return LocalTime{st.wYear,   st.wMonth,  st.wDay,         st.wHour,
                     st.wMinute, st.wSecond, st.wMilliseconds};
}

std::FILE* openAppendNoInherit(const char* path) {
    std::FILE* f = std::fopen(path, "ab");
    if (f == nullptr) return nullptr;
    // The C runtime opens files inheritable; the handle behind this one is
    // made private to the process.
    const intptr_t osHandle = _get_osfhandle(_fileno(f));
    if (osHandle != -1) {
        SetHandleInformation(reinterpret_cast<HANDLE>(osHandle), HANDLE_FLAG_INHERIT, 0);
    }
    return f;
}

std::string libraryDirectory() {
    HMODULE self = win32::libraryModule();
    if (!self) {
        // Not yet told by the entry point (or linked into a program): find
        // the module that holds this code.
        GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&libraryDirectory), &self);
    }
    char path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::string();
    std::string dir(path, n);
    size_t cut = dir.find_last_of('\\');
    if (cut == std::string::npos) return std::string();
    return dir.substr(0, cut + 1);
}

namespace win32 {

namespace {
std::atomic<HMODULE> gModule{nullptr};
}

void setLibraryModule(HMODULE module) { gModule.store(module); }

std::string systemMessage(DWORD error) {
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
    if (n == 0) return "error " + std::to_string(error);
    return std::string(text, n);
}
HMODULE libraryModule() { return gModule.load(); }

}  // namespace win32

}  // namespace os
