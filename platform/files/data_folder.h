// Where the server keeps its own files (registry hive, OPC UA certificates, users file, history,
// Sparkplug state) when no setting names another place. Free functions over the environment and
// the file system, no state of their own; any thread may call them.
#pragma once

#include <string>
#include <system_error>

namespace files {

// $XDG_DATA_HOME/telvane when XDG_DATA_HOME is an absolute path, else ~/.local/share/telvane
// ($HOME, or the user's home from the password database when HOME is unset or empty). Read from
// the environment on every call; the folder is not created here.
std::string dataFolder();

// Creates `folder` and its missing parents, each new one mode 0700 (private to the user, as the
// XDG base directories ask). An existing folder is success; an existing file that is not a
// folder gives ENOTDIR; any other failure its errno.
std::error_code makeFolders(const std::string& folder);

// The folder part of `path`: "." for a bare name, "/" for a name directly under the root.
std::string parentFolder(const std::string& path);

}  // namespace files
