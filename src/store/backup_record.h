// The record that a rewrite keeping a file's hard links writes into its
// backup (as the value of kBackupMark), and the judgement of a backup found
// beside a file: is it provably this file's, made by a run of ours, and what
// may be done with it in the state the file is in now.
//
// The record binds the backup to the inode it was taken of: its device and
// number, and what a new file that gets the same number once the file is
// gone cannot share with it, its generation (FS_IOC_GETVERSION) and birth
// time (statx), whichever the file system keeps. It holds the file's size
// and times when the rewrite began and, once the rewrite is flushed, as it
// left the file: a file that shows other times since was changed by another
// program, and is left as it is.
//
// In text, one line: "asftitle-backup 1 DEVICE INODE GENERATION BIRTH SIZE
// MTIME CTIME", then " written BOOT SIZE MTIME CTIME" once the rewrite's
// last write is made, or " done SIZE MTIME CTIME" once it is flushed; times
// in nanoseconds, "-" for a generation or birth time the file system lacks.
// A file written since the rewrite's last write in the same boot, or since
// it finished, was changed by another program.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_io.h"

namespace editor {

// A file's size and times: a program that writes it changes them.
struct FileState {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const FileState&) const = default;
};

FileState StateOf(const struct stat& status);

// What ties a backup to one inode, whatever file gets its number later.
struct InodeBinding {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::uint32_t> generation;
  std::optional<std::int64_t> birth_ns;

  bool operator==(const InodeBinding&) const = default;
  // Whether a new inode with the same number could be told from this one.
  bool Distinct() const { return generation.has_value() || birth_ns.has_value(); }
};

// The binding of the file open as `fd`, whose status is `status`. A file
// system that keeps no generation or birth time leaves those empty.
HRESULT BindingOf(int fd, const struct stat& status, InodeBinding* binding);

struct BackupRecord {
  InodeBinding binding;
  FileState before;  // the file when the rewrite began
  // The file once the rewrite made its last write, in the system's boot
  // `written_boot`: until the system restarts, it holds what was written,
  // flushed or not.
  std::optional<FileState> written;
  std::string written_boot;
  std::optional<FileState> finished;  // the file once rewritten and flushed

  bool operator==(const BackupRecord&) const = default;
};

// The system's boot (/proc/sys/kernel/random/boot_id); empty where it
// cannot be read.
std::string CurrentBoot();

std::string FormatBackupRecord(const BackupRecord& record);
// Nothing where `text` is not a record in the form above.
std::optional<BackupRecord> ParseBackupRecord(std::string_view text);

// What a backup found beside a file is good for.
enum class BackupVerdict {
  // Not provably this file's (another owner, another inode that got the
  // number, no record): never read nor put back, and no write goes on.
  kForeign,
  // The interrupted rewrite may have left the file half written: reads come
  // from the backup, and the next write puts it back first.
  kPutBack,
  // The rewrite made its last write (and the system did not restart
  // since) or finished, and the file is as it left it: the file is to be
  // flushed and the backup removed.
  kFinished,
  // Another program changed the file since the rewrite's last write: the
  // file is left as it is, and the backup stays for the user to judge.
  kChangedSince,
};

// Looks at the backup name (temporary_file.h) beside the file open as `fd`,
// whose status is `file` and whose name in the folder open as `folder_fd` is
// `name`: S_FALSE where nothing there claims to be its backup (nothing, or
// what is not a regular file of one link, or an unmarked one of the file's
// owner: the user's, left alone). Otherwise S_OK and the `verdict`, with
// `backup` open for reading where it is kPutBack or kFinished. A backup
// must be owned by the file's owner, and by this process's user unless
// that is root, carry a record bound to the file, and hold as many bytes as
// the file had: else it is kForeign, and never opened where another user
// owns it.
HRESULT FindBackup(int folder_fd, const std::string& name, int fd, const struct stat& file,
                   Descriptor* backup, BackupVerdict* verdict);

}  // namespace editor
