// The extended attributes that mark the files a run makes beside the file it
// edits: made and looked for by temporary_file.h, never carried to a new
// file by attribute_copy.h.
#pragma once

namespace editor {

// A new file of a replacement while it is written.
inline constexpr const char* kTemporaryMark = "user.asftitle.temporary";
// A complete backup: a rewrite in place keeps one beside the file until the
// rewrite is on disk, and the next run that finds it puts it back.
inline constexpr const char* kBackupMark = "user.asftitle.backup";

}  // namespace editor
