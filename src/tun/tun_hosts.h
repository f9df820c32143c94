#pragma once
// Host names of the proxy servers, which the TUN configuration pins to addresses resolved before
// the tunnel comes up.
#include <functional>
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

// Looks every name up at once with the system resolver (IPv4 only) and waits at most 4 s;
// each lookup that gives addresses replaces its name's entry in the process-wide cache, also
// when it finishes after the wait. A failed lookup leaves an older entry alone.
void resolve(const std::set<std::string>& names);
// The cached addresses of those of `names` that were ever resolved.
HostMap known(const std::set<std::string>& names);

// One lookup with the system resolver: the IPv4 address texts of `host` in the order returned,
// without duplicates; empty when the lookup fails.
std::vector<std::string> lookup4(const std::string& host);

// Tests only: resolve() looks names up with `lookup` instead (nothing: the system resolver
// again). Lookups already running keep the function they started with.
using Lookup = std::function<std::vector<std::string>(const std::string&)>;
void useLookupForTesting(Lookup lookup);

}  // namespace TunHosts
