#include "app/desktop_app.h"
#include "platform/shutdown.h"

int main(int argc, char** argv) {
    Shutdown::guardStandardDescriptors();
    Shutdown::exitProcess(DesktopApp::run(argc, argv));
}
