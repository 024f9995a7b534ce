// Why the last call of the file store failed, where its status alone does
// not say (one status stands for several causes). Recorded where the
// failure is met, worded by the shell; the status stays what the runtime
// API's contract says it is.
#pragma once

namespace runtime {

enum class FailureCause {
  kNone,
  // E_ACCESSDENIED at opening: the name is a folder; a folder on the path
  // may not be searched; the file may not be read.
  kFolder,
  kFolderNotSearchable,
  kFileNotReadable,
  // E_ACCESSDENIED at opening: the path's last link is another user's in a
  // shared sticky folder, which fs.protected_symlinks forbids following.
  kProtectedLink,
  // E_ACCESSDENIED at writing: the file system is mounted read-only; the
  // file may not be written; its folder takes no new file from this user.
  kReadOnlyFileSystem,
  kFileNotWritable,
  kFolderNotWritable,
  // The new file of a replacement cannot be given the file's owner.
  kOwnerNotKept,
  // A write removes the file's capabilities, which only root may set again.
  kCapabilitiesNotKept,
  // A write clears the set-user-ID bit, which only its owner may set again.
  kSetUserIdNotKept,
  // A write clears the set-group-ID bit, which only a member of its group
  // may set again.
  kSetGroupIdNotKept,
  // The user's own file, not made by a run, sits at the temporary name.
  kOwnFileAtTemporaryName,
  // Another user's file sits there.
  kOthersFileAtTemporaryName,
  // The file, or its folder, is immutable or append-only (chattr).
  kFileUnchangeable,
  kFolderUnchangeable,
  // A rewrite that kept a file's hard links was cut short, and the backup
  // it left beside the file could not be put back.
  kBackupNotRestored,
  // This run's rewrite failed and could not put the file's bytes back: its
  // backup stays beside the file, and the next run puts it back.
  kBackupKept,
  // A file that no run made sits at the name a backup needs.
  kFileAtBackupName,
  // A file that is not provably the file's own backup (another user's, or
  // one left beside a file that is gone) sits at that name.
  kNotTheFilesBackup,
  // An interrupted rewrite's backup sits beside the file, but another
  // program changed the file since the rewrite finished.
  kChangedSinceBackup,
  // The file system keeps nothing that binds a backup to its file (no
  // extended attributes, or neither an inode generation nor a birth time).
  kBackupNotBindable,
  // ERROR_NOT_SUPPORTED: the change needs a new file, which cannot replace a
  // file with several hard links (unless asked) nor a mount point.
  kHardLinks,
  kMountPoint,
  // ERROR_FILE_TOO_LARGE of standard output (a listing or an undo list),
  // not of a new file.
  kOutputTooLarge,
  // E_ACCESSDENIED: the copy that a rewrite keeping the links makes beside
  // the file cannot be given the file's owner.
  kBackupOwnerNotKept,
};

// The cause of the last failure of this process's file store; kNone where
// the status says it all. Set by the store where it fails, cleared at the
// start of each file's run and once the shell has worded it.
inline FailureCause& LastFailureCause() {
  static FailureCause cause = FailureCause::kNone;
  return cause;
}

}  // namespace runtime
