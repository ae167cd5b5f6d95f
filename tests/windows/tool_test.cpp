// tollrdr.exe under wine against the simulator on a pty mapped as a COM
// port: each case copies the program and the DLL into a directory of its
// own with the TOLVCOMM.INI it needs, runs the program as a user would
// (its output to files) and checks the exit status, what it printed and
// the records that reached the reader.
#include <windows.h>

#include <fstream>
#include <sstream>

#include "dll_case.h"
#include "harness.h"
#include "sim_control.h"
#include "win_checks.h"

namespace {

using wintest::DllCase;
using wintest::SimControl;

constexpr const char* kDll = "tollrdr_m1.dll";
constexpr const char* kExe = "tollrdr.exe";
constexpr int kPort = 8;
constexpr int kWaitMs = 3000;
// Far more than any command here takes (a silent reader's open: 4 s).
constexpr DWORD kRunLimitMs = 60000;

struct Run {
    DWORD status = 9999;
    std::string out;  // without CRs
    std::string err;
    std::vector<std::string> outLines() const { return wintest::lines(out); }
};

std::string withoutCr(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The program and the DLL in a fresh directory.
class ToolCase {
public:
    explicit ToolCase(const std::string& name) : dll_(kDll, "tool_" + name) {
        CopyFileA((DllCase::programDir() + "..\\..\\tools\\" + kExe).c_str(),
                  dll_.path(kExe).c_str(), FALSE);
    }

    void writeIni(const std::string& text) { dll_.writeFile("TOLVCOMM.INI", text); }
    void writeFile(const std::string& name, const std::string& text) { dll_.writeFile(name, text); }
    std::string path(const std::string& name) const { return dll_.path(name); }

    // Runs "tollrdr.exe ARGS" in the case directory; stdin is empty.
    Run run(const std::string& args) {
        Run r;
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        const std::string outName = dll_.path("out.txt"), errName = dll_.path("err.txt");
        HANDLE out = CreateFileA(outName.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE err = CreateFileA(errName.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out;
        si.hStdError = err;
        si.hStdInput = in;
        PROCESS_INFORMATION pi{};
        std::string command = "\"" + dll_.path(kExe) + "\" " + args;
        const std::string dir = dll_.path("");
        const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                            nullptr, dir.c_str(), &si, &pi);
        CloseHandle(out);
        CloseHandle(err);
        CloseHandle(in);
        if (!started) {
            r.err = "cannot start " + command;
            return r;
        }
        if (WaitForSingleObject(pi.hProcess, kRunLimitMs) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 9998);
            WaitForSingleObject(pi.hProcess, kRunLimitMs);
        }
        GetExitCodeProcess(pi.hProcess, &r.status);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        r.out = withoutCr(dll_.readFile("out.txt"));
        r.err = withoutCr(dll_.readFile("err.txt"));
        return r;
    }

private:
    DllCase dll_;
};

// A TOLVCOMM.INI with the trace on at `level` into lane.log.
std::string tracedIni(int level, const std::string& comms = "") {
    return "[COMMS]\r\n" + comms + "\r\n[LOGGING]\r\nLogToFileOn=YES\r\nLogFileName=lane.log\r\n" +
           "LogLevel=" + std::to_string(level) + "\r\n";
}

void report(const Run& r) {
    std::printf("exit %lu\n--- out\n%s--- err\n%s---\n", static_cast<unsigned long>(r.status),
                r.out.c_str(), r.err.c_str());
}

TEST_CASE(info_prints_the_library_and_the_reader) {
    SimControl sim;
    REQUIRE(sim.start(kPort));
    REQUIRE(sim.ok("version 8 SIMR-2.1.0"));
    ToolCase t("info");
    t.writeIni(tracedIni(1));
    const Run r = t.run("--port COM8 info");
    CHECK_EQ(r.status, 0ul);
    const std::vector<std::string> expected = {"library      DLL_KMT_V4.0.0.3",
                                               "variant      m1",
                                               "port         COM8",
                                               "handle       1",
                                               "reader       KMT_SIMR_V2.1.0",
                                               "interface    KMTAPI_V2.0",
                                               "status       0"};
    CHECK(r.outLines() == expected);
    if (r.outLines() != expected) report(r);
    // No ModeReader8: the DLL opens COM8 itself, at its default settings.
    CHECK(has(r.err, "tollrdr: warning: COM8 has no ModeReader8 in [COMMS] of "));
    CHECK(has(r.err, "TOLVCOMM.INI: the DLL opens it at 38400 baud, its default\n"));
    const auto recs = sim.records(kPort);
    REQUIRE(!recs.empty());
    CHECK_EQ(recs.front(), std::string("010000000000"));
    CHECK_EQ(recs.back(), std::string("08"));
    // The same as one JSON object.
    const Run j = t.run("--port COM8 --json info");
    CHECK_EQ(j.status, 0ul);
    CHECK(has(j.out, "\"reader\":\"KMT_SIMR_V2.1.0\""));
    CHECK(has(j.out, "\"exit_status\":0"));
}

TEST_CASE(apdu_sends_its_bytes_and_prints_the_reply) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "cpu"));
    ToolCase t("apdu");
    t.writeIni(tracedIni(1));
    const Run r = t.run("--port COM8 apdu 00A40000023F00");
    CHECK_EQ(r.status, 0ul);
    CHECK(has(r.out, "Sending: 00A40000023F00"));
    CHECK(has(r.out, "(SW 9000)"));
    if (r.status != 0) report(r);
    CHECK(wintest::contains(sim.records(kPort), "A500000700A40000023F00"));
    // A malformed APDU is refused before the reader is opened.
    sim.clear(kPort);
    const Run bad = t.run("--port COM8 apdu 00A4000G");
    CHECK_EQ(bad.status, 2ul);
    CHECK(has(bad.err, "bad APDU 00A4000G"));
    CHECK(sim.records(kPort).empty());
}

TEST_CASE(led_sets_the_three_leds) {
    SimControl sim;
    REQUIRE(sim.start(kPort));
    ToolCase t("led");
    t.writeIni(tracedIni(1));
    const Run r = t.run("--port COM8 led on off flash");
    CHECK_EQ(r.status, 0ul);
    if (r.status != 0) report(r);
    CHECK_EQ(sim.send("leds 8"), std::string("OK 1 0 2"));
    // What JT_LEDDisplay(1, 2, 3) sends: the two LED records between the
    // open and the close.
    const auto recs = sim.records(kPort);
    REQUIRE(recs.size() == 4);
    CHECK_EQ(recs[1], std::string("050405"));
    CHECK_EQ(recs[2], std::string("040301"));
    const Run bad = t.run("--port COM8 led on off purple");
    CHECK_EQ(bad.status, 2ul);
    CHECK(has(bad.err, "bad LED value"));
}

TEST_CASE(wait_card_times_out_then_finds_the_card) {
    SimControl sim;
    REQUIRE(sim.start(kPort));
    ToolCase t("wait_card");
    t.writeIni(tracedIni(1));
    const Run none = t.run("--port COM8 wait-card --timeout 300 --interval 50");
    CHECK_EQ(none.status, 1ul);
    CHECK(has(none.err, "no card in the field within 300 ms"));
    // The reader was closed again: the next run opens it as before.
    REQUIRE(sim.ok("card 8 m1"));
    const Run found = t.run("--port COM8 wait-card --timeout 10000");
    CHECK_EQ(found.status, 0ul);
    CHECK(found.outLines() ==
          (std::vector<std::string>{"card         1 M1 card", "serial       12345678"}));
    if (found.status != 0) report(found);
}

TEST_CASE(trace_decode_reads_the_dll_trace) {
    SimControl sim;
    REQUIRE(sim.start(kPort));
    ToolCase t("trace");
    t.writeIni(tracedIni(2));
    REQUIRE(t.run("--port COM8 led on on on").status == 0);
    const Run r = t.run("trace decode lane.log");
    CHECK_EQ(r.status, 0ul);
    if (r.status != 0) report(r);
    // The LED request as it went to the reader, and its answer.
    CHECK(has(r.out, "  ->  "));
    CHECK(has(r.out, "  <-  "));
    CHECK(has(r.out, "JT_LEDDisplay"));
    const Run missing = t.run("trace decode nothing.log");
    CHECK_EQ(missing.status, 1ul);
    CHECK(has(missing.err, "nothing.log"));
}

TEST_CASE(monitor_reports_the_card_in_the_field) {
    SimControl sim;
    REQUIRE(sim.start(kPort, "m1"));
    ToolCase t("monitor");
    t.writeIni(tracedIni(1));
    const Run r = t.run("--port COM8 monitor --count 1 --interval 50 --timeout 10000");
    CHECK_EQ(r.status, 0ul);
    const auto lines = r.outLines();
    REQUIRE(lines.size() == 2);
    // "2027-01-04 10:11:12.345  watching COM8 (Ctrl-C ends)", then the card.
    CHECK(lines[0].size() > 25 && lines[0][4] == '-' && lines[0][19] == '.');
    CHECK(has(lines[0], "  watching COM8 (Ctrl-C ends)"));
    CHECK(has(lines[1], "  card in   1 M1 card  serial 12345678"));
    if (lines.size() != 2 || !has(lines[1], "card in")) report(r);
}

struct DoctorRow {
    const char* name;
    const char* comms;  // [COMMS] lines of TOLVCOMM.INI; null: no file at all
    const char* port;   // --port
    int readerBaud;     // the simulated reader's only speed (0: any)
    DWORD status;
    const char* expected;  // a line of the output
};

TEST_CASE(doctor_walks_the_chain_and_stops_at_the_broken_link) {
    const DoctorRow rows[] = {
        {"every_link", "", "COM8", 0, 0, "== every link answers: COM8, the reader and the DLL"},
        {"no_ini", nullptr, "COM8", 0, 1, "config   FAILED  no TOLVCOMM.INI beside the DLL in "},
        {"no_port", "", "COM97", 0, 1, "device   FAILED  COM97 does not exist"},
        // Mapped to a network port: its checks instead of the COM port's.
        {"network_port", "COM8=socket://127.0.0.1:9", "COM8", 0, 1,
         "connect  FAILED  127.0.0.1:9: "},
        {"other_speed", "", "COM8", 9600, 1,
         "line     FAILED  reader answers at 9600, TOLVCOMM.INI says 38400 (its default)"},
        {"number_overridden", "ModeReader8=COM8:9600,N,8,1", "COM8", 115200, 0,
         "port     ok      COM8 at 115200 baud (ModeReader8=COM8:9600,N,8,1); "
         "ModeReader8=COM8:9600,N,8,1: the line runs at 115200,N,8,1 (a speed given as a number "
         "is overridden; a BAUDS list sets other speeds)"},
    };
    for (const DoctorRow& row : rows) {
        SimControl sim;
        REQUIRE(sim.start(kPort));
        REQUIRE(sim.ok("readerbaud 8 " + std::to_string(row.readerBaud)));
        ToolCase t(std::string("doctor_") + row.name);
        if (row.comms) t.writeIni(std::string("[COMMS]\r\n") + row.comms + "\r\n");
        const Run r = t.run(std::string("--port ") + row.port + " doctor");
        const auto lines = r.outLines();
        const bool ok = r.status == row.status && wintest::countPrefix(lines, row.expected) == 1;
        if (!ok) {
            std::printf("doctor row %s:\n", row.name);
            report(r);
        }
        CHECK(ok);
        if (row.status == 0) {
            for (const char* check :
                 {"config ", "port ", "device ", "line ", "library ", "reader ", "card "}) {
                CHECK_EQ(wintest::countPrefix(lines, check), size_t{1});
            }
        }
    }
}

TEST_CASE(commands_without_a_windows_form_say_so) {
    ToolCase t("unavailable");
    t.writeIni(tracedIni(1));
    for (const char* command : {"demo", "ports", "m1-dump dump.txt", "m1-restore dump.txt"}) {
        const Run r = t.run(command);
        CHECK_EQ(r.status, 1ul);
        const std::string name = std::string(command).substr(0, std::string(command).find(' '));
        if (!has(r.err, name + " is not available on Windows: ")) report(r);
        CHECK(has(r.err, name + " is not available on Windows: "));
    }
    const Run help = t.run("--help");
    CHECK_EQ(help.status, 0ul);
    CHECK(has(help.out, "\n  demo  (not available on Windows)\n"));
    CHECK(has(help.out, "\n  doctor [--port COMn]\n"));
    CHECK(has(help.out, "  --config-dir DIR    not available on Windows"));
    const Run dir = t.run("--config-dir C:\\ info");
    CHECK_EQ(dir.status, 2ul);
    CHECK(has(dir.err, "--config-dir is not available on Windows"));
}

TEST_CASE(failed_open_says_why_then_the_next_run_works) {
    SimControl sim;
    REQUIRE(sim.start(kPort));
    REQUIRE(sim.ok("silent 8 1"));
    ToolCase t("silent");
    t.writeIni(tracedIni(1));
    const Run r = t.run("--port COM8 info");
    CHECK_EQ(r.status, 1ul);
    // The DLL's GBK text, in UTF-8.
    CHECK(has(r.err, "tollrdr: JT_OpenReader(COM8) failed: -2000 其他错误 (other error)"));
    CHECK(has(r.err, "tollrdr doctor --port COM8"));
    CHECK(has(r.err, "; the library says: "));
    if (r.status != 1 || !has(r.err, "; the library says: ")) report(r);
    // Without the trace the failure says how to get the reasons.
    t.writeIni("[COMMS]\r\n");
    const Run quiet = t.run("--port COM8 info");
    CHECK_EQ(quiet.status, 1ul);
    CHECK(has(quiet.err, "switch it on in TOLVCOMM.INI beside the DLL"));
    REQUIRE(sim.ok("silent 8 0"));
    const Run back = t.run("--port COM8 info");
    CHECK_EQ(back.status, 0ul);
    if (back.status != 0) report(back);
}

}  // namespace

int main(int argc, char** argv) { return wintest::runAll(argc, argv); }
