// Programs the tests start.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts args with standard output and error to out; with own_group in a
// process group of its own, as a terminal's job would be.
pid_t spawn(const std::vector<std::string> &args, const std::string &out, bool own_group = false);
