#pragma once
// The environment block a Windows child is started with, built from the
// daemon's own entries, and the environment a native child is given.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbilet {

// The entries of a system environment block (each ended by a NUL, the block
// by an empty entry).
std::vector<std::u16string> splitEnvironmentBlock(const char16_t* block);

// The child's environment from the daemon's entries, in the system's order:
// of entries whose names are equal without regard to ASCII case the last is
// kept (the name of "=C:=C:\x" is "=C:"); "SYSTEMROOT=" and `systemRoot` is
// added when no entry names it; sorted by the text before the first '=',
// ASCII letters compared as capitals and everything else by code point,
// equal keys keeping their order.
std::vector<std::u16string> childEnvironment(const std::vector<std::u16string>& entries,
                                             std::u16string_view systemRoot);

// The entries joined into one block: each followed by a NUL, then one more.
std::u16string environmentBlock(const std::vector<std::u16string>& entries);

// A native child's environment: the daemon's `entries` ("NAME=value")
// without those whose name is one of `variables`' (byte for byte), then each
// of `variables` as "NAME=value" in their order, a later of the same name
// replacing an earlier one in place.
std::vector<std::string> withVariables(const std::vector<std::string>& entries,
                                       const std::vector<std::pair<std::string, std::string>>& variables);

// The daemon's entries on Windows with `variables` after them, each as
// "NAME=value" in UTF-16: childEnvironment then keeps the last of each name,
// so a variable replaces the daemon's of that name without regard to case.
std::vector<std::u16string> appendVariables(std::vector<std::u16string> entries,
                                            const std::vector<std::pair<std::string, std::string>>& variables);

}  // namespace orbilet
