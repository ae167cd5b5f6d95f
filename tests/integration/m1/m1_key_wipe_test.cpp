// M1 sector keys do not stay in memory: after a slot is overwritten the old
// key, and after the reader is closed the new one, is nowhere in the
// process's memory; neither in the handle's key table nor in any buffer the
// key passed through on its way to the reader (request records, packet
// buffers, frames, the trace's copy of them).
//
// Shown by scanning every readable mapping of the test process through
// /proc/self/mem. So that nothing but the library can hold the key, the
// reader simulator runs in a child process, the test holds the keys only as
// hex text, and the scan looks for a masked form of the bytes that it never
// unmasks in memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "m1_lane.h"

namespace tollrdr::itest {
namespace {

constexpr uint8_t kMask = 0xA5;
constexpr size_t kKeyLen = 6;
using MaskedKey = std::array<uint8_t, kKeyLen>;

// A random key as the library takes it, 12 hex digits, and the same bytes
// masked for the scan. No byte needs stuffing on the wire (0x02, 0x03,
// 0x10), so every copy on the way is the six bytes in a row.
struct TestKey {
    std::string text;
    MaskedKey masked{};
};

TestKey randomKey(std::mt19937& random) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::uniform_int_distribution<int> byteValue(0x11, 0xEF);
    TestKey key;
    for (size_t i = 0; i < kKeyLen; ++i) {
        const int v = byteValue(random);
        key.text += kDigits[v >> 4];
        key.text += kDigits[v & 0x0F];
        key.masked[i] = static_cast<uint8_t>(v ^ kMask);
    }
    return key;
}

M1Card::Key keyBytes(const std::string& text) {
    M1Card::Key key{};
    for (size_t i = 0; i < kKeyLen; ++i) {
        key[i] = static_cast<uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    }
    return key;
}

// Where a key was found: the mapping's line of /proc/self/maps and the
// address.
struct Place {
    std::string mapping;
    uintptr_t address;
};

// Reads [start, end) of this process's memory through /proc/self/mem in
// chunks that overlap by the key's length less one (so that no occurrence
// is cut in two) and notes every place that holds the key.
void scanRange(int mem, uint8_t* buffer, size_t chunk, uintptr_t start, uintptr_t end,
               const MaskedKey& key, const std::string& mapping, std::vector<Place>& found) {
    for (uintptr_t at = start; at < end;) {
        const size_t want = static_cast<size_t>(std::min<uintptr_t>(chunk, end - at));
        const ssize_t got = ::pread(mem, buffer, want, static_cast<off_t>(at));
        if (got < static_cast<ssize_t>(kKeyLen)) return;  // unreadable (a guard page, ...)
        for (size_t i = 0; i + kKeyLen <= static_cast<size_t>(got); ++i) {
            if ((buffer[i] ^ kMask) != key[0]) continue;
            size_t k = 1;
            while (k < kKeyLen && (buffer[i + k] ^ kMask) == key[k]) ++k;
            if (k == kKeyLen) found.push_back({mapping, at + i});
        }
        if (static_cast<size_t>(got) < want) return;
        const uintptr_t next = at + static_cast<uintptr_t>(got);
        at = next < end ? next - (kKeyLen - 1) : next;
    }
}

// Every place in the readable memory of this process that holds the key.
// Mappings larger than 1 GiB are reserved address space (sanitizer shadow),
// not data, and are passed over; so is the scan's own buffer.
std::vector<Place> findInMemory(const MaskedKey& key) {
    constexpr size_t kChunk = 1 << 20;
    constexpr uintptr_t kLargest = uintptr_t{1} << 30;
    std::vector<Place> found;
    void* scratch =
        ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (scratch == MAP_FAILED) {
        ADD_FAILURE() << "mmap failed";
        return found;
    }
    auto* buffer = static_cast<uint8_t*>(scratch);
    const auto scratchAt = reinterpret_cast<uintptr_t>(scratch);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) ADD_FAILURE() << "cannot open /proc/self/mem";
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (mem >= 0 && std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        const size_t dash = range.find('-');
        const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (perms.empty() || perms[0] != 'r' || end - start > kLargest) continue;
        if (start == scratchAt || line.find("[vvar]") != std::string::npos) continue;
        // Pages never touched (or given back) are not resident and read as
        // zeros: only runs of resident pages are read. (A page swapped out
        // in the milliseconds since the key was used would be missed.)
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> resident((end - start + page - 1) / page, 1);
        if (::mincore(reinterpret_cast<void*>(start), end - start, resident.data()) != 0) {
            std::fill(resident.begin(), resident.end(), 1);
        }
        for (size_t p = 0; p < resident.size();) {
            if ((resident[p] & 1) == 0) {
                ++p;
                continue;
            }
            size_t q = p;
            while (q < resident.size() && (resident[q] & 1) != 0) ++q;
            scanRange(mem, buffer, kChunk, start + p * page, start + q * page, key, line, found);
            p = q;
        }
    }
    if (mem >= 0) ::close(mem);
    // What was read is gone with the mapping.
    ::munmap(scratch, kChunk);
    return found;
}

// Makes the library's calls on a thread of its own, each 64 KiB below that
// thread's first frame, and keeps the thread waiting (near its first frame)
// between calls. So what a call leaves on its caller's stack stays there
// until the next call, where the scan sees it.
class DeepCaller {
public:
    DeepCaller() : thread_([this] { run(); }) {}
    ~DeepCaller() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Runs `call` there and returns its result (0 when it did not end in
    // time, with a test failure).
    int operator()(std::function<int()> call) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = std::move(call);
        done_ = false;
        wake_.notify_all();
        if (!finished_.wait_for(lock, 10s, [this] { return done_; })) {
            ADD_FAILURE() << "the call did not end";
            return 0;
        }
        return result_;
    }

private:
    __attribute__((noinline)) void callBelow() {
        volatile char pad[64 * 1024];
        pad[0] = 0;
        result_ = job_();
        pad[sizeof pad - 1] = 0;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || job_; });  // idle until work comes
            if (stop_) return;
            lock.unlock();
            callBelow();
            lock.lock();
            job_ = nullptr;
            done_ = true;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::function<int()> job_;
    int result_ = 0;
    bool done_ = false;
    bool stop_ = false;
    std::thread thread_;
};

std::string describe(const std::vector<Place>& places) {
    std::ostringstream out;
    for (const Place& p : places)
        out << "\n  at 0x" << std::hex << p.address << " in " << p.mapping;
    return out.str();
}

// The reader simulator in a child process, with an M1 card whose sector 1
// takes `keyText` as key A. The child serves until the test ends (or a
// minute has passed).
class ChildReader {
public:
    explicit ChildReader(const std::string& keyText) {
        int toParent[2], toChild[2];
        if (::pipe2(toParent, O_CLOEXEC) != 0 || ::pipe2(toChild, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            serve(keyText, toParent[1], toChild[0]);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        done_ = toChild[1];
        // The child's first words are its pty's name.
        pollfd ready{toParent[0], POLLIN, 0};
        if (pid_ > 0 && ::poll(&ready, 1, 10000) == 1) {
            char name[128] = {};
            const ssize_t n = ::read(toParent[0], name, sizeof name - 1);
            if (n > 0) device_.assign(name, static_cast<size_t>(n));
        }
        ::close(toParent[0]);
    }
    ~ChildReader() {
        if (done_ >= 0) ::close(done_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ChildReader(const ChildReader&) = delete;
    ChildReader& operator=(const ChildReader&) = delete;

    // The pty's name under "/dev/" ("pts/7"); empty when the child failed.
    const std::string& device() const { return device_; }

private:
    [[noreturn]] static void serve(const std::string& keyText, int toParent, int fromParent) {
        {
            sim::Simulator sim;
            sim.start();
            auto card = std::make_shared<M1Card>();
            card->setSectorKeys(1, keyBytes(keyText), M1Card::kTransportKey);
            sim.model().insertCard(card);
            const std::string name = sim.deviceName();
            if (::write(toParent, name.data(), name.size()) < 0) ::_exit(1);
            ::close(toParent);
            pollfd end{fromParent, POLLIN, 0};
            ::poll(&end, 1, 60000);
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int done_ = -1;
    std::string device_;
};

// With every frame traced, so that the trace's copy of a frame is made too.
TEST(M1KeyWipe, NoKeyStaysInMemoryOnceOverwrittenOrClosed) {
    std::mt19937 random(std::random_device{}());
    const TestKey oldKey = randomKey(random);
    TestKey newKey = randomKey(random);
    while (newKey.masked == oldKey.masked) newKey = randomKey(random);
    ASSERT_TRUE(findInMemory(oldKey.masked).empty()) << "the key is a fresh one";

    // Forked before the lane starts any thread.
    ChildReader reader(newKey.text);
    ASSERT_FALSE(reader.device().empty()) << "the simulator in the child did not start";
    LaneConfig config;
    config.variant = Variant::M1;
    config.iniText = "[COMMS]\nCOM1=" + reader.device() +
                     ":115200\n[LOGGING]\nLogToFileOn=YES\nLogFileName=trace.log\nLogLevel=2\n";
    Lane lane(config);
    DeepCaller call;
    const int h = call([&] { return lane.open(); });
    ASSERT_GT(h, 0);

    // The old key is loaded and sent; the card refuses it.
    std::string text = oldKey.text;
    ASSERT_EQ(call([&] { return lane->JT_LoadKey(h, 0, 1, text.data()); }), 0);
    char block[33] = {};
    EXPECT_EQ(call([&] { return lane->JT_ReadBlock(h, 0, 4, block); }), -2000);
    EXPECT_EQ(lane->JT_GetLastError(h), M1Card::kAuthFailed);
    EXPECT_FALSE(findInMemory(oldKey.masked).empty()) << "the scan finds the key table";

    // Overwritten: no copy of the old key anywhere, the buffers it was sent
    // from included.
    text = newKey.text;
    ASSERT_EQ(call([&] { return lane->JT_LoadKey(h, 0, 1, text.data()); }), 0);
    auto places = findInMemory(oldKey.masked);
    EXPECT_TRUE(places.empty()) << "the overwritten key is still in memory:" << describe(places);
    // The key table is the one place that holds the new key.
    places = findInMemory(newKey.masked);
    EXPECT_EQ(places.size(), 1u) << "the key is held elsewhere too:" << describe(places);

    // The new key reads and writes; the requests that carried it leave no
    // copy behind.
    EXPECT_EQ(call([&] { return lane->JT_ReadBlock(h, 0, 4, block); }), 0);
    places = findInMemory(newKey.masked);
    EXPECT_EQ(places.size(), 1u) << "a read left a copy:" << describe(places);
    std::string data(32, '5');
    EXPECT_EQ(call([&] { return lane->JT_WriteBlock(h, 0, 4, data.data()); }), 0);
    places = findInMemory(newKey.masked);
    EXPECT_EQ(places.size(), 1u) << "a write left a copy:" << describe(places);
    EXPECT_EQ(lane->JT_ReadBlock(h, 0, 4, block), 0);
    EXPECT_EQ(std::string(block), data);

    // Closed: the new key is gone too.
    EXPECT_EQ(call([&] { return lane->JT_CloseReader(h); }), 0);
    places = findInMemory(newKey.masked);
    EXPECT_TRUE(places.empty()) << "the key is still in memory after the close:"
                                << describe(places);
    places = findInMemory(oldKey.masked);
    EXPECT_TRUE(places.empty()) << describe(places);
}

}  // namespace
}  // namespace tollrdr::itest
