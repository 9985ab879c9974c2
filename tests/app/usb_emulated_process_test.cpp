// The telvane executable on real-hardware settings (no TELVANE_SIMULATION), its libusb replaced
// by the USB emulator (tests/d2xx/usb_emulator) so that the real libftdi1 drives emulated chips
// with the simulator's Modbus slaves behind them: which chips it opens, passes over or cannot
// open, the remote devices it finds behind the maker's chips, and a chip pulled and plugged
// back, as its operator log tells them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>

#include "tests/link/child_process.h"
#include "tests/win/test_environment.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a sanitizer build of the server is several times slower.
constexpr auto kPatience = 60s;

std::string binaryDir() {
    const char* dir = std::getenv("TELVANE_BINARY_DIR");
    return dir != nullptr ? dir : ".";
}

// How the server is started: the file itself, or in a cross build (TELVANE_EXECUTABLE) a script
// that runs it under the emulator.
std::string executable() {
    const char* given = std::getenv("TELVANE_EXECUTABLE");
    return given != nullptr ? given : binaryDir() + "/telvane";
}

std::string device(int address, int typeCode, int serial) {
    return R"({"address": )" + std::to_string(address) + R"(, "type_code": )" +
           std::to_string(typeCode) + R"(, "serial": )" + std::to_string(serial) +
           R"(, "channels": [{"name": "C", "measure": "u", "value": 1, "freq": 1,
           "min_level": 0, "max_level": 9, "reference": 1, "sense": 1, "resolution": 1}]})";
}

std::string chip(const std::string& name, int type, const std::string& description,
                 const std::string& serial, const std::string& devices) {
    return R"({"name": ")" + name + R"(", "type": )" + std::to_string(type) +
           R"(, "manufacturer": "Orvex", "description": ")" + description + R"(", "serial": ")" +
           serial + R"(", "user_area": {"baud": 19200, "odd_parity": false},
           "bus": {"baud": 19200, "parity": "none", "devices": [)" +
           devices + "]}}";
}

class UsbEmulatedServer : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string bus =
            R"({"time_scale": 1, "chips": [)" +
            chip("hub", 8, "Orvex RS-485 Hub", "OX8H00417",
                 device(2, 2, 100231) + ", " + device(3, 8, 200518)) +
            ", " + chip("box", 5, "Orvex RS-232", "OX2R0005", device(5, 2, 100777)) + ", " +
            chip("other", 5, "FT232R USB UART", "A50285BI", device(2, 2, 1)) + ", " +
            chip("tty", 5, "Orvex Terminal", "OX2R0006", "") + ", " +
            chip("locked", 5, "Orvex Locked", "OX2R0007", "") + ", " +
            chip("dualA", 6, "Dual RS232-HS A", "FT2D0001A", device(2, 2, 2)) + ", " +
            chip("dualB", 6, "Dual RS232-HS B", "FT2D0001B", "") + "]}";
        const std::string chips = R"({"bus_file": "bus.json", "sysfs": "sys",
          "control": "control", "chips": [
          {"name": "hub", "family": "232H", "uarts": ["hub"], "bus": 1, "ports": [2, 1]},
          {"name": "box", "family": "232R", "uarts": ["box"], "bus": 1, "ports": [3],
           "faults": [{"fault": "control_timeout", "request": "baud_rate", "count": 1}]},
          {"name": "other", "family": "232R", "uarts": ["other"], "bus": 1, "ports": [4]},
          {"name": "tty", "family": "232R", "uarts": ["tty"], "bus": 1, "ports": [5],
           "held_by": "ftdi_sio"},
          {"name": "locked", "family": "232R", "uarts": ["locked"], "bus": 1, "ports": [6],
           "access": false},
          {"name": "dual", "family": "2232H", "uarts": ["dualA", "dualB"], "bus": 2,
           "ports": [1], "description": "Dual RS232-HS", "serial": "FT2D0001"}]})";
        testing_env::writeFile(folder / "bus.json", bus);
        testing_env::writeFile(folder / "chips.json", chips);
        for (const char* sub : {"hive", "run", "home"}) {
            std::filesystem::create_directory(folder.path() / sub);
        }
        // The child inherits this process's environment: the server's settings of the caller
        // go, the emulator's come.
        for (const char* name : {"TELVANE_SIMULATION", "TELVANE_MQTT_URL", "NOTIFY_SOCKET",
                                 "JOURNAL_STREAM", "TELVANE_LOG_LEVEL"}) {
            ::unsetenv(name);
        }
        ::setenv("LD_LIBRARY_PATH", (binaryDir() + "/tests/usb_emulator").c_str(), 1);
        ::setenv("TELVANE_USB_EMULATOR", (folder / "chips.json").c_str(), 1);
        ::setenv("TELVANE_SYSFS", (folder / "sys").c_str(), 1);
        ::setenv("TELVANE_REGISTRY", (folder / "hive/registry.reg").c_str(), 1);
        ::setenv("TELVANE_OPCUA_ENDPOINT", "opc.tcp://127.0.0.1:0", 1);
        ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
        ::setenv("HOME", (folder / "home").c_str(), 1);
    }

    // Hands a command to the emulator inside the server.
    void command(const std::string& line) {
        const int fd = ::open((folder / "control").c_str(), O_WRONLY);
        ASSERT_LE(0, fd);
        const std::string text = line + "\n";
        ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
        ::close(fd);
    }

    testing_env::TempFolder folder;
};

TEST_F(UsbEmulatedServer, OpensTheMakersChipsFindsTheirDevicesAndFollowsAPulledChip) {
    ChildProcess server({executable()});
    ASSERT_TRUE(server.started());
    const std::string hub = "Orvex RS_000000OX8H00417";
    const std::string box = "Orvex RS_0000000OX2R0005";
    for (const std::string& line :
         {"USB device \"" + hub + "\" opened", "USB device \"" + box + "\" opened",
          "Remote device \"" + hub + ".TM-100_100231\" found at bus address 2",
          "Remote device \"" + hub + ".PR-100_200518\" found at bus address 3",
          "Remote device \"" + box + ".TM-100_100777\" found at bus address 5",
          std::string("warning: USB device \"Orvex Terminal\" (serial OX2R0006) seen, passed "
                      "over: another program has it open"),
          std::string("warning: FTDI chip 1-6 (\"Orvex Locked\") cannot be opened: libftdi "
                      "error -4, no access to it? (see \"Real hardware\" in the README)"),
          std::string("warning: USB device \"Orvex Locked\" (serial OX2R0007) seen, not "
                      "opened: "),
          // The box's first baud rate request timed out while it was being opened.
          std::string("warning: FTDI chip 1-3 (\"Orvex RS-232\") cannot be opened: libftdi "
                      "error -7 (see \"Real hardware\" in the README)"),
          std::string("warning: USB device \"Orvex RS-232\" (serial OX2R0005) seen, not "
                      "opened: ")}) {
        EXPECT_TRUE(server.awaitLine(line, kPatience)) << line << "\n" << server.output();
    }

    // Pulled: the chip is marked lost, its devices not connected, and the others go on.
    command("unplug hub");
    const auto pulled = Clock::now();
    const std::string lost = "USB device \"" + hub + "\" lost: ";
    ASSERT_TRUE(server.awaitLine(lost, kPatience)) << server.output();
    std::cout
        << "[ measured ] pulled chip marked lost after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pulled).count()
        << " ms\n";
    EXPECT_NE(server.output().find(lost + "it no longer answers its chip ID; it and its 2 remote "
                                          "devices are marked not connected"),
              std::string::npos)
        << server.output();

    // Plugged back at a new address: opened again and its devices found again.
    command("plug hub");
    EXPECT_TRUE(server.awaitLine("USB device \"" + hub + "\" back, opened again", kPatience))
        << server.output();

    // Nothing said of the chips that are not the maker's, and each refusal said once.
    const std::string out = server.output();
    EXPECT_EQ(std::string::npos, out.find("FT232R USB UART")) << out;
    EXPECT_EQ(std::string::npos, out.find("Dual RS232-HS")) << out;
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(2u, count("cannot be opened")) << out;
    EXPECT_EQ(1u, count("passed over: another program has it open")) << out;
    EXPECT_EQ(0u, count("error:")) << out;
    EXPECT_EQ(0u, count("Sanitizer")) << out;  // a sanitizer build's report, if any
}

}  // namespace
