// Numbers read from environment variables (time limits and delays that
// tests, benchmarks and the terminal set), by one rule.
#pragma once

#include <optional>

namespace vesko {

// The value of the variable `nom` when it holds a whole decimal number (an
// optional sign, digits, nothing after them) within `min`..`max`; nothing
// when it is unset, empty, holds anything else or lies outside.
std::optional<long> NombreEnvironnement(const char* nom, long min, long max);

}  // namespace vesko
