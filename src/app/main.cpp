#include <cstring>
#include <string>
#include <vector>

#include "app/desktop_app.h"
#include "platform/shutdown.h"
#include "tun/tun_helper.h"
#include "tun/tun_helper_launch.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], TunHelperLaunch::helperArg) == 0)
        TunHelper::run(std::vector<std::string>(argv + 2, argv + argc));
    Shutdown::guardStandardDescriptors();
    Shutdown::exitProcess(DesktopApp::run(argc, argv));
}
