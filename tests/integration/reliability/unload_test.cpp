// The library going away under open readers: dlclose with readers still
// open stops every thread and closes every descriptor the readers held, and
// the library loads and works again afterwards; a process that exits while
// one of its threads is inside a call (the unload hook runs under it) ends
// normally.
//
// What is not promised: unloading the library while another thread is
// still inside one of its calls. The code being run is unmapped under that
// thread, as with any shared library; lane software ends its calls first.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "lane_harness.h"
#include "process_probe.h"

extern char** environ;

namespace tollrdr::itest {
namespace {

constexpr char kChildVariable[] = "TOLLRDR_RELIABILITY_EXIT_CHILD";

// The library loaded by the test itself, so that dlclose really unloads it
// (the lane harness keeps its library mapped for the life of the process).
class OwnLibrary {
public:
    explicit OwnLibrary(Variant variant) : path_(libraryPath(variant)) {}
    ~OwnLibrary() { close(); }

    void open() {
        handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
        openReader =
            reinterpret_cast<decltype(&::JT_OpenReader)>(::dlsym(handle_, "JT_OpenReader"));
        resetRF = reinterpret_cast<decltype(&::JT_ResetRF)>(::dlsym(handle_, "JT_ResetRF"));
        closeReader =
            reinterpret_cast<decltype(&::JT_CloseReader)>(::dlsym(handle_, "JT_CloseReader"));
        ASSERT_TRUE(openReader && resetRF && closeReader);
    }
    void close() {
        if (handle_ != nullptr) ::dlclose(handle_);
        handle_ = nullptr;
    }
    bool mapped() const {
        void* probe = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (probe != nullptr) ::dlclose(probe);
        return probe != nullptr;
    }
    int open(const char* port) {
        std::string text = port;
        return openReader(0, text.data());
    }

    decltype(&::JT_OpenReader) openReader = nullptr;
    decltype(&::JT_ResetRF) resetRF = nullptr;
    decltype(&::JT_CloseReader) closeReader = nullptr;

private:
    std::string path_;
    void* handle_ = nullptr;
};

class Unload : public VariantLaneTest {
protected:
    Lane& startUnloaded() {
        LaneConfig config;
        config.extraReaders = 1;
        config.loadNow = false;
        return start(config);
    }
};

TEST_P(Unload, DlcloseWithReadersOpenStopsEveryThreadAndClosesEveryDescriptor) {
    Lane& lane = startUnloaded();
    const int threads = threadCount();
    const int fds = fdCount();
    OwnLibrary library(GetParam());
    ASSERT_NO_FATAL_FAILURE(library.open());
    const int first = library.open("COM1");
    const int second = library.open("COM2");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(library.resetRF(first), 0);
    EXPECT_GT(threadCount(), threads);

    library.close();  // readers still open
    EXPECT_FALSE(library.mapped());
    EXPECT_EQ(threadCountSettled(threads), threads) << "a link thread survived the unload";
    EXPECT_EQ(fdCount(), fds) << "a port or trace file stayed open";
    // Both links were taken down, traces closed.
    EXPECT_TRUE(lane.waitForTrace("Trace To File is OFF"));
}

TEST_P(Unload, TheLibraryLoadedAgainOpensItsReadersAfresh) {
    startUnloaded();
    OwnLibrary library(GetParam());
    ASSERT_NO_FATAL_FAILURE(library.open());
    ASSERT_EQ(library.open("COM1"), 1);
    library.close();

    ASSERT_NO_FATAL_FAILURE(library.open());
    const int h = library.open("COM1");
    EXPECT_EQ(h, 1) << "the new registry issues handles from the start";
    EXPECT_EQ(library.resetRF(h), 0);
    EXPECT_EQ(library.closeReader(h), 0);
}

// Run in a child process: a reader whose answers are slow, a thread that
// keeps calling, and exit() while one of its calls waits for its answer.
void exitWhileACallIsInFlight(Variant variant) {
    LaneConfig config;
    config.variant = variant;
    auto* lane = new Lane(config);  // never destroyed: exit() comes first
    const int h = lane->open();
    if (h <= 0) std::_Exit(3);
    lane->sim().setResponseDelay(400ms);
    std::thread([lane, h] {
        char id[40];
        char api[20];
        for (;;) (*lane)->JT_ReaderVersion(h, id, sizeof id, api, sizeof api);
    }).detach();
    if (!lane->sim().waitForRecords(1, 3s)) std::_Exit(4);
    std::exit(0);
}

// The child part of the test above, run before the test framework starts.
const bool kIsChild = [] {
    const char* variant = std::getenv(kChildVariable);
    if (variant == nullptr) return false;
    exitWhileACallIsInFlight(std::string(variant) == "Cpc" ? Variant::Cpc : Variant::M1);
    return true;
}();

TEST_P(Unload, ExitWithACallInFlightEndsTheProcessNormally) {
    const std::string variable = std::string(kChildVariable) + "=" + variantName(GetParam());
    char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);

    // Wait for the child's end with a deadline: a hang is a failure.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    pollfd p{pidfd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 15000) == 1;
    ::close(pidfd);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(ended) << "the process hung in its exit";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Lane, Unload, kAllVariants, variantParamName);

}  // namespace
}  // namespace tollrdr::itest
