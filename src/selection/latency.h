#pragma once
// How the servers' latency is measured: the probe method, its limits and the probe workers.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "subscription/profile.h"

class ThreadPool;

namespace Latency {

// Through a ping core of the server's own, or by TCP connect to its probe address.
enum class Method { proxy, tcp };

inline constexpr double proxyTimeoutSec = 6;
inline constexpr int tcpTimeoutMs = 1500;
inline constexpr size_t proxyParallel = 5;
inline constexpr size_t tcpParallel = 64;

// "proxy" as the setting asks when the core is installed, TCP otherwise.
Method method(const std::string& pingMode);
size_t parallel(Method method);
// One measurement: milliseconds, or -1 for no answer. Blocking.
int probe(const ProfilePtr& profile, Method method);
// The servers worth probing: those with a probe address, the first of each key, in order.
std::vector<ProfilePtr> targets(const std::vector<ProfilePtr>& profiles);

// The workers the probes run on. A proxy probe waits for route measurements of its own on the
// shared pool, so probes never run there: a pool full of waiting probes would leave none of
// its threads for the measurements they wait for.
ThreadPool& probeWorkers();
// Runs work(0) ... work(count - 1) on the probe workers, in that order, at most `limit` at a
// time, and returns when all have finished. No worker sits waiting for a turn.
void forEachLimited(size_t count, size_t limit, const std::function<void(size_t)>& work);

}  // namespace Latency
