#pragma once
// A private home directory for one test.
//
//   TEST_F(TempHomeTest, Something) { Paths::write(Paths::subFile(), "x"); ... }
//
// or, inside any test, `TempHome home;` for the same effect in a narrower scope.
//
// While a TempHome lives, HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR (mode 0700)
// point into a fresh temporary directory, DBUS_SESSION_BUS_ADDRESS is unset (so the vault key
// goes to the key file, never to a real keyring) and Paths is reset so that it reads the new
// locations. On destruction the previous environment is restored, Paths is reset again and the
// directory is removed. One TempHome at a time per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

class TempHome {
  public:
    struct Options {
        // Keep the session bus variable: for tests that run inside a private bus with a
        // Secret Service of their own.
        bool keepSessionBus = false;
    };

    TempHome();
    explicit TempHome(Options options);
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    // The temporary directory; HOME is root()/home.
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path dataHome() const { return root_ / "data"; }
    std::filesystem::path configHome() const { return root_ / "config"; }
    std::filesystem::path runtimeDir() const { return root_ / "runtime"; }

  private:
    void set(const char* name, const std::optional<std::string>& value);

    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// A gtest fixture holding one TempHome for the whole test.
class TempHomeTest : public ::testing::Test {
  protected:
    TempHome tempHome_;
};
