// The kinds of device a port's name can name, in one table: the first kind
// whose test the name passes is the port's. A new kind is one file (its
// VComDevice) and one row here.
#include "net_url.h"
#include "vcomport_io.h"

namespace {

struct DeviceKind {
    bool (*names)(const char* PortName);
    std::unique_ptr<VComDevice> (*make)(const char* PortName);
};

bool NamesNetPort(const char* PortName) { return PortName != nullptr && IsNetUrl(PortName); }
bool NamesAnyDevice(const char*) { return true; }
std::unique_ptr<VComDevice> MakeSerial(const char*) { return MakeSerialDevice(); }

const DeviceKind kKinds[] = {
    {NamesNetPort, MakeNetDevice},  // "socket://host:port", "rfc2217://host:port"
    {NamesAnyDevice, MakeSerial},   // the platform's serial line: every other name
};

}  // namespace

std::unique_ptr<VComDevice> VComDevice::ForPort(const char* PortName) {
    for (const DeviceKind& kind : kKinds) {
        if (kind.names(PortName)) return kind.make(PortName);
    }
    return MakeSerialDevice();
}
