// The platform layer on POSIX systems: pthread mutexes, condition variables
// on CLOCK_MONOTONIC, a counting semaphore built on them, pthreads, nanosleep,
// localtime_r with milliseconds and the working directory.
//
// Runs on every thread of the library; it keeps no state of its own.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "os.h"

namespace os {

namespace {

timespec toTimespec(int64_t ms) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return ts;
}

// A pthread condition that measures its deadlines on the monotonic clock, so
// a change of the wall clock never stretches or cuts a time-out.
void initMonotonicCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Waits on cond until the monotonic deadline; false when it passed.
bool condWaitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadlineMs) {
    if (deadlineMs < 0) deadlineMs = 0;
    timespec ts = toTimespec(deadlineMs);
    return pthread_cond_timedwait(cond, mutex, &ts) != ETIMEDOUT;
}

}  // namespace

int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Rounded up, so that a deadline of monotonicMs() + timeout never ends a
    // wait before the full timeout has passed.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + (ts.tv_nsec + 999999) / 1000000;
}

void sleepMs(int ms) {
    if (ms <= 0) return;
    // Sleep to an absolute point so that signals do not lengthen the sleep.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t endNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec +
                    static_cast<int64_t>(ms) * 1000000;
    timespec end;
    end.tv_sec = static_cast<time_t>(endNs / 1000000000);
    end.tv_nsec = static_cast<long>(endNs % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

// ---------------------------------------------------------------- Mutex

struct Mutex::Impl {
    pthread_mutex_t m;
};

Mutex::Mutex() : impl_(new Impl) { pthread_mutex_init(&impl_->m, nullptr); }
Mutex::~Mutex() { pthread_mutex_destroy(&impl_->m); }
void Mutex::lock() { pthread_mutex_lock(&impl_->m); }
void Mutex::unlock() { pthread_mutex_unlock(&impl_->m); }

// ---------------------------------------------------------------- LightMutex

struct LightMutex::Impl {
    pthread_mutex_t m;
};

LightMutex::LightMutex() : impl_(new Impl) { pthread_mutex_init(&impl_->m, nullptr); }
LightMutex::~LightMutex() { pthread_mutex_destroy(&impl_->m); }
void LightMutex::lock() { pthread_mutex_lock(&impl_->m); }
void LightMutex::unlock() { pthread_mutex_unlock(&impl_->m); }

// ---------------------------------------------------------------- CondVar

struct CondVar::Impl {
    pthread_cond_t c;
};

CondVar::CondVar() : impl_(new Impl) { initMonotonicCond(&impl_->c); }
CondVar::~CondVar() { pthread_cond_destroy(&impl_->c); }

bool CondVar::waitUntil(Mutex& m, int64_t deadlineMs) {
    return condWaitUntil(&impl_->c, &m.impl_->m, deadlineMs);
}

void CondVar::wait(Mutex& m) { pthread_cond_wait(&impl_->c, &m.impl_->m); }
void CondVar::notifyAll() { pthread_cond_broadcast(&impl_->c); }

// ---------------------------------------------------------------- Semaphore

struct Semaphore::Impl {
    pthread_mutex_t m;
    pthread_cond_t c;
    unsigned count;
};

Semaphore::Semaphore(unsigned initial) : impl_(new Impl) {
    pthread_mutex_init(&impl_->m, nullptr);
    initMonotonicCond(&impl_->c);
    impl_->count = initial;
}

Semaphore::~Semaphore() {
    pthread_cond_destroy(&impl_->c);
    pthread_mutex_destroy(&impl_->m);
}

void Semaphore::post() {
    pthread_mutex_lock(&impl_->m);
    if (impl_->count < UINT_MAX) ++impl_->count;
    pthread_cond_signal(&impl_->c);
    pthread_mutex_unlock(&impl_->m);
}

void Semaphore::wait() {
    pthread_mutex_lock(&impl_->m);
    while (impl_->count == 0) pthread_cond_wait(&impl_->c, &impl_->m);
    --impl_->count;
    pthread_mutex_unlock(&impl_->m);
}

bool Semaphore::waitUntil(int64_t deadlineMs) {
    pthread_mutex_lock(&impl_->m);
    while (impl_->count == 0) {
        if (!condWaitUntil(&impl_->c, &impl_->m, deadlineMs) && impl_->count == 0) {
            pthread_mutex_unlock(&impl_->m);
            return false;
        }
    }
    --impl_->count;
    pthread_mutex_unlock(&impl_->m);
    return true;
}

// ---------------------------------------------------------------- Thread

struct Thread::Impl {
    pthread_t id{};
    bool running = false;
    Entry fn = nullptr;
    void* arg = nullptr;
    Impl* nextAbandoned = nullptr;
};

namespace {

std::atomic<int> gAbandoned{0};
// The records of abandoned threads, kept (and reachable) for good: their
// threads may still use them.
std::atomic<void*> gAbandonedRecords{nullptr};

// Keeps this shared object loaded for the rest of the process: a thread
// left running still executes its code.
void PinLibrary() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&PinLibrary), &info) == 0 || info.dli_fname == nullptr) {
        return;
    }
    // Takes a reference that is never given back, and marks the object
    // never to be unloaded.
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

Thread::Thread() : impl_(new Impl) {}

Thread::~Thread() {
    if (joinable()) stop(monotonicMs() + kStopWaitMs);
}

bool Thread::start(Entry fn, void* arg, Priority /*priority*/) {
    if (impl_->running) return false;
    impl_->fn = fn;
    impl_->arg = arg;
    // Priorities need privileges most lane PCs do not grant a library; the
    // threads run at the default priority, their work is short and bounded.
    auto trampoline = [](void* p) -> void* {
        auto* impl = static_cast<Impl*>(p);
        impl->fn(impl->arg);
        return nullptr;
    };
    if (pthread_create(&impl_->id, nullptr, trampoline, impl_.get()) != 0) return false;
    impl_->running = true;
    return true;
}

bool Thread::joinable() const { return impl_->running; }

bool Thread::join(int64_t deadlineMs) {
    if (!impl_->running) return true;
    if (pthread_equal(impl_->id, pthread_self())) {
        pthread_detach(impl_->id);
    } else {
        // The join's own clock is the wall clock: the monotonic time left
        // is put on it once, here.
        timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        const int64_t left = deadlineMs - monotonicMs();
        const int64_t endNs = static_cast<int64_t>(wall.tv_sec) * 1000000000 + wall.tv_nsec +
                              (left > 0 ? left : 0) * 1000000;
        timespec end;
        end.tv_sec = static_cast<time_t>(endNs / 1000000000);
        end.tv_nsec = static_cast<long>(endNs % 1000000000);
        if (pthread_timedjoin_np(impl_->id, nullptr, &end) != 0) return false;
    }
    impl_->running = false;
    return true;
}

void Thread::abandon() {
    if (!impl_->running) return;
    pthread_detach(impl_->id);
    // The thread's start read its function and argument from here: the
    // record stays, and a fresh one serves this Thread from now on.
    Impl* kept = impl_.release();
    void* head = gAbandonedRecords.load();
    do {
        kept->nextAbandoned = static_cast<Impl*>(head);
    } while (!gAbandonedRecords.compare_exchange_weak(head, kept));
    impl_.reset(new Impl);
    gAbandoned.fetch_add(1);
    PinLibrary();
}

int Thread::abandonedThreads() { return gAbandoned.load(); }

bool Thread::isCurrent() const {
    return impl_->running && pthread_equal(impl_->id, pthread_self());
}

// ---------------------------------------------------------------- time, paths

LocalTime localTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    tm parts{};
    localtime_r(&secs, &parts);
    LocalTime t;
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
}

std::FILE* openAppendNoInherit(const char* path) {
    return std::fopen(path, "abe");  // "e": O_CLOEXEC
}

std::string libraryDirectory() {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return std::string();
    std::string dir(cwd);
    free(cwd);
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

}  // namespace os
