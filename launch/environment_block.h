#pragma once
// The environment block a Windows child is started with, built from the
// daemon's own entries.

#include <string>
#include <string_view>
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

}  // namespace orbilet
