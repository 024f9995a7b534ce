#include "title_batch.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Refuses, with the record's number, a list that cannot be stored as it
// stands: a record out of form, or one file named twice (by whatever name;
// a name that finds no file fails later on its own). Nothing is opened
// before this. Returns the number of records.
HRESULT CheckTitleList(std::string_view bytes, bool null_separated,
                       const platform::Shell& shell, std::size_t* count) {
  std::vector<std::uint64_t> folded;
  // One record a line (or two fields): reserved at once, the vector is not
  // grown by copies while the list is read.
  folded.reserve(static_cast<std::size_t>(
      std::count(bytes.begin(), bytes.end(), null_separated ? '\0' : '\n')));
  TitleList list(bytes, null_separated);
  TitleList::Record record;
  std::string refusal;
  while (list.Next(&record, &refusal)) {
    const auto identity = shell.Identity(text::DecodeArgument(record.name));
    if (identity) folded.push_back(Folded(*identity));
  }
  if (!refusal.empty()) {
    shell.Refused("record " + std::to_string(list.number()) + " of the list: " + refusal, {}, {});
    return E_INVALIDARG;
  }
  *count = list.number();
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
  while (again.Next(&record, &refusal) && again.number() < twice) {
  }
  shell.Refused("record " + std::to_string(twice) + " of the list names the file of record " +
                    std::to_string(earlier),
                text::DecodeArgument(record.name), {});
  return E_INVALIDARG;
}

// The stored title's text as a record shows it: up to its first null.
text::Utf16 ShownText(const StoredTitle& title) {
  return text::Utf16LeText({title.value.get(), title.printable_length});
}

// One file of a list: its record as it stands goes to standard output and
// is flushed before anything changes, then the new title is stored with
// every guarantee of a single retitle. The editor and everything it holds
// are released before the next file.
HRESULT StoreTitle(const text::Utf16& file, const text::Utf16& new_title, bool null_separated,
                   const platform::Shell& shell, bool* told) {
  IWMMetadataEditor* created = nullptr;
  HRESULT hr = WMCreateEditor(&created);
  const Held<IWMMetadataEditor> editor(created);
  if (editor == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  // A failure to open shows in the size query.
  editor->Open(file.c_str());

  IWMHeaderInfo3* info = nullptr;
  hr = editor->QueryInterface(IID_IWMHeaderInfo3, reinterpret_cast<void**>(&info));
  Held<IWMHeaderInfo3> header_info(info);
  if (header_info == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;

  StoredTitle title;
  hr = ReadStoredTitle(header_info.get(), &title);
  if (FAILED(hr)) return hr;

  hr = shell.ListRecord(file, title.value.get(), title.printable_length, null_separated);
  if (SUCCEEDED(hr)) hr = shell.FlushOutput();
  if (FAILED(hr)) {
    *told = true;
    return hr;
  }

  // The title the file shows already: a single retitle would still make the
  // copies no reader shows agree with it, or add an empty Content
  // Description; a list given back as listed must change nothing.
  if (new_title == ShownText(title)) return S_OK;

  hr = header_info->SetAttribute(title.stream_number, TEXT("Title"), title.data_type,
                                 reinterpret_cast<const BYTE*>(new_title.data()),
                                 static_cast<WORD>(new_title.size() * sizeof(WCHAR)));
  HRESULT status = FAILED(hr) ? hr : S_OK;
  header_info.reset();

  hr = editor->Flush();
  if (FAILED(hr) && status == S_OK) status = hr;
  return status;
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
  std::string bytes;
  const text::Utf16View source = line.files.empty() ? text::Utf16View() : line.files.front();
  if (const HRESULT hr = shell.ReadList(source, &bytes); FAILED(hr)) return hr;
  std::size_t count = 0;
  if (const HRESULT hr = CheckTitleList(bytes, line.null_separated, shell, &count); FAILED(hr)) {
    return hr;
  }

  HRESULT first_failure = S_OK;
  TitleList list(bytes, line.null_separated);
  TitleList::Record record;
  std::string refusal;
  while (list.Next(&record, &refusal)) {
    shell.Progress(list.number() - 1, count);
    const text::Utf16 file = text::DecodeArgument(record.name);
    bool told = false;  // by the shell: a record it refused, or its output failing
    const HRESULT status =
        StoreTitle(file, text::DecodeArgument(record.title), line.null_separated, shell, &told);
    if (FAILED(status) && !told) shell.Failed(file, status);
    if (FAILED(status) && first_failure == S_OK) first_failure = status;
    // Without its undo record no file may change.
    if (told && status != E_INVALIDARG) break;
  }
  shell.EndProgress();
  return first_failure;
}
