// The "demo" command: one lane transaction of the loaded variant, step by
// step, against the simulator (or any reader). Without --config-dir it
// starts a simulator in this process first, on a fresh pty with fresh
// configuration files in a temporary directory, so it runs anywhere.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "commands.h"
#include "interrupt.h"
#include "session.h"
#include "text.h"
#include "tollrdr_sim/card_kinds.h"
#include "tollrdr_sim/cpc_card.h"
#include "tollrdr_sim/lane_files.h"
#include "tollrdr_sim/record_text.h"
#include "tollrdr_sim/simulator.h"

namespace tollrdr::tool {
namespace {

// Prints each step and its result, and collects them for --json.
class Steps {
public:
    explicit Steps(Report& report) : report_(report) {}

    // Runs one step: `call` makes the call and gives the text of its result,
    // or throws a Failure, which is printed as the step's result on its way.
    template <typename Call>
    void run(const std::string& step, Call&& call) {
        std::string result;
        try {
            // Only a Failure is recorded as this step's result. It is rethrown so that the
            // transaction stops here and later steps never run.
            result = call();
        } catch (const Failure& f) {
            failed(step, f.what());
            throw;
        }
        ok(step, result);
    }
    void ok(const std::string& step, const std::string& result) {
        report_.line(pad(step) + result);
        list_.push(Json::object()
                       .set("step", Json::string(step))
                       .set("ok", Json::boolean(true))
                       .set("result", Json::string(result)));
        ++count_;
    }
    void failed(const std::string& step, const std::string& message) {
        report_.line(pad(step) + "FAILED: " + message);
        list_.push(Json::object()
                       .set("step", Json::string(step))
                       .set("ok", Json::boolean(false))
                       .set("result", Json::string(message)));
    }
    // Counts successful steps only: failed() adds an entry to the list but leaves the count alone.
    // A run that breaks at its fifth step has five entries and a count of 4.
    int count() const { return count_; }
    Json& list() { return list_; }

private:
    static std::string pad(const std::string& step) {
        std::string s = step;
        // Short names are filled to 22 characters and one space follows, so results line up:
        // "SelectMF" gets 14 spaces and then the separator. A longer name is kept whole, still
        // with one space after it.
        if (s.size() < 22) s.resize(22, ' ');
        return s + " ";
    }
    Report& report_;
    Json list_ = Json::array();
    int count_ = 0;
};

// One call that gives an interface code, and one that gives a card result.
void interfaceStep(Session& s, Steps& steps, const std::string& step, int code,
                   const std::string& result = "ok") {
    // The library call has already been made, since its code arrives as an argument. The result
    // text is also built before the check, even for a failed call, so callers must pass text that
    // is valid in both cases.
    steps.run(step, [&] {
        s.check(step, code);
        return result;
    });
}

// Same as interfaceStep, but for functions that return a card result, which goes through
// checkCard() instead of check(). The two kinds of code must not be mixed up.
void cardStep(Session& s, Steps& steps, const std::string& step, int result,
              const std::string& text = "ok") {
    steps.run(step, [&] {
        s.checkCard(step, result);
        return text;
    });
}

// Ends the transaction when what was written reads back otherwise.
void compareStep(Steps& steps, bool same, const std::string& message) {
    // A match adds no step of its own, so the step count stays the number of calls that succeeded.
    if (same) return;
    steps.failed("compare", message);
    throw Failure("compare", -1, message);
}

void openSteps(Session& s, Steps& steps, const GlobalOptions& g) {
    char version[100] = {};
    s.api().JT_GetVersion(version, sizeof version);
    steps.ok("JT_GetVersion", version);
    steps.run("JT_OpenReader", [&] {
        s.openReader();
        return "handle " + std::to_string(s.handle()) + " on " + g.port;
    });
    char id[100] = {}, iface[100] = {};
    // The call gets a statement of its own because C++ does not fix the order in which arguments
    // are evaluated. Inside the interfaceStep call, the text could be built from the buffers
    // before they are filled.
    const int rc = s.api().JT_ReaderVersion(s.handle(), id, sizeof id, iface, sizeof iface);
    interfaceStep(s, steps, "JT_ReaderVersion", rc, std::string(id) + ", interface " + iface);
}

void openCardStep(Session& s, Steps& steps) {
    steps.run("JT_OpenCard", [&] {
        std::string serial;
        const int type = s.openCard(serial);
        return "card type " + std::to_string(type) + ", serial " + serial;
    });
}

// Reached only when all earlier steps succeeded. After a failure these calls are skipped, and the
// Session is destroyed while the exception unwinds.
void closeSteps(Session& s, Steps& steps) {
    interfaceStep(s, steps, "JT_CloseCard", s.closeCard());
    // Taken before closing, so the message does not depend on what handle() gives afterwards.
    const int h = s.handle();
    s.closeReader();
    steps.ok("JT_CloseReader", "handle " + std::to_string(h) + " closed");
}

void m1Transaction(Session& s, Steps& steps, const GlobalOptions& g) {
    openSteps(s, steps, g);
    interfaceStep(
        s, steps, "JT_LEDDisplay",
        s.api().JT_LEDDisplay(s.handle(), TOLLRDR_LED_FLASH, TOLLRDR_LED_OFF, TOLLRDR_LED_OFF),
        "red flashing, green and blue off");
    interfaceStep(s, steps, "JT_AudioControl", s.api().JT_AudioControl(s.handle(), 1, 0),
                  "one beep");
    openCardStep(s, steps);
    // Block 4 lies in sector 1; a fresh card has the transport key there.
    char key[] = "FFFFFFFFFFFF";
    interfaceStep(s, steps, "JT_LoadKey", s.api().JT_LoadKey(s.handle(), 0, 1, key),
                  "key A of sector 1");
    // Holds 16 bytes as 32 hex digits and the closing zero. It starts zeroed, so the text below is
    // a valid string even if the read fails. The old content is only shown, not put back: block 4
    // keeps the new entry after the demo.
    char before[33] = {};
    const int read1 = s.api().JT_ReadBlock(s.handle(), 0, 4, before);
    interfaceStep(s, steps, "JT_ReadBlock", read1, std::string("block 4 = ") + before);
    char entry[] = "0123456789ABCDEF0011223344556677";
    interfaceStep(s, steps, "JT_WriteBlock", s.api().JT_WriteBlock(s.handle(), 0, 4, entry),
                  std::string("block 4 := ") + entry);
    char after[33] = {};
    const int read2 = s.api().JT_ReadBlock(s.handle(), 0, 4, after);
    interfaceStep(s, steps, "JT_ReadBlock", read2, std::string("block 4 = ") + after);
    // Compares text, so the digits of entry must be written in the form JT_ReadBlock returns,
    // including upper case. A mismatch throws, which keeps the green light below from being
    // switched on.
    compareStep(steps, std::string(after) == entry, "block 4 reads back differently");
    interfaceStep(
        s, steps, "JT_LEDDisplay",
        s.api().JT_LEDDisplay(s.handle(), TOLLRDR_LED_OFF, TOLLRDR_LED_ON, TOLLRDR_LED_OFF),
        "green on: vehicle may pass");
    closeSteps(s, steps);
}

void cpcTransaction(Session& s, Steps& steps, const GlobalOptions& g) {
    openSteps(s, steps, g);
    openCardStep(s, steps);
    cardStep(s, steps, "SelectMF", s.api().SelectMF(s.handle()));
    // These buffers are not initialised, so their hex text is built only when the call returned 0.
    // For any other result an empty text is passed.
    unsigned char issuer[8], appNo[8], b16[1], b17[4], b21[4], sf0[1], sf1[1];
    const int mf = s.api().read_cpc_mf(s.handle(), issuer, appNo, b16, b17, b21, sf0, sf1);
    cardStep(
        s, steps, "read_cpc_mf", mf,
        mf == 0 ? "issuer " + sim::hexText(issuer, 8) + ", card " + sim::hexText(appNo, 8) : "");
    // JT_SamReset returns an interface code, unlike the card functions around it, hence the other
    // helper.
    interfaceStep(s, steps, "JT_SamReset", s.api().JT_SamReset(s.handle(), 2, 0), "PSAM socket 2");
    cardStep(s, steps, "psamStartUp", s.api().psamStartUp(s.handle()));
    cardStep(s, steps, "card_extend_auth", s.api().card_extend_auth(s.handle()),
             "ok (key derived in the PSAM)");
    cardStep(s, steps, "card_extend_auth2", s.api().card_extend_auth2(s.handle()),
             "ok (key derived in software)");
    cardStep(s, steps, "SelectDF", s.api().SelectDF(s.handle()));
    unsigned char entry[16] = {0x20, 0x25, 0x12, 0x22, 0x10, 0x30, 0x00, 0x01,
                               0x47, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    // What was written and what is read back both go through hexText, so comparing the two texts
    // is the same as comparing the bytes.
    const std::string entryHex = sim::hexText(entry, sizeof entry);
    cardStep(s, steps, "write_cpc_tracefile", s.api().write_cpc_tracefile(s.handle(), 0, entry, 16),
             "offset 0 := " + entryHex);
    // Zeroed, while entry is not all zeros: a read that reports success but fills nothing in still
    // fails the comparison.
    unsigned char back[16] = {};
    const int rd = s.api().read_cpc_tracefile(s.handle(), 0, back, 16);
    const std::string backHex = sim::hexText(back, sizeof back);
    cardStep(s, steps, "read_cpc_tracefile", rd, "offset 0 = " + backHex);
    compareStep(steps, backHex == entryHex, "the trace file reads back differently");
    closeSteps(s, steps);
}

// A simulator in this process with the variant's card kind, and its files
// in a temporary directory.
class LocalSimulator {
public:
    LocalSimulator(Variant variant, const std::string& port) {
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/tollrdr-demo-XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw ToolError("cannot make a temporary directory");
        dir_ = dir;
        sim::SimulatorOptions options;
        options.captureBytes = false;
        sim_ = std::make_unique<sim::Simulator>(options);
        sim::findCardKind(variant == Variant::Cpc ? "cpc" : "m1")->install(sim_->model());
        sim_->start();
        // The configuration takes the device name as it stands under /dev/, whereas device() gives
        // the full path for messages.
        sim::writeLaneFile(dir_, "tolvcomm.ini",
                           sim::configurationText(port, sim_->deviceName(), 115200));
        if (variant == Variant::Cpc) {
            sim::writeLaneFile(dir_, "cpckeys.ini",
                               sim::keyFileText(sim::kSimCpcStartUpKey, sim::kSimCpcRootKey), true);
        }
    }
    ~LocalSimulator() {
        // The simulator is stopped before its files go. loadVariant has made this directory the
        // working directory, so the process leaves it first; if that fails, the files stay. The
        // error code form of remove_all keeps file system errors from being thrown out of a
        // destructor.
        sim_->stop();
        if (::chdir("/") == 0) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    const std::string& dir() const { return dir_; }
    std::string device() const { return sim_->devicePath(); }

private:
    std::string dir_;
    std::unique_ptr<sim::Simulator> sim_;
};

int runDemo(Context& ctx) {
    // A copy, because the built-in simulator's directory is filled in below without changing
    // ctx.global.
    GlobalOptions g = ctx.global;
    // Before the built-in simulator's thread starts (it inherits the mask).
    interrupts::install();
    // Declared outside the inner block so that it outlives the library: the Session goes first,
    // then the loaded library, and last the simulator and its directory. This order also holds
    // when an exception is thrown.
    std::unique_ptr<LocalSimulator> local;
    // Only the option counts here. The simulator starts even when TOLLRDR_CONFIG_DIR is set, and
    // its directory then takes the place of that variable for loadVariant.
    if (!g.configDir) {
        local = std::make_unique<LocalSimulator>(g.variant, g.port);
        g.configDir = local->dir();
    }
    Report& r = ctx.report;
    {
        LoadedLibrary loaded;
        loadVariant(ctx, g, loaded);
        const Library& library = loaded.library;
        const bool cpc = g.variant == Variant::Cpc;
        r.root().set("built_in_simulator", Json::boolean(local != nullptr));
        r.line(std::string("== ") + (cpc ? "CPC" : "M1") + " lane transaction on " + g.port +
               (local ? " of the built-in simulator (" + local->device() + "): no reader is used"
                      : " as configured in " + *g.configDir) +
               ", library " + library.path());
        Steps steps(r);
        bool ok = true;
        std::string failure;
        try {
            Session s(library, g.port, loaded.tap.get());
            if (cpc) {
                // A null entry point means the library does not have this function, as when --lib
                // names a library of the other variant. Testing it here avoids a call through a
                // null pointer later.
                if (!library->read_cpc_mf)
                    throw UsageError(library.path() + " is not the CPC variant");
                cpcTransaction(s, steps, g);
            } else {
                if (!library->JT_ReadBlock)
                    throw UsageError(library.path() + " is not the M1 variant");
                m1Transaction(s, steps, g);
            }
        } catch (const Failure& f) {
            // The failure is kept instead of passed on at once, so that the variant and the steps
            // up to the failed one still reach the JSON report. It is then thrown again as a
            // Failure of "demo" with the same message.
            ok = false;
            failure = f.what();
        }
        r.root().set("variant", Json::string(variantName(g.variant)));
        r.root().set("steps", steps.list());
        if (!ok) {
            r.line("== FAILED after " + std::to_string(steps.count()) + " steps");
            throw Failure("demo", -1, failure);
        }
        // A full run gives 13 steps for M1 and 15 for CPC.
        r.line("== done: " + std::to_string(steps.count()) + " steps, all ok");
    }
    return 0;
}

}  // namespace

Command demoCommand() {
    // The values follow the member order of Command. needsLibrary is false because runDemo loads
    // the library itself, once the configuration directory exists. Both argument limits are 0, so
    // positional arguments are refused.
    return {"demo",
            "demo",
            "Runs the lane transaction of the variant and prints every step and its result.\n"
            "M1: open the reader, versions, LEDs and beep, open the M1 card, load the key,\n"
            "read block 4, write it, read it back, close card and reader. CPC: open the\n"
            "reader and the pass card, read_cpc_mf, PSAM start-up, card_extend_auth and\n"
            "card_extend_auth2, write and read back the trace file, close. With --config-dir\n"
            "it uses the reader configured there (for instance a tollrdr-sim); without, it\n"
            "starts a simulator inside this process and says so on its first line (and\n"
            "\"built_in_simulator\": true with --json).\n",
            {},
            {},
            false,
            runDemo,
            0,
            0};
}

}  // namespace tollrdr::tool
