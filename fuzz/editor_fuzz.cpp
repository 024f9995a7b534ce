// libFuzzer target for the whole metadata editor on a real temporary file:
// open, read the title, set a new one, flush, reopen.
//
// A file the editor opens is retitled, the new title reads back, every copy
// of the title that the fuzzer's own walk of the new file finds holds it, and
// every byte outside the header is unchanged. Two writes are refused, each
// only where it must be, leaving the file byte-identical: one that would
// change a title copy inside the range a Digital Signature covers, and one
// that would take the header past the object limit. A file the editor
// refuses is left byte-identical too. No temporary file is ever left beside
// it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "header.h"
#include "title_walk.h"
#include "wm_runtime.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A private folder for the file, on tmpfs where there is one (fsync is free
// there), removed when the process ends. Plain storage, so that it outlives
// every destructor that runs at exit.
char g_folder[4096];

std::string Folder() {
  if (g_folder[0] == '\0') {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    if (base == nullptr) base = "/tmp";
    std::snprintf(g_folder, sizeof g_folder, "%s/asftitle-fuzz-XXXXXX", base);
    if (mkdtemp(g_folder) == nullptr) fuzz::Fail(__FILE__, __LINE__, "mkdtemp");
    std::atexit([] {
      char file[sizeof g_folder + 16];
      std::snprintf(file, sizeof file, "%s/file.asf", g_folder);
      unlink(file);
      rmdir(g_folder);
    });
  }
  return g_folder;
}

void WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(count > 0);
    done += static_cast<std::size_t>(count);
  }
  FUZZ_CHECK(close(fd) == 0);
}

Bytes ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  Bytes bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    FUZZ_CHECK(count >= 0);
    if (count == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  close(fd);
  return bytes;
}

// The folder holds our file and nothing else.
void CheckNoLeftovers() {
  DIR* dir = opendir(Folder().c_str());
  FUZZ_CHECK(dir != nullptr);
  int entries = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name != "file.asf") std::fprintf(stderr, "leftover: %s\n", name.c_str());
    FUZZ_CHECK(name == "file.asf");
    ++entries;
  }
  closedir(dir);
  FUZZ_CHECK(entries == 1);
}

std::uint64_t HeaderSizeOf(const Bytes& file) {
  return asf::ReadHeaderSize(std::span(file).first(std::min(file.size(), asf::kHeaderPrefixSize)),
                             file.size());
}

struct EditRun {
  IWMMetadataEditor* editor = nullptr;
  IWMHeaderInfo3* info = nullptr;
  explicit EditRun(const std::u16string& path) {
    FUZZ_CHECK(SUCCEEDED(WMCreateEditor(&editor)) && editor != nullptr);
    editor->Open(path.c_str());
    FUZZ_CHECK(SUCCEEDED(editor->QueryInterface(IID_IWMHeaderInfo3,
                                                reinterpret_cast<void**>(&info))));
  }
  ~EditRun() {
    info->Release();
    FUZZ_CHECK(editor->Release() == 0);
  }
  // The title as the command reads it: size query, then the value.
  HRESULT Title(Bytes* value) {
    WORD stream = 0;
    WMT_ATTR_DATATYPE type = WMT_TYPE_DWORD;
    WORD length = 0;
    const HRESULT hr = info->GetAttributeByName(&stream, u"Title", &type, nullptr, &length);
    if (FAILED(hr)) return hr;
    FUZZ_CHECK(type == WMT_TYPE_STRING);
    FUZZ_CHECK(length >= 2 && length % 2 == 0);
    value->assign(length, 0xAA);
    WORD read_length = length;
    FUZZ_CHECK(info->GetAttributeByName(&stream, u"Title", &type, value->data(), &read_length) ==
               S_OK);
    FUZZ_CHECK(read_length == length);
    FUZZ_CHECK((*value)[length - 1] == 0 && (*value)[length - 2] == 0);
    if (length > 2) {
      // Too small a buffer is refused with the needed length.
      WORD short_length = static_cast<WORD>(length - 1);
      Bytes small(short_length);
      FUZZ_CHECK(info->GetAttributeByName(&stream, u"Title", &type, small.data(),
                                          &short_length) == ASF_E_BUFFERTOOSMALL);
      FUZZ_CHECK(short_length == length);
    }
    return S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::string path = Folder() + "/file.asf";
  std::u16string path16(path.begin(), path.end());  // the folder name is ASCII
  WriteFile(path, input);

  const std::u16string title = fuzz::TitleFor(fuzz::Digest(data, size));
  Bytes value;
  for (const char16_t unit : title) {
    value.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    value.push_back(static_cast<std::uint8_t>(unit >> 8));
  }

  HRESULT set = S_OK;
  HRESULT flushed = S_OK;
  {
    EditRun edit_run(path16);
    Bytes old_title;
    if (FAILED(edit_run.Title(&old_title))) {
      // Refused at Open: the status repeats, and nothing was written.
      FUZZ_CHECK(FAILED(edit_run.info->SetAttribute(0, u"Title", WMT_TYPE_STRING, value.data(),
                                                   static_cast<WORD>(value.size()))));
      FUZZ_CHECK(FAILED(edit_run.editor->Flush()));
      FUZZ_CHECK(std::ranges::equal(ReadFile(path), input));
      CheckNoLeftovers();
      return 0;
    }
    set = edit_run.info->SetAttribute(0, u"Title", WMT_TYPE_STRING, value.data(),
                                     static_cast<WORD>(value.size()));
    flushed = edit_run.editor->Flush();
  }
  CheckNoLeftovers();
  const Bytes after = ReadFile(path);

  // Every title up to 32,766 units fits the Content Description.
  FUZZ_CHECK(set == S_OK);
  const Bytes original(input.begin(), input.end());
  Bytes expected = value;
  expected.insert(expected.end(), {0, 0});

  // A signature: refused exactly when a title copy it covers would change,
  // else what it covers is kept byte for byte.
  const std::optional<fuzz::HeaderWalk> before = fuzz::WalkHeader(original);
  const auto covered = [](const fuzz::HeaderWalk& walk, const fuzz::TitleCopy& copy) {
    return walk.signed_range && copy.object_start >= walk.signed_range->first &&
           copy.object_end <= walk.signed_range->second;
  };
  bool covered_copy_changes = false;
  if (before) {
    for (const fuzz::TitleCopy& copy : before->copies) {
      covered_copy_changes = covered_copy_changes || (covered(*before, copy) && copy.value != expected);
    }
    for (const fuzz::TitleCopy& tag : before->id3_tags) {
      const fuzz::Id3View view = fuzz::ReadId3(tag.value);
      if (!view.editable || !covered(*before, tag)) continue;
      const Bytes payload = fuzz::Id3TitlePayload(view.version, title);
      if (fuzz::Id3RewrittenSize(tag.value, view, payload) > 0xFFFF) continue;
      for (const Bytes& old_payload : view.title_payloads) {
        covered_copy_changes = covered_copy_changes || old_payload != payload;
      }
    }
  }
  if (covered_copy_changes) FUZZ_CHECK(flushed == NS_E_ATTRIBUTE_READ_ONLY);
  if (before && !before->signed_range) FUZZ_CHECK(flushed != NS_E_ATTRIBUTE_READ_ONLY);
  if (flushed == NS_E_ATTRIBUTE_READ_ONLY) {
    FUZZ_CHECK(std::ranges::equal(after, input));
    return 0;
  }

  const std::uint64_t old_header = HeaderSizeOf(original);
  if (flushed == ASF_E_HEADERSIZE) {
    // The title's Content Description (and the Padding of a rewrite) would
    // take a header at the object limit past it: refused, nothing written.
    const asf::Header header = asf::ParseHeader(
        std::span(original).first(
            std::min(static_cast<std::size_t>(old_header) + asf::kDataPrefixSize, original.size())),
        original.size());
    FUZZ_CHECK(header.children.size() + 2 > asf::kMaxObjects);
    FUZZ_CHECK(after == original);
    return 0;
  }
  if (FAILED(flushed)) std::fprintf(stderr, "Flush failed: 0x%08X\n", static_cast<unsigned>(flushed));
  FUZZ_CHECK(flushed == S_OK);

  // The media bytes follow the new header unchanged.
  const std::uint64_t new_header = HeaderSizeOf(after);
  FUZZ_CHECK(after.size() - new_header == original.size() - old_header);
  FUZZ_CHECK(std::equal(after.begin() + static_cast<std::ptrdiff_t>(new_header), after.end(),
                        original.begin() + static_cast<std::ptrdiff_t>(old_header)));

  // Every copy of the title in the new file holds the new title, and what a
  // signature covers is unchanged.
  const std::optional<fuzz::HeaderWalk> now = fuzz::WalkHeader(after);
  FUZZ_CHECK(now.has_value());
  FUZZ_CHECK(now->has_content_description);
  for (const fuzz::TitleCopy& copy : now->copies) FUZZ_CHECK(copy.value == expected);
  // Every ID3 tag that may be rewritten (and still fits its descriptor)
  // holds the new title in each title frame, every other frame as it was,
  // at the size its padding allows; any other keeps its bytes.
  if (before) FUZZ_CHECK(now->id3_tags.size() == before->id3_tags.size());
  for (std::size_t i = 0; before && i < now->id3_tags.size(); ++i) {
    const Bytes& old_tag = before->id3_tags[i].value;
    const Bytes& new_tag = now->id3_tags[i].value;
    const fuzz::Id3View old_view = fuzz::ReadId3(old_tag);
    const Bytes payload = fuzz::Id3TitlePayload(old_view.version, title);
    if (!old_view.editable || fuzz::Id3RewrittenSize(old_tag, old_view, payload) > 0xFFFF) {
      FUZZ_CHECK(new_tag == old_tag);
      continue;
    }
    const fuzz::Id3View new_view = fuzz::ReadId3(new_tag);
    FUZZ_CHECK(new_view.editable);
    FUZZ_CHECK(new_view.version == old_view.version);
    FUZZ_CHECK(new_view.title_payloads.size() == old_view.title_payloads.size());
    for (const Bytes& new_payload : new_view.title_payloads) FUZZ_CHECK(new_payload == payload);
    FUZZ_CHECK(new_view.other_frames == old_view.other_frames);
    FUZZ_CHECK(new_view.after == old_view.after);
    FUZZ_CHECK(new_tag.size() == fuzz::Id3RewrittenSize(old_tag, old_view, payload));
  }
  if (before && before->signed_range) {
    const auto range_of = [](const Bytes& file, const fuzz::HeaderWalk& walk) {
      return Bytes(file.begin() + static_cast<std::ptrdiff_t>(walk.signed_range->first),
                   file.begin() + static_cast<std::ptrdiff_t>(walk.signed_range->second));
    };
    FUZZ_CHECK(now->signed_range.has_value());
    FUZZ_CHECK(range_of(after, *now) == range_of(original, *before));
  }

  // The new title reads back.
  EditRun reopened(path16);
  Bytes new_title;
  FUZZ_CHECK(reopened.Title(&new_title) == S_OK);
  FUZZ_CHECK(new_title == expected);
  return 0;
}
