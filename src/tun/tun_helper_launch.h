#pragma once
// What the application and the privileged helper agree on for launching the helper.
namespace TunHelperLaunch {

// The helper's place in the install tree (and in the build tree, which has the same layout).
inline constexpr const char* helperPath = "lib/kavelo/kavelo-tun-helper";
// Shown by the administrator prompt before the helper starts.
inline constexpr const char* adminPrompt =
    "KAVELOVPN заблокирует исходящий IPv6 для всех приложений в системном файрволе nftables. "
    "Правило останется после отключения VPN.";

}  // namespace TunHelperLaunch
