// What a scenario run reads and writes on the file system. A scenario file
// is data from anyone (a pull request, a shared folder), so it is read
// within a size limit, and every file it makes stays under the scenario's
// directory or the run's --artifacts directory: written to a temporary
// file and renamed into place, never through a symbolic link.
#pragma once

#include <string>

// Scenario files larger than this are refused before they are parsed.
const size_t MAX_SCENARIO_BYTES = 1 << 20;

// The whole of a scenario file, refused unread (by its size) or cut off at
// MAX_SCENARIO_BYTES; false with the reason.
bool read_scenario_file(const std::string &file, std::string *text, std::string *why);

// A path a scenario names for a file of its own, relative to its
// directory: "" when it stays inside, else why it does not (absolute, or
// out through ".."). *clean gets it without "." and "x/.." parts.
std::string inside_path(const std::string &path, std::string *clean);

// Writes data to base/rel: the directories below base are made as needed
// and entered without following a link, the data goes to a temporary file
// beside the target, which is then renamed over it. base itself is the
// user's (the scenario's directory, --artifacts) and may be a link. false
// with the reason.
bool write_output(const std::string &base, const std::string &rel, const std::string &data, std::string *why);
// The same for a file the command line names (--junit, --record): under its
// own directory.
bool write_output_file(const std::string &path, const std::string &data, std::string *why);
// Removes base/rel when it is there, without following a link on the way;
// true when it is gone.
bool remove_output(const std::string &base, const std::string &rel);
