// The thin operating-system layer under the protocol and the API.
//
// Everything the library needs from the OS and nothing more: a mutex (and a
// lighter one for the trace log), a condition with an absolute monotonic deadline, a counting
// semaphore, a thread with a run flag, millisecond sleeps, local time with milliseconds and the
// library's own directory. os_posix.cpp and os_win32.cpp implement it side by side; CMake compiles
// exactly one of them. Code above this header never tests the platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace os {

// Milliseconds on a monotonic clock with an arbitrary origin. Deadlines are
// computed once as monotonicMs() + timeout and never restarted.
int64_t monotonicMs();

// Sleeps the calling thread.
void sleepMs(int ms);

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    void unlock();

private:
    friend class CondVar;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Scoped lock of a Mutex.
class Lock {
public:
    explicit Lock(Mutex& m) : m_(m) { m_.lock(); }
    ~Lock() { m_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Mutex& m_;
};

// A lock for the trace log: held only while a line is built and written,
// never across a wait for a device or another thread, and taken on the
// receive path. On Windows a critical section, which stays in user mode
// while uncontended (Mutex there is a kernel semaphore, as the protocol's
// locks must be); on POSIX the same pthread mutex as Mutex. Not recursive.
class LightMutex {
public:
    LightMutex();
    ~LightMutex();
    LightMutex(const LightMutex&) = delete;
    LightMutex& operator=(const LightMutex&) = delete;
    void lock();
    void unlock();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Scoped lock of a LightMutex.
class LightLock {
public:
    explicit LightLock(LightMutex& m) : m_(m) { m_.lock(); }
    ~LightLock() { m_.unlock(); }
    LightLock(const LightLock&) = delete;
    LightLock& operator=(const LightLock&) = delete;

private:
    LightMutex& m_;
};

// Condition variable bound to a Mutex the caller holds.
class CondVar {
public:
    CondVar();
    ~CondVar();
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;
    // Waits until notified or until the monotonic deadline has passed.
    // Returns false on time-out. Spurious wake-ups are possible: callers loop
    // on their own predicate.
    bool waitUntil(Mutex& m, int64_t deadlineMs);
    void wait(Mutex& m);
    void notifyAll();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Counting semaphore.
class Semaphore {
public:
    explicit Semaphore(unsigned initial = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    void post();
    void wait();
    // Returns false when the deadline passed without a post.
    bool waitUntil(int64_t deadlineMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A joinable thread running one function. The run flag belongs to the owner
// of the thread; the function polls it.
class Thread {
public:
    enum class Priority { Normal, Highest, TimeCritical };
    using Entry = void (*)(void* arg);

    Thread();
    // Stops a thread still running as stop() does, within kStopWaitMs.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Starts the thread; returns false when the OS refused.
    bool start(Entry fn, void* arg, Priority priority = Priority::Normal);
    bool joinable() const;
    // Waits for the thread to end, until the monotonic deadline; true when
    // it ended (or was never started), and the Thread may start another.
    // Called from the thread itself it detaches instead (true).
    bool join(int64_t deadlineMs);
    // Gives up a thread that did not end by its deadline: it is left to run
    // to its end, what it needs of this object is kept for it for good, and
    // the library stays loaded, so that no code is unmapped under it.
    void abandon();
    // Joins the thread by the deadline, and abandons it when it did not end
    // by then; true when it ended. Every owner stops its thread this way, so
    // none is left behind unjoined and unaccounted.
    bool stop(int64_t deadlineMs) {
        if (join(deadlineMs)) return true;
        abandon();
        return false;
    }
    // Threads abandoned in this process so far.
    static int abandonedThreads();
    // True when called on this thread.
    bool isCurrent() const;

    // How long stopping a thread waits for it: far more than the longest
    // legitimate step of any of the library's threads (a write or a tick it
    // waits behind has its own deadline, seconds at the slowest line speeds).
    static constexpr int kStopWaitMs = 10000;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct LocalTime {
    int year;    // full year, e.g. 2026
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..59
    int millisecond;
};

LocalTime localTime();

// Opens a file for appending in binary mode, as fopen(path, "ab") does, but
// never inherited by a child process of the lane program. Null on failure.
std::FILE* openAppendNoInherit(const char* path);

// The directory the library reads its files from, with a trailing
// separator: the working directory on POSIX builds, the directory of the
// loaded library on Windows builds. Empty when it cannot be found.
std::string libraryDirectory();

// Line settings handed from the registry down to the serial port. POSIX
// ports use the termios speed code, Windows ports the settings text such as
// "38400,N,8,1". Each platform reads its own field; both are always carried.
struct LineSettings {
    int speedCode = 15;  // B38400
    std::string text = "38400,N,8,1";
    // Ask the driver for low-latency mode at every open (POSIX builds: USB
    // serial adapters then hand on short frames at once instead of holding
    // them for their latency timer).
    bool lowLatency = true;
};

}  // namespace os
