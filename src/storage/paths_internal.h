#pragma once
// What the three files behind Paths share: the data files and their locations (paths.cpp), the
// vault key (vault_key.cpp) and the scrubbed log (app_log.cpp). Not for use outside storage/.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/paths.h"

namespace Paths {
using Key = std::vector<uint8_t>;

// Files written through Paths are readable by their owner only.
constexpr unsigned fileMode = 0600;

// Sealed files (paths.cpp).
// Seals `text` under `k` and writes it atomically.
bool sealWith(const Key& k, const Location& url, std::string_view text);
// The sealed bytes of a sensitive file: nothing when it is missing, plain or not well formed.
std::optional<std::vector<uint8_t>> sealedBytes(const Location& url);
// The name a file is sealed under: its last component.
std::string lastComponent(const Location& url);

// The vault key (vault_key.cpp).
// Every read and write of a file, and the creation of the key, happen under this lock; logging
// under it is allowed (the log lock comes second).
std::recursive_mutex& vaultLock();
// Called with vaultLock held:
// Whether the store chosen for the key is the Secret Service (false before the choice).
bool keyInSecretService();
// The keys of the other store, to open files sealed while that store was in use.
std::vector<Key> otherKeys(const Key& primary);
// Forgets the chosen store and what was learnt about the other one.
void forgetVaultForTesting();

// Keeps a message for takeUserNotices (and logs it).
void tellUser(const std::string& message);
}  // namespace Paths
