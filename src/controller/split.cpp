// Split tunnelling of a running TUN connection: the helper's mode, the chosen applications'
// processes, launches in the split group.
#include "controller/controller.h"

void Controller::applySplit() {}

void Controller::splitRun(const std::string&) {}
