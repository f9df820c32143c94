#include "cli/json_output.h"

#include <iostream>

namespace Cli {

void printJson(const Json& value) {
    std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    std::cout.flush();
}

void rejectOptions(const Args& rest) {
    for (const auto& a : rest) {
        if (a.size() > 1 && a[0] == '-') throw UsageError("unknown option " + a);
    }
}

std::string fileArgument(const Args& rest) {
    rejectOptions(rest);
    if (rest.size() > 1) throw UsageError("expected at most one FILE, got " + rest[1]);
    return rest.empty() ? "" : rest[0];
}

}  // namespace Cli
