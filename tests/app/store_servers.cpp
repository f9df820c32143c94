// store_servers FILE: stores FILE as the client's server list (sealed, as an import stores it)
// in the data directory of the current environment.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "storage/paths.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: store_servers FILE\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in || !Paths::write(Paths::nodesFile(), text.str())) {
        std::fprintf(stderr, "store_servers: cannot store %s\n", argv[1]);
        return 1;
    }
    return 0;
}
