#pragma once
#include <string>

#include "storage/app_info.h"

namespace Sub {
// Sent by the subscription download, the service API and the updater.
inline std::string userAgent() {
    return "KAVELO app/" + AppInfo::version;
}
}  // namespace Sub
