#pragma once
// The files the fleet's options name, read at start: a setting that cannot
// serve is refused then, not found out at the first activation, which may be
// a month away.

#include <string>

#include "base/error.h"
#include "daemon/daemon_options.h"
#include "daemon/task_file.h"

namespace orbilet {

// The password a password file holds: its first line, without the line
// end, the text decoded as the task file's is (a UTF-8 mark dropped, UTF-16
// with a mark converted to UTF-8), as Notepad and Windows PowerShell save
// it. An error, without the file's name, for a read error, for UTF-16
// without a mark, for more than 64 KiB, or for an empty first line.
Expected<std::string> passwordOf(ByteSource& file);

// The password of the file `path`, or the error naming
// --cluster-password-file and the file. Any thread may call it.
Expected<std::string> readPasswordFile(const std::string& path);

// Whether the files of `fleet` serve, each read now: the password file holds
// a password, and the CA file is a readable file (not a folder) with at
// least one certificate in PEM form. The error names the option and the
// file; it is a usage error, and the daemon does not start.
Status checkFleetFiles(const FleetOptions& fleet);

}  // namespace orbilet
