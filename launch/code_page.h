#pragma once
// The code page the interpreter writes its output in, and the system's
// decoder for it (Windows only: natively output is taken as it comes).

#include <optional>
#include <string>
#include <string_view>

namespace orbilet {

// The code page a command run now writes in: the output code page of the
// daemon's console, which the interpreter shares (and which a `chcp` in a
// task changes for the console and every later run). When the daemon has no
// console (a service), Windows gives the interpreter a new console, which
// starts with the system's OEM code page; Wine starts it with none, and its
// interpreter then writes in the ANSI code page. Any thread may call it.
unsigned interpreterOutputCodePage();

// `bytes` of whole characters in `codePage` as UTF-16; a byte or sequence the
// code page does not define becomes the code page's default character. None
// when the system does not know the code page. Any thread may call it.
std::optional<std::u16string> decodeCodePage(unsigned codePage, std::string_view bytes);

}  // namespace orbilet
