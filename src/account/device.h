#pragma once
// The machine as the service sees it: a stable anonymous identifier and the request headers that
// describe the device.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/http.h"

namespace Device {
inline constexpr char os[] = "Linux";

// Where the device values come from; system() names this machine's files and names, tests give
// their own.
struct Sources {
    std::filesystem::path machineId = "/etc/machine-id";
    std::filesystem::path productName = "/sys/devices/virtual/dmi/id/product_name";
    std::filesystem::path osRelease = "/etc/os-release";
    std::string kernelRelease;
    std::string hostName;
    std::string userName;

    static Sources system();
};

// 32 lower-case hex digits: the first half of SHA-256 over "kavelo:linux:" and the machine id,
// or the host name and user name when there is no machine id. Read again on every call.
std::string hwid(const Sources& from = Sources::system());
// The hardware model without line breaks; "Linux PC" when that leaves nothing.
std::string model(const Sources& from = Sources::system());
// The system's version as major.minor.patch: VERSION_ID of os-release, else the kernel release.
std::string osVersion(const Sources& from = Sources::system());
// A dotted version as three decimal numbers, missing or unreadable ones 0: "22.04" -> "22.4.0",
// "6.1.0-18-amd64" -> "6.1.0".
std::string triple(std::string_view version);

// "x-hwid", "x-device-os", "x-ver-os", "x-device-model", in that order.
HTTP::Headers headersFor(const Sources& from);
// headersFor(Sources::system()), made once on first use.
const HTTP::Headers& headers();
}  // namespace Device
