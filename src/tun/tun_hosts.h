#pragma once
// Host names of the proxy servers, which the TUN configuration pins to addresses resolved before
// the tunnel comes up.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/json.h"

namespace TunHosts {

// Host name (lower case) -> its IPv4 address texts.
using HostMap = std::map<std::string, std::vector<std::string>>;

// The server host names the outbounds of `config` connect to: settings "address", the
// "address" of every "vnext" and "servers" entry, and the XHTTP download addresses. IP
// literals are left out; names are lower-cased.
std::set<std::string> domains(const Json& config);

// Looks every name up with the system resolver (IPv4 only) into the process-wide cache.
void resolve(const std::set<std::string>& names);
// The cached addresses of those of `names` that were ever resolved.
HostMap known(const std::set<std::string>& names);

}  // namespace TunHosts
