#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tun/tun_helper.h"
#include "tun/tun_helper_launch.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], TunHelperLaunch::helperArg) == 0)
        TunHelper::run(std::vector<std::string>(argv + 2, argv + argc));
    std::fputs("kavelo: окно программы ещё не собрано; доступен только режим --tun-helper\n",
               stderr);
    return 2;
}
