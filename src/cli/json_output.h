#pragma once
#include <string>

#include "cli/command.h"
#include "storage/json.h"

namespace Cli {
// Writes the value as compact JSON and a newline on standard output; bytes that are not UTF-8
// (a server name from a broken link) become U+FFFD instead of losing the whole answer.
void printJson(const Json& value);
// The single optional FILE argument left after the options; a UsageError for anything else.
std::string fileArgument(const Args& rest);
// A UsageError for a leftover "--option".
void rejectOptions(const Args& rest);
}  // namespace Cli
