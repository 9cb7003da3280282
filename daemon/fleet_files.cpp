/*
 * Reads the password and CA files that the fleet's options name, turning each failure into an
 * error that begins with the option's name. A password is decoded as text and cut to its first
 * line, while the CA file is gathered as raw bytes and handed to the PEM reader. Nothing is kept
 * between calls: the check drops what it read, and a later password read opens the file anew.
 */
#include "daemon/fleet_files.h"

#include "base/utf.h"
#include "cluster/pem.h"

namespace orbilet {
namespace {

constexpr std::size_t mostPassword = 64 * 1024;
// A CA file may be a whole bundle of the system's roots: some hundreds of
// KiB.
constexpr std::size_t mostCa = 16 * 1024 * 1024;

// The named file's bytes, or why they cannot be had, for the option
// `option`.
Expected<std::unique_ptr<ByteSource>> opened(std::string_view option, const std::string& path) {
  Expected<std::unique_ptr<ByteSource>> file = openTaskFileOnce(path);
  // The error names the file already: "open NAME: ...".
  if (!file) return Error(std::string(option) + ": " + file.error().text());
  return file;
}

}  // namespace

Expected<std::string> passwordOf(ByteSource& file) {
  Expected<std::string> text = readWholeText(file, mostPassword);
  if (!text) {
    // The case is told apart by its text alone, so a change to the wording must go through the
    // shared constant, or the advice below is lost.
    if (text.error().text() == unmarkedUtf16) {
      return Error("it is UTF-16 without a byte-order mark; save it as UTF-8, or as UTF-16 with its mark");
    }
    return text.error();
  }
  // Either character ends the line, so "abc\r\nrest" gives "abc"; without a line end the whole
  // text is taken. Spaces are kept.
  std::string password = text->substr(0, text->find_first_of("\r\n"));
  if (password.empty()) return Error("it holds no password (its first line is empty)");
  return password;
}

Expected<std::string> readPasswordFile(const std::string& path) {
  static constexpr std::string_view option = "--cluster-password-file";
  Expected<std::unique_ptr<ByteSource>> file = opened(option, path);
  if (!file) return file.error();
  Expected<std::string> password = passwordOf(**file);
  // passwordOf knows neither option nor path, so both are added here.
  if (!password) return Error(std::string(option) + ": '" + escapedText(path) + "': " + password.error().text());
  return password;
}

Status checkFleetFiles(const FleetOptions& fleet) {
  if (!fleet.passwordFile.empty()) {
    if (Expected<std::string> password = readPasswordFile(fleet.passwordFile); !password) return password.error();
  }
  if (!fleet.caFile.empty()) {
    static constexpr std::string_view option = "--cluster-ca";
    Expected<std::unique_ptr<ByteSource>> file = opened(option, fleet.caFile);
    if (!file) return file.error();
    // The bytes as the HTTP backends read them, not decoded.
    std::string bytes;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      Expected<std::size_t> got = (*file)->read(buffer.data(), buffer.size());
      if (!got)
        return Error(std::string(option) + ": could not read '" + escapedText(fleet.caFile) +
                     "': " + got.error().text());
      if (*got == 0) break;
      // Tested before the append, so `bytes` stays within the limit; exactly 16 MiB still passes.
      if (bytes.size() + *got > mostCa) {
        return Error(std::string(option) + ": '" + escapedText(fleet.caFile) + "' is over 16 MiB: not a CA file");
      }
      bytes.append(buffer.data(), *got);
    }
    if (Expected<std::vector<std::string>> found = pemCertificates(bytes); !found) {
      return Error(std::string(option) + ": '" + escapedText(fleet.caFile) + "': " + found.error().text());
    }
  }
  return Status::success();
}

}  // namespace orbilet
