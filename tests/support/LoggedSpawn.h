#pragma once
// Starts a program as a process of the test's own, its standard output and error appended to
// a log file.

#include <string>
#include <sys/types.h>
#include <vector>

// `command` is the program's path, then its arguments. The process id, or -1 when it could not
// be started.
pid_t SpawnLogged(const std::vector<std::string>& command, const std::string& log);
