// The payment screen. Fetching the offer, creating a payment and following it join here.
#include "controller/controller.h"

void Controller::payOpen() {}
