#include "account/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/temp_home.h"

namespace {

class DeviceTest : public TempHomeTest {
  protected:
    // Sources whose files live in the test's directory; a file is written only when given.
    Device::Sources sources(const char* machineId, const char* productName, const char* osRelease,
                            std::string kernel = "6.1.0-18-amd64") {
        Device::Sources s;
        auto dir = tempHome_.root();
        s.machineId = dir / "machine-id";
        s.productName = dir / "product_name";
        s.osRelease = dir / "os-release";
        for (auto [path, text] : {std::pair{s.machineId, machineId},
                                  {s.productName, productName},
                                  {s.osRelease, osRelease}}) {
            std::filesystem::remove(path);
            if (text) std::ofstream(path, std::ios::binary) << text;
        }
        s.kernelRelease = std::move(kernel);
        s.hostName = "box";
        s.userName = "anna";
        return s;
    }
};

TEST_F(DeviceTest, OsVersionFromOsReleaseElseKernel) {
    struct {
        const char* osRelease;  // nullptr: no file
        std::string kernel;
        const char* want;  // nullptr: any well-formed version
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "6.1.0-18-amd64", "12.0.0"},
        {"VERSION_ID=\"22.04\"\n", "5.15.0-91-generic", "22.4.0"},
        {"VERSION_ID=3.19.1\n", "6.6.0", "3.19.1"},
        {"VERSION_ID='39'\n", "6.5.6", "39.0.0"},
        {"VERSION_ID=\"1.2.3.4\"\n", "6.1.0", "1.2.3"},
        {"  VERSION_ID=\"15.5\"  \r\n", "6.1.0", "15.5.0"},
        {"# VERSION_ID=\"9\"\nID=arch\n", "6.7.4-arch1-1", "6.7.4"},
        {"ID=gentoo\nVERSION_ID=\"rolling\"\n", "6.1.0-18-amd64", "6.1.0"},
        {"VERSION_ID=\"unterminated\n", "6.1.0-18-amd64", "6.1.0"},
        {nullptr, "6.2", "6.2.0"},
        {nullptr, "", "0.0.0"},
        {"VERSION_ID=\"99999999999999999999999.1\"\n", "6.1.0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.osRelease ? c.osRelease : "(no file)");
        std::string got = Device::osVersion(sources("id", "pc", c.osRelease, c.kernel));
        if (c.want)
            EXPECT_EQ(got, c.want);
        else  // a number too large to read: some version, no crash
            EXPECT_EQ(std::count(got.begin(), got.end(), '.'), 2) << got;
    }
}

TEST_F(DeviceTest, ModelWithoutLineBreaksElseLinuxPc) {
    struct {
        const char* productName;
        std::string want;
    } cases[] = {
        {"ThinkPad X1 Carbon Gen 9\n", "ThinkPad X1 Carbon Gen 9"},
        {"Stand\r\nard\vPC\f (Q35\xC2\x85 + ICH9\xE2\x80\xA8, 2009)\xE2\x80\xA9",
         "StandardPC (Q35 + ICH9, 2009)"},
        {"\n", "Linux PC"},
        {"", "Linux PC"},
        {nullptr, "Linux PC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.productName ? c.productName : "(no file)");
        EXPECT_EQ(Device::model(sources("id", c.productName, nullptr)), c.want);
    }
}

TEST_F(DeviceTest, HwidHashesTheMachineIdElseHostAndUser) {
    // SHA-256 of "kavelo:linux:" + the value, first 16 bytes, computed with sha256sum.
    const std::string ofMachineId = "b0f4417c70200ed5159599090c027bb3";
    const std::string ofBoxAnna = "69fc3cec067343d82e22583d6931cd54";
    EXPECT_EQ(Device::hwid(sources("0123456789abcdef0123456789abcdef\n", "pc", nullptr)),
              ofMachineId);
    EXPECT_EQ(Device::hwid(sources("0123456789abcdef0123456789abcdef", "pc", nullptr)),
              ofMachineId);
    EXPECT_EQ(Device::hwid(sources(nullptr, "pc", nullptr)), ofBoxAnna);
    EXPECT_EQ(Device::hwid(sources(" \n", "pc", nullptr)), ofBoxAnna);

    auto other = sources(nullptr, "pc", nullptr);
    other.userName = "boris";
    std::string id = Device::hwid(other);
    EXPECT_NE(id, ofBoxAnna);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(DeviceTest, HeadersInOrderFromTheSources) {
    auto h = Device::headersFor(
        sources("0123456789abcdef0123456789abcdef\n", "ThinkPad X1\n", "VERSION_ID=\"22.04\"\n"));
    HTTP::Headers want = {{"x-hwid", "b0f4417c70200ed5159599090c027bb3"},
                          {"x-device-os", "Linux"},
                          {"x-ver-os", "22.4.0"},
                          {"x-device-model", "ThinkPad X1"}};
    EXPECT_EQ(h, want);
    // The machine's own set has the same names and a well-formed version.
    ASSERT_EQ(Device::headers().size(), 4u);
    EXPECT_EQ(Device::headers()[0].second, Device::hwid());
    EXPECT_EQ(Device::headers()[1].second, "Linux");
    EXPECT_EQ(Device::headers()[2].second, Device::osVersion());
}

}  // namespace
