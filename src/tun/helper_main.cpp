// lib/kavelo/kavelo-tun-helper SOCKET UID: the privileged helper on its own, without the
// desktop's libraries.
#include <string>
#include <vector>

#include "tun/tun_helper.h"

int main(int argc, char** argv) {
    TunHelper::run(std::vector<std::string>(argv + 1, argv + argc));
}
