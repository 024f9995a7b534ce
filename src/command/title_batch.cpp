#include "title_batch.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store_settings.h"
#include "stored_title.h"
#include "text.h"
#include "title_list.h"

namespace {

// Releases a runtime interface when it goes out of scope.
struct Releaser {
  void operator()(IUnknown* object) const { object->Release(); }
};
template <typename Interface>
using Held = std::unique_ptr<Interface, Releaser>;

// One file's title, read through an editor that opens it for reading only.
// Everything is released before the next file: a listing opens many.
HRESULT ReadTitleReadOnly(text::Utf16View file, StoredTitle* title) {
  IWMMetadataEditor* created = nullptr;
  HRESULT hr = WMCreateEditor(&created);
  const Held<IWMMetadataEditor> editor(created);
  if (editor == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  IWMMetadataEditor2* asked = nullptr;
  hr = editor->QueryInterface(IID_IWMMetadataEditor2, reinterpret_cast<void**>(&asked));
  const Held<IWMMetadataEditor2> reader(asked);
  if (reader == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
  hr = reader->OpenEx(file.data(), GENERIC_READ, FILE_SHARE_READ);
  if (FAILED(hr)) return hr;

  IWMHeaderInfo3* info = nullptr;
  hr = editor->QueryInterface(IID_IWMHeaderInfo3, reinterpret_cast<void**>(&info));
  const Held<IWMHeaderInfo3> header_info(info);
  if (header_info == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  hr = ReadStoredTitle(header_info.get(), title);
  reader->Close();
  return hr;
}

// A file's identity folded into 64 bits: a list of 100,000 files keeps
// 800 KB of them, not 2.4 MB. Two files may fold alike; those found alike
// are told apart by their whole identities.
std::uint64_t Folded(const platform::FileIdentity& identity) {
  // splitmix64's finaliser over the device mixed into the inode.
  std::uint64_t x = identity.inode ^ (identity.device * 0x9E3779B97F4A7C15u);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// The first record that names a file an earlier record names, and that
// earlier record's number; {0, 0} where none does. Only the records whose
// identities fold to a value in `suspects` (sorted) are looked at again.
std::pair<std::size_t, std::size_t> FirstNamedTwice(std::string_view bytes, bool null_separated,
                                                    const platform::Shell& shell,
                                                    const std::vector<std::uint64_t>& suspects) {
  struct Named {
    platform::FileIdentity identity;
    std::size_t number;
  };
  std::vector<Named> named;
  TitleList list(bytes, null_separated);
  TitleList::Record record;
  std::string refusal;
  while (list.Next(&record, &refusal)) {
    const auto identity = shell.Identity(text::DecodeArgument(record.name));
    if (!identity || !std::binary_search(suspects.begin(), suspects.end(), Folded(*identity))) {
      continue;
    }
    for (const Named& earlier : named) {
      if (earlier.identity == *identity) return {list.number(), earlier.number};
    }
    named.push_back({*identity, list.number()});
  }
  return {0, 0};
}

// Where a record stands, as a line on standard error says it: its number,
// and its line's where blank lines made the two differ.
std::string Place(const TitleList& list) {
  std::string place = "record " + std::to_string(list.number()) + " of the list";
  if (list.line() != list.number()) place += " (line " + std::to_string(list.line()) + ")";
  return place;
}

// Refuses, with the record's number, a list that names one file twice (by
// whatever name), given the folded identities of its files.
HRESULT CheckNamedOnce(std::string_view bytes, bool null_separated, const platform::Shell& shell,
                       std::deque<std::uint64_t> folded) {
  std::sort(folded.begin(), folded.end());
  // The values met more than once, each kept once.
  std::vector<std::uint64_t> suspects;
  for (std::size_t i = 1; i < folded.size(); ++i) {
    if (folded[i] == folded[i - 1] && (suspects.empty() || suspects.back() != folded[i])) {
      suspects.push_back(folded[i]);
    }
  }
  if (suspects.empty()) return S_OK;
  const auto [twice, earlier] = FirstNamedTwice(bytes, null_separated, shell, suspects);
  if (twice == 0) return S_OK;
  TitleList again(bytes, null_separated);
  TitleList::Record record;
  std::string refusal;
  while (again.Next(&record, &refusal) && again.number() < twice) {
  }
  shell.Refused(Place(again) + " names the file of record " + std::to_string(earlier),
                text::DecodeArgument(record.name), {});
  return E_INVALIDARG;
}

// The status of a run whose list ends inside its last record, which no file
// got.
constexpr HRESULT kStatusLastRecordLeftOut = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

// What the check of a list found: how many records it holds, and the
// status of a last record left out (S_OK where there is none).
struct CheckedList {
  std::size_t count = 0;
  HRESULT left_out = S_OK;
};

// Refuses, with the record's number, a list that cannot be stored as it
// stands: a record out of form, one file named twice (by whatever name; a
// name that finds no file fails later on its own), or the file standard
// output writes to (its undo record would overwrite it). Nothing is opened
// or written before this. A last record the list ends inside is no record:
// a line says it is left out, as where the list was cut short, and the run
// that stores the rest ends with its status, so that a script notices.
HRESULT CheckTitleList(std::string_view bytes, bool null_separated, const platform::Shell& shell,
                       CheckedList* checked) {
  if (!null_separated && TitleList::IsUtf16(bytes)) {
    shell.Refused("the list is UTF-16 (an editor's \"Unicode\"), not UTF-8", {},
                  "save it as UTF-8");
    return E_INVALIDARG;
  }
  const std::optional<platform::FileIdentity> output = shell.OutputIdentity();
  // Grown as records are checked, not reserved from a count of separators
  // (a list of blank lines costs nothing), and in blocks: a vector would
  // hold its old and its new copy at once while it grows.
  std::deque<std::uint64_t> folded;
  TitleList list(bytes, null_separated);
  TitleList::Record record;
  std::string refusal;
  while (list.Next(&record, &refusal)) {
    const text::Utf16 name = text::DecodeArgument(record.name);
    const auto identity = shell.Identity(name);
    if (!identity) continue;
    if (identity == output) {
      shell.Refused(Place(list) + " names the file standard output writes to", name,
                    "the undo list would overwrite it");
      return E_INVALIDARG;
    }
    folded.push_back(Folded(*identity));
  }
  if (!refusal.empty()) {
    shell.Refused(Place(list) + ": " + refusal, {}, {});
    return E_INVALIDARG;
  }
  const std::optional<TitleList::Cut> cut = list.cut();
  const std::string cut_place = Place(list);
  if (const HRESULT hr = CheckNamedOnce(bytes, null_separated, shell, std::move(folded));
      FAILED(hr)) {
    return hr;
  }
  checked->count = list.number();
  if (!cut) return S_OK;
  --checked->count;
  checked->left_out = kStatusLastRecordLeftOut;
  const text::Utf16 name = text::DecodeArgument(cut->name);
  if (!cut->whole) {
    shell.Refused(cut_place + " is left out: the list is cut short inside it", name,
                  "a stopped run's undo list ends so: that record's file was not changed");
  } else if (null_separated) {
    shell.Refused(cut_place + " is left out: its title has no NUL after it, as in a list cut short",
                  name, "where the list was not cut, end it with a NUL");
  } else {
    shell.Refused(cut_place + " is left out: its line has no line feed, as in a list cut short",
                  name,
                  "where the list was not cut, add a line feed at its end: an editor may be set "
                  "not to");
  }
  return S_OK;
}

// Reads the list whole and checks it. Memory running out meanwhile ends the
// run as a refusal does, before any file is opened.
HRESULT ReadAndCheckList(const CommandLine& line, const platform::Shell& shell, std::string* bytes,
                         CheckedList* checked) {
  const text::Utf16View source = line.files.empty() ? text::Utf16View() : line.files.front();
  try {
    if (const HRESULT hr = shell.ReadList(source, bytes); FAILED(hr)) return hr;
    return CheckTitleList(*bytes, line.null_separated, shell, checked);
  } catch (const std::bad_alloc&) {
    // The list's room given back first: the line needs a little memory.
    std::string().swap(*bytes);
    shell.Failed(source.empty() ? text::Utf16View(TEXT("standard input")) : source, E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
}

// The stored title's text as a record shows it: up to its first null.
text::Utf16 ShownText(const StoredTitle& title) {
  return text::Utf16LeText({title.value.get(), title.printable_length});
}

// At most this many files of a list are open at once, read and their undo
// records made durable together before any of them changes: their writes
// in place then reach the disk with one syncfs per file system, not one
// fdatasync each.
constexpr std::size_t kMostFilesInGroup = 64;
// An open file holds two descriptors (the file and its folder), three while
// it is written or where a killed rewrite left its backup.
constexpr std::size_t kDescriptorsPerFile = 3;
// The standard streams, the file systems held for their flush, and a
// replacement's new file and folder.
constexpr std::size_t kDescriptorsKept = 16;

// As many files as the descriptors this process may open allow (ulimit -n).
std::size_t GroupSize(const platform::Shell& shell) {
  const std::size_t limit =
      shell.DescriptorLimit(kDescriptorsKept + kMostFilesInGroup * kDescriptorsPerFile);
  if (limit < kDescriptorsKept + 2 * kDescriptorsPerFile) return 1;
  return (limit - kDescriptorsKept) / kDescriptorsPerFile;
}

// Where a group's flush failed: its writes in place may not survive a crash.
constexpr HRESULT kStatusChangeNotDurable = HRESULT_FROM_WIN32(ERROR_DISK_OPERATION_FAILED);

// One file of a group: open and read, its change waiting until the group's
// undo records are on disk.
struct GroupFile {
  text::Utf16 file;
  text::Utf16 new_title;
  Held<IWMMetadataEditor> editor;
  Held<IWMHeaderInfo3> header_info;
  StoredTitle title;
  bool changed = false;
  // The file system whose syncfs makes its write in place durable.
  std::optional<std::uint64_t> unflushed_device;
};

// Where a file of a group is opened under a lock that another holds, and
// the run may not wait for it.
constexpr HRESULT kStatusLocked = HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);

// Opens the file to be changed under `lock` (exclusive) and reads its title;
// the file stays open, and its lock held, until it is changed or let go.
HRESULT OpenAndRead(GroupFile* entry, runtime::OpenLock lock) {
  IWMMetadataEditor* created = nullptr;
  HRESULT hr = WMCreateEditor(&created);
  entry->editor.reset(created);
  if (entry->editor == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  // A failure to open shows in the size query.
  runtime::StoreSettings& store = runtime::ActiveStoreSettings();
  store.open_lock = lock;
  entry->editor->Open(entry->file.c_str());
  store.open_lock = runtime::OpenLock::kShared;

  IWMHeaderInfo3* info = nullptr;
  hr = entry->editor->QueryInterface(IID_IWMHeaderInfo3, reinterpret_cast<void**>(&info));
  entry->header_info.reset(info);
  if (entry->header_info == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
  return ReadStoredTitle(entry->header_info.get(), &entry->title);
}

// The file's name and new title alone, its editor and lock let go.
GroupFile LetGo(GroupFile entry) {
  entry.header_info.reset();
  entry.editor.reset();
  return entry;
}

// Stores the new title with every guarantee of a single retitle, but for
// the flush of a write in place, which the store settings may hand over.
HRESULT Change(GroupFile* entry) {
  const text::Utf16& title = entry->new_title;
  const HRESULT hr = entry->header_info->SetAttribute(
      entry->title.stream_number, TEXT("Title"), entry->title.data_type,
      reinterpret_cast<const BYTE*>(title.data()), static_cast<WORD>(title.size() * sizeof(WCHAR)));
  HRESULT status = FAILED(hr) ? hr : S_OK;
  entry->header_info.reset();
  const HRESULT flushed = entry->editor->Flush();
  if (FAILED(flushed) && status == S_OK) status = flushed;
  entry->changed = SUCCEEDED(status);
  return status;
}

// Changes the files of a group whose undo records are on disk, each write in
// place left for one syncfs of its file system at the end; a file whose
// flush failed is told as retitled but not durable. Returns the first
// failure.
HRESULT ChangeGroup(std::vector<GroupFile>& group, const platform::Shell& shell) {
  HRESULT first_failure = S_OK;
  runtime::StoreSettings& store = runtime::ActiveStoreSettings();
  for (GroupFile& entry : group) {
    store.defer_in_place_sync = [&shell, &entry](int fd) {
      entry.unflushed_device = shell.HoldFileSystem(fd);
      return entry.unflushed_device.has_value();
    };
    const HRESULT status = Change(&entry);
    store.defer_in_place_sync = nullptr;
    if (FAILED(status)) shell.Failed(entry.file, status);
    if (FAILED(status) && first_failure == S_OK) first_failure = status;
  }
  const std::vector<std::uint64_t> failed = shell.FlushFileSystems();
  for (const GroupFile& entry : group) {
    if (entry.changed && entry.unflushed_device &&
        std::ranges::find(failed, *entry.unflushed_device) != failed.end()) {
      shell.Failed(entry.file, kStatusChangeNotDurable);
      if (first_failure == S_OK) first_failure = kStatusChangeNotDurable;
    }
  }
  return first_failure;
}

// Where a signal stopped a run before the end of its list, and no file
// failed before.
constexpr HRESULT kStatusStopped = HRESULT_FROM_WIN32(ERROR_CANCELLED);

// What a run did to the files of its list, for its closing line. A file
// retitled whose flush failed counts as changed (its line says so); a
// failed one is as it was.
struct Tally {
  std::size_t changed = 0;
  std::size_t unchanged = 0;
  std::size_t failed = 0;
};

std::string TallyWords(const Tally& tally, bool dry_run) {
  return std::to_string(tally.changed) + (dry_run ? " would change, " : " changed, ") +
         std::to_string(tally.unchanged) + " unchanged, " + std::to_string(tally.failed) +
         " failed";
}

// Whether the title the file shows is the record's already: such a file
// changes nothing and gets no record in the undo list, so that a list given
// back as listed changes nothing (a single retitle would still make the
// copies no reader shows agree with it, or add an empty Content
// Description), and two runs over one list never record one file twice.
bool ShowsTitleAlready(const text::Utf16& new_title, const StoredTitle& title) {
  return new_title == ShownText(title);
}

// A terminal alone cannot keep an undo list: its records scroll by with
// tabs shown as spaces and names cleaned. Such a run is refused before
// anything is read, unless the undo list goes to a file or is not wanted.
bool RefusedUndoListOnTerminal(const CommandLine& line, const platform::Shell& shell) {
  if (line.dry_run || line.no_undo || !line.undo_file.empty() ||
      !shell.StandardOutputIsTerminal()) {
    return false;
  }
  shell.Refused("the undo list would go to the terminal, which cannot give it back", {},
                "give --undo FILE to keep it, or --no-undo to go without one");
  return true;
}

// A dry run: each file read as a listing reads it (never opened for
// writing), and the record of each that would change printed as the undo
// list would hold it.
HRESULT PreviewTitles(std::string_view bytes, std::size_t count, bool null_separated,
                      const platform::Shell& shell) {
  HRESULT first_failure = S_OK;
  Tally tally;
  TitleList list(bytes, null_separated);
  TitleList::Record record;
  std::string refusal;
  while (list.Next(&record, &refusal)) {
    shell.Progress(list.number() - 1, count);
    const text::Utf16 file = text::DecodeArgument(record.name);
    StoredTitle title;
    HRESULT status = ReadTitleReadOnly(file, &title);
    if (FAILED(status)) {
      shell.Failed(file, status);
    } else if (ShowsTitleAlready(text::DecodeArgument(record.title), title)) {
      ++tally.unchanged;
      continue;
    } else {
      status = shell.ListRecord(file, title.value.get(), title.printable_length, null_separated);
      if (FAILED(status) && status != E_INVALIDARG) return status;
    }
    if (FAILED(status) && first_failure == S_OK) first_failure = status;
    ++(FAILED(status) ? tally.failed : tally.changed);
  }
  shell.EndProgress();
  const HRESULT flushed = shell.FlushOutput();
  shell.Summary("dry run: " + TallyWords(tally, true));
  return first_failure == S_OK ? flushed : first_failure;
}

}  // namespace

HRESULT ListTitles(const CommandLine& line, const platform::Shell& shell) {
  HRESULT first_failure = S_OK;
  for (std::size_t i = 0; i < line.files.size(); ++i) {
    shell.Progress(i, line.files.size());
    const text::Utf16View file = line.files[i];
    StoredTitle title;
    HRESULT status = ReadTitleReadOnly(file, &title);
    if (FAILED(status)) {
      shell.Failed(file, status);
    } else {
      status =
          shell.ListRecord(file, title.value.get(), title.printable_length, line.null_separated);
      if (FAILED(status) && status != E_INVALIDARG) return status;
    }
    if (FAILED(status) && first_failure == S_OK) first_failure = status;
  }
  shell.EndProgress();
  const HRESULT flushed = shell.FlushOutput();
  return first_failure == S_OK ? flushed : first_failure;
}

HRESULT ApplyTitles(const CommandLine& line, const platform::Shell& shell) {
  if (RefusedUndoListOnTerminal(line, shell)) return E_INVALIDARG;
  std::string bytes;
  CheckedList checked;
  if (const HRESULT hr = ReadAndCheckList(line, shell, &bytes, &checked); FAILED(hr)) return hr;
  if (!line.undo_file.empty()) {
    if (const HRESULT hr = shell.CreateUndoList(line.undo_file, line.dry_run); FAILED(hr)) {
      return hr;
    }
  }
  if (line.dry_run) {
    const HRESULT previewed = PreviewTitles(bytes, checked.count, line.null_separated, shell);
    return FAILED(previewed) ? previewed : checked.left_out;
  }
  const bool undo_list = !line.no_undo;
  shell.CatchStopSignals();

  const std::size_t group_size = GroupSize(shell);
  HRESULT first_failure = S_OK;
  const auto note = [&first_failure](HRESULT status) {
    if (FAILED(status) && first_failure == S_OK) first_failure = status;
  };
  Tally tally;
  TitleList list(bytes, line.null_separated);
  TitleList::Record record;
  std::string refusal;
  std::vector<GroupFile> group;
  // A file whose lock another held while this run held others: the first
  // of the next group, read afresh then.
  std::optional<GroupFile> carried;
  bool listed_all = false;
  bool stopped = false;
  bool output_failed = false;
  std::size_t read = 0;
  while (!output_failed && !stopped && (carried || !listed_all)) {
    // Each file of the group is opened and read, and where it is to change,
    // its record as it stands goes to the undo list. A signal to stop is
    // taken before the next file: the files whose records are out change.
    group.clear();
    while (group.size() < group_size && !(stopped = !shell.StopSignal().empty())) {
      GroupFile entry;
      if (carried) {
        entry = std::move(*carried);
        carried.reset();
      } else if (list.Next(&record, &refusal)) {
        entry.file = text::DecodeArgument(record.name);
        entry.new_title = text::DecodeArgument(record.title);
      } else {
        listed_all = true;
        break;
      }
      shell.Progress(read, checked.count);
      // Only a run that holds no file waits for a lock: two runs that each
      // waited for a file the other holds while holding their own would
      // wait for each other. A file another holds ends the group; it
      // starts the next one, read again once its lock is free.
      const bool holds_none = group.empty();
      HRESULT status = OpenAndRead(
          &entry, holds_none ? runtime::OpenLock::kExclusive : runtime::OpenLock::kExclusiveIfFree);
      if (status == kStatusLocked && !holds_none) {
        carried = LetGo(std::move(entry));
        break;
      }
      ++read;
      if (FAILED(status)) {
        shell.Failed(entry.file, status);
        note(status);
        ++tally.failed;
        continue;
      }
      if (ShowsTitleAlready(entry.new_title, entry.title)) {
        ++tally.unchanged;
        continue;
      }
      if (undo_list) {
        status = shell.ListRecord(entry.file, entry.title.value.get(), entry.title.printable_length,
                                  line.null_separated);
        note(status);
        // A record the shell refused (and told why) leaves its file as it is.
        if (FAILED(status)) ++tally.failed;
        if (status == E_INVALIDARG) continue;
        // Without its undo record no file may change.
        if (FAILED(status)) {
          output_failed = true;
          break;
        }
      }
      group.push_back(std::move(entry));
    }
    if (output_failed || group.empty()) continue;
    // The group's records are on disk before any of its files changes: a
    // crash at any later moment leaves an undo list that covers them.
    if (undo_list) {
      if (const HRESULT hr = shell.MakeOutputDurable(); FAILED(hr)) {
        note(hr);
        break;
      }
    }
    note(ChangeGroup(group, shell));
    const auto changed = static_cast<std::size_t>(
        std::ranges::count_if(group, [](const GroupFile& entry) { return entry.changed; }));
    tally.changed += changed;
    tally.failed += group.size() - changed;
  }
  shell.EndProgress();
  if (stopped) {
    // A file carried to the next group is the last record taken, not done.
    const std::size_t last_done = list.number() - (carried ? 1 : 0);
    note(kStatusStopped);
    shell.Refused("stopped by " + std::string(shell.StopSignal()) + " after record " +
                      std::to_string(last_done) + " of " + std::to_string(checked.count) + ": " +
                      TallyWords(tally, false),
                  {}, "run the same list again to go on");
  } else {
    // Last in the list's order.
    note(checked.left_out);
    shell.Summary(TallyWords(tally, false));
  }
  return first_failure;
}
