#pragma once
// A link the desktop opened the application with (its own schemes or a subscription address),
// handed to the controller.
#include <string>

class Controller;

namespace LinkHandoff {
void deliver(Controller& controller, const std::string& link);
}  // namespace LinkHandoff
