#pragma once
#include <string>

namespace Platform {
// A random (version 4) UUID in its canonical upper-case text form, from the system's
// cryptographic random source.
std::string randomUuid();
}  // namespace Platform
