// What follows a latency cycle and the minute timer besides measuring. Neither the automatic
// switch nor the hourly refresh exists yet; both run from here once they do.
#include "controller/controller.h"

void Controller::decideAuto() {}

void Controller::hourlyRefresh() {}
