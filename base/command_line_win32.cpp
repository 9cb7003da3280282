#include <windows.h>
#include <shellapi.h>

#include "base/command_line.h"
#include "base/scoped_handle_win32.h"
#include "base/utf.h"

namespace orbilet {
namespace {

// The array CommandLineToArgvW allocates.
class WideArguments {
 public:
  WideArguments() : args_(::CommandLineToArgvW(::GetCommandLineW(), &count_)) {}

  int count() const { return args_ != nullptr ? count_ : 0; }
  const wchar_t* operator[](int i) const { return args_.get()[i]; }

 private:
  int count_ = 0;
  LocalMemory<wchar_t*> args_;
};

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // The C run-time's argv is in the ANSI code page; it only serves when the
  // wide command line cannot be split.
  WideArguments wide;
  std::vector<std::string> args;
  if (wide.count() == 0) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < wide.count(); ++i) args.push_back(wideToUtf8(wide[i]));
  return args;
}

}  // namespace orbilet
