// A file read whole, and a file replaced whole so that a reader or a crash sees either the old
// content or the new one, never a part. Free functions with no state of their own; any thread may
// call them. Two writers of one path at once each succeed and the file ends as one of them wrote
// it; callers that read, change and write back serialise that themselves.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <system_error>

namespace files {

// What replaceFile does with the mode of a file already at the path.
enum class ExistingMode {
    Replace,  // the new file gets `mode` (for secrets: their mode is never left wider)
    Keep,     // the new file keeps the old one's permission bits (a mode the user chose)
};

// Replaces the file at `path` with `content`: written to a temporary file of a unique name in the
// same folder ("<name>.tmp-XXXXXX", so two writers never share one), fsynced, renamed over
// `path`, then the folder is fsynced so that the rename survives a crash (best effort: a folder
// that cannot be opened is not synced). The file gets exactly `mode` (the umask does not apply),
// or the old file's bits under ExistingMode::Keep; it is never readable by others while written.
// The folder must exist (see makeFolders). On failure the temporary file is removed, the old
// file is untouched and the errno of the failing step is returned (EACCES for a read-only
// folder, ENOSPC, ...).
std::error_code replaceFile(const std::string& path, std::string_view content, mode_t mode,
                            ExistingMode existing = ExistingMode::Replace);

// The whole content of the file at `path` into `content` (emptied first). ENOENT when there is no
// file, EISDIR for a folder, else the errno of the failing open or read; `content` is then empty.
std::error_code readFile(const std::string& path, std::string& content);

}  // namespace files
