#pragma once
// An error whose message is a Russian text shown to the user unchanged.
#include <stdexcept>
#include <string>

struct HTTPError : std::runtime_error {
    explicit HTTPError(std::string m) : std::runtime_error(m), msg(std::move(m)) {}
    std::string msg;
};
