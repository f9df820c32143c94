#pragma once
// The machine is about to power off or reboot: logind's PrepareForShutdown(true) on the system
// bus. Nothing is watched when there is no system bus.
#include <functional>
#include <memory>

class PowerOffWatch {
  public:
    virtual ~PowerOffWatch() = default;
    // `onPowerOff` runs on the thread-default main context of the caller, once per signal from
    // logind itself (signals of other senders are ignored). Nothing when no system bus answers.
    static std::unique_ptr<PowerOffWatch> logind(std::function<void()> onPowerOff);
};
