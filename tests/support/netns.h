#pragma once
// Runs test code in a network namespace of its own, made for the occasion: only a loopback
// interface (brought up) until the code adds more with `ip`. The namespace belongs to one thread
// and disappears with it; programs started from that thread live in it too.
#include <functional>

// False when the namespace cannot be made (not root): the caller skips.
bool inNewNetworkNamespace(const std::function<void()>& body);
