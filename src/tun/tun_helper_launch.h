#pragma once
// What the application and the privileged helper agree on for launching the helper.
namespace TunHelperLaunch {

// First argument that turns the application's executable into the privileged helper.
inline constexpr const char* helperArg = "--tun-helper";
// Shown by the administrator prompt before the helper starts.
inline constexpr const char* adminPrompt =
    "KAVELOVPN заблокирует исходящий IPv6 для всех приложений в системном файрволе nftables. "
    "Правило останется после отключения VPN.";

}  // namespace TunHelperLaunch
