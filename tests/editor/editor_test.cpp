// The metadata editor through the runtime's own calls, on synthetic files and
// on real files written by other programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "asf_builder.h"
#include "files.h"
#include "header.h"
#include "id3_builder.h"
#include "samples.h"
#include "skip.h"
#include "text.h"
#include "wm_runtime.h"
#include "writer_layouts.h"

namespace {

namespace fs = std::filesystem;
using asftest::Bytes;
using asftest::FileLayout;
using asftest::TempDir;
using asftest::Utf16;

// One editor edit_run, as the command drives it.
class EditRun {
 public:
  // Opens the file as the command does, with the path decoded to UTF-16 by text::DecodeArgument. A
  // failed Open is kept in open_status_ rather than thrown, and the interface is still queried, so
  // later calls can report that status.
  explicit EditRun(const fs::path& file) {
    WMCreateEditor(&editor_);
    const std::u16string name = text::DecodeArgument(file.string());
    open_status_ = editor_->Open(name.c_str());
    editor_->QueryInterface(IID_IWMHeaderInfo3, reinterpret_cast<void**>(&info_));
  }
  // Releases both interfaces without Close or Flush. The "released" case of
  // WritesNothingWithoutAChangeOrAFlush expects this to leave the file untouched.
  ~EditRun() {
    info_->Release();
    editor_->Release();
  }
  HRESULT open_status() const { return open_status_; }

  // Two calls: a null buffer asks for the length in bytes, then a buffer of that size is filled.
  // Prefilling it with 0xAA makes any byte the second call leaves unwritten show up in a
  // comparison.
  HRESULT Read(Bytes* value) {
    WORD stream = 0, length = 0;
    WMT_ATTR_DATATYPE type = WMT_TYPE_STRING;
    HRESULT hr = info_->GetAttributeByName(&stream, u"Title", &type, nullptr, &length);
    if (FAILED(hr)) return hr;
    value->assign(length, 0xAA);
    hr = info_->GetAttributeByName(&stream, u"Title", &type, value->data(), &length);
    EXPECT_EQ(type, WMT_TYPE_STRING);
    return hr;
  }
  // Stream 0 addresses the file-level attribute. The byte count goes in a WORD, as the interface
  // takes it.
  HRESULT Set(const Bytes& value, WMT_ATTR_DATATYPE type = WMT_TYPE_STRING,
              const WCHAR* name = u"Title") {
    return info_->SetAttribute(0, name, type, value.data(), static_cast<WORD>(value.size()));
  }
  HRESULT Flush() { return editor_->Flush(); }
  HRESULT Close() { return editor_->Close(); }
  IWMHeaderInfo3& info() { return *info_; }

 private:
  IWMMetadataEditor* editor_ = nullptr;
  IWMHeaderInfo3* info_ = nullptr;
  HRESULT open_status_ = E_FAIL;
};

// Uses a fresh EditRun for each call, so every read opens the file again and sees what is on disk.
Bytes TitleOf(const fs::path& file) {
  EditRun edit_run(file);
  Bytes value;
  EXPECT_EQ(edit_run.Read(&value), S_OK);
  return value;
}

// Reads before setting, as the command does. The first failure is returned, and only Flush writes.
HRESULT Retitle(const fs::path& file, std::u16string_view title) {
  EditRun edit_run(file);
  Bytes old;
  if (const HRESULT hr = edit_run.Read(&old); FAILED(hr)) return hr;
  if (const HRESULT hr = edit_run.Set(Utf16(title, false)); FAILED(hr)) return hr;
  return edit_run.Flush();
}

// st_ino changes when the editor replaces the file and stays the same when it writes in place. The
// tests tell the two apart this way.
ino_t InodeOf(const fs::path& file) {
  struct stat status {};
  EXPECT_EQ(stat(file.c_str(), &status), 0);
  return status.st_ino;
}

bool IsTitleName(const Bytes& name) {
  std::string ascii;
  // Lowercases the low byte of each UTF-16LE unit up to a null, so "Title", "TITLE" and "title"
  // all match.
  for (std::size_t i = 0; i + 1 < name.size() && name[i] != 0; i += 2) {
    ascii.push_back(static_cast<char>(std::tolower(name[i])));
  }
  return ascii == "title";
}

// Every place the file keeps a title holds `title`, File Size and the counts
// are true, and every byte after the header is the original's.
void ExpectRetitled(const Bytes& original, const fs::path& file, std::u16string_view title) {
  const Bytes now = asftest::ReadFileBytes(file);
  const asf::Header header = asftest::ParseFile(now);
  // The stated child count must equal the number of children the parser found.
  EXPECT_EQ(asftest::GetLe(now, 24, 4), header.children.size()) << "Number of Header Objects";
  if (const auto extension = asftest::FindChild(now, asftest::guid_text::kHeaderExtension)) {
    // Header Extension Data Size, at 42, must equal the object's size less its 46-byte fixed part:
    // 24-byte object header, 16-byte GUID, 2-byte word and 4-byte size.
    EXPECT_EQ(asftest::GetLe(now, *extension + 42, 4), asftest::GetLe(now, *extension + 16, 8) - 46)
        << "Header Extension Data Size";
  }
  // Utf16(title, true) is the stored form with its terminating null. Read returns this form, and
  // every copy must hold it.
  const Bytes stored = Utf16(title, true);
  EXPECT_EQ(TitleOf(file), stored);

  bool has_content_description = false;
  const auto check_copies = [&](const asf::Object& object) {
    // Checks each place a title can live: every Content Description, string descriptors named
    // title in any case, and stream-0 metadata records. Records for other streams are not the
    // file's title.
    if (const auto* cd = std::get_if<asf::ContentDescription>(&object.body)) {
      has_content_description = true;
      EXPECT_EQ(cd->fields[asf::ContentDescription::kTitle], stored);
    } else if (const auto* ecd = std::get_if<asf::ExtendedContentDescription>(&object.body)) {
      for (const auto& d : ecd->descriptors) {
        // Type 0 is the string type, so a non-string descriptor named title is not a copy.
        if (d.type == 0 && IsTitleName(d.name)) {
          EXPECT_EQ(d.value, stored);
        }
      }
    } else if (const auto* metadata = std::get_if<asf::MetadataRecords>(&object.body)) {
      for (const auto& r : metadata->records) {
        if (r.type == 0 && r.stream_number == 0 && IsTitleName(r.name)) {
          EXPECT_EQ(r.value, stored);
        }
      }
    } else if (const auto* properties = std::get_if<asf::FileProperties>(&object.body)) {
      // File Size must equal what FileSizeAfterRetitling works out, except in a broadcast file.
      if (!properties->broadcast()) {
        EXPECT_EQ(properties->file_size(), asftest::FileSizeAfterRetitling(original, now));
      }
    }
  };
  for (const auto& object : header.children) {
    check_copies(object);
    // Children of the Header Extension are checked too, one level down.
    if (const auto* extension = std::get_if<asf::HeaderExtension>(&object.body)) {
      for (const auto& child : extension->children) check_copies(child);
    }
  }
  // A Content Description must exist after any retitle, even in a layout built without one.
  EXPECT_TRUE(has_content_description);

  const auto old_header = asftest::HeaderSizeOf(original);
  const auto new_header = asftest::HeaderSizeOf(now);
  // ASSERT comes first because std::equal below reads as many original bytes as now holds after
  // its header.
  ASSERT_EQ(now.size() - new_header, original.size() - old_header);
  EXPECT_TRUE(std::equal(now.begin() + static_cast<std::ptrdiff_t>(new_header), now.end(),
                         original.begin() + static_cast<std::ptrdiff_t>(old_header)))
      << "the media bytes changed";
}

// The longest title, 32766 units, is 65532 bytes plus a 2-byte null, 65534 in all. That still fits
// the 16-bit lengths of the attribute calls and the Content Description.
const std::vector<std::u16string> kTitles = {
    u"Plain ASCII", u"Caf\u00E9 d\u00E9j\u00E0 vu", u"\u6771\u4EAC\u306E\u591C",
    u"Night \U0001F319", u"", std::u16string(32766, u'x')};

TEST(Editor, ReadsTheTitleWhereverTheFileKeepsIt) {
  struct Case {
    const char* name;
    FileLayout layout;
    Bytes title;
    // When set, `change` edits the built bytes before they are written.
    std::function<void(Bytes&)> change = nullptr;
  };
  FileLayout no_cd;
  no_cd.content_description = std::nullopt;
  FileLayout empty_cd_ecd_title;
  empty_cd_ecd_title.content_description = asftest::ContentFields(u"", u"Author");
  empty_cd_ecd_title.extended_content = {{asftest::StringDescriptor(u"TITLE", u"From ECD")}};
  FileLayout cd_and_ecd;
  cd_and_ecd.extended_content = {{asftest::StringDescriptor(u"title", u"Other")}};
  FileLayout library_only = no_cd;
  library_only.metadata_library = {{asftest::StringRecord(u"Title", u"From library")}};
  FileLayout stream_title_only = no_cd;
  stream_title_only.metadata = {{asftest::StringRecord(u"Title", u"Track", 1)}};
  FileLayout no_null;
  no_null.content_description = asftest::ContentFields(u"");
  (*no_null.content_description)[0] = Utf16(u"Bare", false);
  FileLayout odd_length = no_null;
  (*odd_length.content_description)[0] = {'A', 0, 'B'};
  FileLayout zero_lengths = no_null;
  *zero_lengths.content_description = {};
  // Two Content Descriptions, the first emptied below, and an ECD copy.
  FileLayout second_cd_and_ecd;
  second_cd_and_ecd.content_description = asftest::ContentFields(u"Second");
  second_cd_and_ecd.extended_content = {{asftest::StringDescriptor(u"title", u"From ECD")}};
  // Copies the Content Description, then zeroes the first copy from offset 34, where the title
  // text starts, over the bytes of "Second" with its null. The reader must then skip that copy and
  // take the second.
  const auto empty_first_content_description = [](Bytes& f) {
    const std::size_t first = *asftest::FindChild(f, asftest::guid_text::kContentDescription);
    asftest::RepeatChild(f, asftest::guid_text::kContentDescription);
    std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(first + 34), Utf16(u"Second").size(), 0);
  };
  namespace id3 = asftest::id3;
  // A version-3 ID3 tag holding one TIT2 frame in text encoding 1.
  id3::Tag tag{3, {{"TIT2", id3::TextData(1, u"From ID3"), {}}}};
  FileLayout id3_only = no_cd;
  id3_only.extended_content = {{id3::Id3Descriptor(id3::BuildTag(tag))}};
  FileLayout ecd_before_id3 = empty_cd_ecd_title;
  ecd_before_id3.extended_content = {{id3::Id3Descriptor(id3::BuildTag(tag)),
                                      asftest::StringDescriptor(u"TITLE", u"From ECD")}};
  FileLayout id3_unsynchronised = id3_only;
  // Changed only after id3_only and ecd_before_id3 were built, so only id3_unsynchronised carries
  // the unsynchronised tag.
  tag.unsynchronise = true;
  id3_unsynchronised.extended_content = {{id3::Id3Descriptor(id3::BuildTag(tag))}};

  const std::vector<Case> cases = {
      {"Content Description", FileLayout{}, Utf16(u"Title")},
      {"no title anywhere", no_cd, Utf16(u"")},
      {"empty CD, ECD title", empty_cd_ecd_title, Utf16(u"From ECD")},
      {"CD wins over ECD", cd_and_ecd, Utf16(u"Title")},
      {"Metadata Library", library_only, Utf16(u"From library")},
      {"a stream's title is not the file's", stream_title_only, Utf16(u"")},
      {"null added", no_null, Utf16(u"Bare")},
      {"odd length", odd_length, Utf16(u"A")},
      {"all lengths zero", zero_lengths, Utf16(u"")},
      {"empty first CD, second CD, ECD", second_cd_and_ecd, Utf16(u"Second"),
       empty_first_content_description},
      {"only an ID3 title frame", id3_only, Utf16(u"From ID3")},
      {"ECD copy before the ID3 title frame", ecd_before_id3, Utf16(u"From ECD")},
      {"an ID3 tag that cannot be rewritten is not read", id3_unsynchronised, Utf16(u"")},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One path is reused, and each case overwrites the file before reading it.
    const fs::path file = dir.path() / "read.wma";
    Bytes bytes = asftest::BuildFile(c.layout);
    if (c.change) c.change(bytes);
    asftest::WriteFileBytes(file, bytes);
    EXPECT_EQ(TitleOf(file), c.title);
  }
}

TEST(Editor, RetitlesInPlaceWhenPaddingAllowsElseReplacesTheFile) {
  struct Case {
    const char* name;
    FileLayout layout;
    std::u16string title;
    bool in_place;
    // The next edit, to a short title, is in place too unless it changes
    // more than one page of the header.
    bool next_in_place = true;
  };
  FileLayout top_padding;
  // 2000 bytes of padding take short title changes in place.
  top_padding.top_padding_size = 2000;
  FileLayout extension_padding;
  extension_padding.extension_padding_size = 2000;
  FileLayout every_copy;
  every_copy.content_description = std::nullopt;
  every_copy.extended_content = {{asftest::StringDescriptor(u"title", u"Old"),
                                  asftest::StringDescriptor(u"WM/AlbumTitle", u"Album")}};
  every_copy.metadata = {{asftest::StringRecord(u"Title", u"Old", 0)}};
  every_copy.metadata_library = {{asftest::StringRecord(u"Title", u"Old")}};
  FileLayout spread = top_padding;  // 12 KB of lyrics between the title and the padding
  spread.extended_content = {{asftest::StringDescriptor(u"WM/Lyrics", std::u16string(6000, u'l'))}};
  FileLayout cd_last_with_index = top_padding;
  // A position past the last child puts the Content Description last.
  cd_last_with_index.content_description_position = 99;
  cd_last_with_index.simple_index = true;

  // "Eltit" has the same 5 units as the built "Title", so only title bytes change, all in one
  // page. The next edit, "Second edit" at 11 units, shifts the 12000 bytes of lyrics. A 32766-unit
  // title needs 65534 bytes against 2000 of padding.
  const std::vector<Case> cases = {
      {"no padding", FileLayout{}, u"Longer title", false},
      {"shrink by less than a padding object", FileLayout{}, u"T", false},
      {"top-level padding", top_padding, u"Caf\u00E9 \U0001F319", true},
      {"padding in the extension", extension_padding, u"\u6771\u4EAC", true},
      {"title larger than the padding", top_padding, std::u16string(32766, u'x'), false, false},
      {"every copy, none in a CD", every_copy, u"New", false},
      // A kill between the pages of a write could leave the header torn; the
      // replacement lays the header out so that the next change is in place.
      {"a change spread over several pages", spread, u"A longer title", false},
      {"same length: the change stays in one page", spread, u"Eltit", true, false},
      {"CD last, index after the data", cd_last_with_index, u"", true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "retitle.wma";
    const Bytes original = asftest::BuildFile(c.layout);
    asftest::WriteFileBytes(file, original);
    // Taken before the edit, to tell in place from replacement.
    const ino_t inode = InodeOf(file);

    ASSERT_EQ(Retitle(file, c.title), S_OK);
    ExpectRetitled(original, file, c.title);
    EXPECT_EQ(InodeOf(file) == inode, c.in_place);
    if (!c.in_place) {
      EXPECT_EQ((asftest::HeaderSizeOf(asftest::ReadFileBytes(file)) -
                 asftest::HeaderSizeOf(original)) % 4096, 0u)
          << "a rewritten header grows by whole blocks";
    }

    // The reserve left by a rewrite takes the next edit in place.
    const Bytes before_second = asftest::ReadFileBytes(file);
    const ino_t second_inode = InodeOf(file);
    ASSERT_EQ(Retitle(file, u"Second edit"), S_OK);
    ExpectRetitled(before_second, file, u"Second edit");
    EXPECT_EQ(InodeOf(file) == second_inode, c.next_in_place);
  }
}

// A file whose header is whole is retitled whatever follows the header, and
// header facts that disagree are settled by the sizes: the program walks by
// declared sizes as readers do, writes the true counts, and keeps what no
// reader relies on. In place where padding allows, else by a new file.
TEST(Editor, RetitlesFilesCutShortMiscountedOrRepeated) {
  struct Case {
    const char* name;
    FileLayout layout;
    std::function<void(Bytes&)> change = nullptr;
  };
  // Keeps the header plus `extra` bytes: 0 ends at the header, 9 inside the Data object's 16-byte
  // GUID, 40 inside its 50-byte fixed part, and 300 inside the media.
  const auto cut_after_header = [](std::size_t extra) {
    return [extra](Bytes& f) { f.resize(asftest::HeaderSizeOf(f) + extra); };
  };
  // A second Content Description right after the first, titled "Other".
  const auto repeat_content_description = [](Bytes& f) {
    const std::size_t copy = *asftest::RepeatChild(f, asftest::guid_text::kContentDescription);
    const Bytes other = Utf16(u"Other");
    std::copy(other.begin(), other.end(), f.begin() + static_cast<std::ptrdiff_t>(copy + 34));
  };
  std::vector<Case> cases;
  // The same shapes are added twice, first unpadded and then with 1000 bytes of top padding, so
  // the second half of `cases` is the padded one.
  for (const bool padded : {false, true}) {
    FileLayout base;
    if (padded) base.top_padding_size = 1000;
    // Copies base and applies `change`, so each shape keeps its half's padding.
    const auto layout = [base](auto change) {
      FileLayout l = base;
      change(l);
      return l;
    };
    const std::vector<Case> shapes = {
        {"ends right after the header", base, cut_after_header(0)},
        {"ends within the Data object's GUID", base, cut_after_header(9)},
        {"ends within the Data object's fixed part", base, cut_after_header(40)},
        {"ends within the media", base, cut_after_header(300)},
        {"ends within the media, File Size stale and small", layout([](FileLayout& l) {
           l.file_size_field = 100;
         }),
         cut_after_header(300)},
        {"Data size 0", layout([](FileLayout& l) { l.data_size_field = 0; })},
        {"Data size past the end", layout([](FileLayout& l) { l.data_size_field = ~0ull; })},
        {"Data size 49", layout([](FileLayout& l) { l.data_size_field = 49; })},
        {"child count too high", layout([](FileLayout& l) { l.header_object_count = 9; })},
        {"child count too low", layout([](FileLayout& l) { l.header_object_count = 1; })},
        {"Header Extension Data Size wrong", layout([](FileLayout& l) {
           l.metadata = {{asftest::StringRecord(u"Title", u"Title")}};
           l.extension_data_size_field = 7;
         })},
        {"Reserved2 not 2", layout([](FileLayout& l) { l.reserved2 = 0; })},
        {"File Properties larger than 104 bytes",
         layout([](FileLayout& l) { l.file_properties_extra = 40; })},
        {"two Content Descriptions", base, repeat_content_description},
    };
    cases.insert(cases.end(), shapes.begin(), shapes.end());
  }
  TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Holds because both halves add the same number of shapes.
    const bool padded = i >= cases.size() / 2;
    SCOPED_TRACE(std::string(c.name) + (padded ? ", padded" : ""));
    const fs::path file = dir.path() / "wild.wma";
    Bytes original = asftest::BuildFile(c.layout);
    if (c.change) c.change(original);
    asftest::WriteFileBytes(file, original);
    const ino_t inode = InodeOf(file);

    // Every shape must still read the built title before the edit.
    EXPECT_EQ(TitleOf(file), Utf16(u"Title"));
    ASSERT_EQ(Retitle(file, u"Caf\u00E9 \U0001F319"), S_OK);
    ExpectRetitled(original, file, u"Caf\u00E9 \U0001F319");
    // Only the padded half is written in place.
    EXPECT_EQ(InodeOf(file) == inode, padded) << "in place where padding allows";
  }
}

// Real files cut short, as a partial download or a copy to a full disk
// leaves them: at the end of the header, within the Data object's fixed
// part, and halfway through the media.
TEST(Editor, RetitlesCutCopiesOfRealFiles) {
  TempDir dir;
  for (const fs::path& source : asftest::SampleFiles()) {
    const Bytes whole = asftest::ReadFileBytes(source);
    const std::size_t header_size = asftest::HeaderSizeOf(whole);
    // For example, a 100000-byte file with a 5000-byte header is cut to 5000, 5020 and 52500
    // bytes.
    for (const std::size_t length :
         {header_size, header_size + 20, header_size + (whole.size() - header_size) / 2}) {
      SCOPED_TRACE(source.filename().string() + " cut to " + std::to_string(length));
      const fs::path file = dir.path() / source.filename();
      const Bytes original(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      asftest::WriteFileBytes(file, original);
      ASSERT_EQ(Retitle(file, u"Cut short"), S_OK);
      ExpectRetitled(original, file, u"Cut short");
    }
  }
}

// A title of `units` UTF-16 units, some of them accented.
std::u16string TitleOfUnits(std::size_t units) {
  std::u16string title;
  for (std::size_t i = 0; i < units; ++i) {
    // Every seventh unit from index 3 is é, which takes two bytes in UTF-8. The rest cycle from a
    // to z, so 5 units give "abcée".
    title.push_back(i % 7 == 3 ? u'\u00E9' : static_cast<char16_t>(u'a' + i % 26));
  }
  return title;
}

TEST(Editor, AfterOneReplacementEveryTitleUpTo255UnitsIsWrittenInPlace) {
  TempDir dir;
  for (const auto& [name, layout] : asftest::LayoutsKeptInOnePage()) {
    SCOPED_TRACE(name);
    const fs::path file = dir.path() / "layout.wma";
    asftest::WriteFileBytes(file, asftest::BuildFile(layout));
    // The first edit may replace the file. The inode and header size after it are the baseline for
    // every later edit.
    ASSERT_EQ(Retitle(file, u"The first edit may replace the file"), S_OK);
    const ino_t inode = InodeOf(file);
    const std::uint64_t header_size = asftest::HeaderSizeOf(asftest::ReadFileBytes(file));

    // Longer and shorter by turns, to the longest and back to the empty title.
    for (const std::size_t units : {255, 0, 1, 254, 10, 100, 255, 37, 200, 2}) {
      SCOPED_TRACE(std::to_string(units) + " units");
      const Bytes before = asftest::ReadFileBytes(file);
      ASSERT_EQ(Retitle(file, TitleOfUnits(units)), S_OK);
      ExpectRetitled(before, file, TitleOfUnits(units));
      // Neither inode nor header size may change: each title from 0 to 255 units must fit the room
      // left by the first edit.
      EXPECT_EQ(InodeOf(file), inode) << "replaced, not written in place";
      EXPECT_EQ(asftest::HeaderSizeOf(asftest::ReadFileBytes(file)), header_size);
    }
  }
}

TEST(Editor, AfterTheLongestTitleRealFilesAreRetitledInPlace) {
  TempDir dir;
  for (const fs::path& source : asftest::SampleFiles()) {
    SCOPED_TRACE(source.filename().string());
    const fs::path file = dir.path() / source.filename();
    fs::copy_file(source, file, fs::copy_options::overwrite_existing);
    // In place where the file's padding allows, else its one replacement.
    ASSERT_EQ(Retitle(file, TitleOfUnits(255)), S_OK);
    // Every later title of 255 units or fewer must keep the inode taken after the 255-unit title.
    const ino_t inode = InodeOf(file);
    for (const std::size_t units : {10, 100, 255}) {
      ASSERT_EQ(Retitle(file, TitleOfUnits(units)), S_OK);
      EXPECT_EQ(InodeOf(file), inode) << units << " units: replaced, not written in place";
    }
  }
}

TEST(Editor, RetitlesEveryRealFile) {
  TempDir dir;
  for (const fs::path& source : asftest::SampleFiles()) {
    for (const std::u16string& title : kTitles) {
      SCOPED_TRACE(source.filename().string() + " title of " + std::to_string(title.size()) +
                   " units");
      const fs::path file = dir.path() / source.filename();
      // Copied afresh for each title, so every edit starts from the sample's own bytes.
      fs::copy_file(source, file, fs::copy_options::overwrite_existing);
      const Bytes original = asftest::ReadFileBytes(file);
      ASSERT_EQ(Retitle(file, title), S_OK);
      ExpectRetitled(original, file, title);
    }
  }
  // Checked after the loop, so the sample folder's files are still retitled before the skip is
  // reported.
  if (asftest::FfmpegSamples().empty()) {
    ASFTEST_SKIP() << "ffmpeg is not installed: only the sample folder's files were retitled";
  }
}

TEST(Editor, RefusesWhatItCannotStoreAndChangesNothing) {
  TempDir dir;
  const fs::path file = dir.path() / "refuse.wma";
  const Bytes original = asftest::BuildFile();
  asftest::WriteFileBytes(file, original);

  EditRun edit_run(file);
  // 32767 units are 65534 bytes. With the 2-byte null the stored value would be 65536 bytes, one
  // more than a 16-bit length holds.
  EXPECT_EQ(edit_run.Set(Utf16(std::u16string(32767, u'x'), false)), E_INVALIDARG);
  // Title takes only a string value.
  EXPECT_EQ(edit_run.Set(Utf16(u"x", false), WMT_TYPE_BINARY), E_INVALIDARG);
  EXPECT_EQ(edit_run.Set(Bytes{'a', 0, 'b'}), E_INVALIDARG);  // half a code unit
  // Only Title can be set; any other name gives ASF_E_NOTFOUND.
  EXPECT_EQ(edit_run.Set(Utf16(u"x", false), WMT_TYPE_STRING, u"Author"), ASF_E_NOTFOUND);
  WORD stream = 0, length = 0;
  WMT_ATTR_DATATYPE type = WMT_TYPE_STRING;
  // A name that merely contains "Title" does not match Title.
  EXPECT_EQ(edit_run.info().GetAttributeByName(&stream, u"WM/AlbumTitle", &type, nullptr, &length),
            ASF_E_NOTFOUND);
  // A flush after nothing but refused calls writes nothing, so the bytes still match the original.
  EXPECT_EQ(edit_run.Flush(), S_OK);
  EXPECT_EQ(asftest::ReadFileBytes(file), original);
}

// A header of `header_size` bytes: the built file's, with an object of a
// kind no reader knows filling the rest, last among the Header's children.
Bytes FileWithHeaderOf(std::uint64_t header_size) {
  FileLayout layout;
  layout.content_description = asftest::ContentFields(u"A title of some length");
  Bytes file = asftest::BuildFile(layout);
  const std::size_t end = asftest::HeaderSizeOf(file);
  // header_size must exceed the built header by at least 24 bytes, or the filler cannot hold its
  // GUID and size.
  Bytes filler(static_cast<std::size_t>(header_size - end), 0);
  const asf::Guid unknown = asftest::GuidFromText("0C0FFEE0-0000-4000-8000-00000000F111");
  std::copy(unknown.bytes.begin(), unknown.bytes.end(), filler.begin());
  // The filler's own size field sits at 16, as in every object.
  asftest::PutLe(filler, 16, 8, filler.size());
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(end), filler.begin(), filler.end());
  // The Header's size and child count are raised to take in the filler.
  asftest::PutLe(file, 16, 8, header_size);
  asftest::PutLe(file, 24, 4, asftest::GetLe(file, 24, 4) + 1);
  return file;
}

TEST(Editor, RefusesAnEditThatWouldGrowTheHeaderPastTheFormatsLimit) {
  // 256 MiB.
  constexpr std::uint64_t kLimit = std::uint64_t{256} << 20;
  TempDir dir;
  const fs::path file = dir.path() / "large.wma";
  // A shorter title leaves room for a Padding after it: the header keeps
  // its size.
  const Bytes at_the_limit = FileWithHeaderOf(kLimit);
  asftest::WriteFileBytes(file, at_the_limit);
  // "Tit" is 19 units shorter than the built 22-unit title. The freed 38 bytes can become a
  // Padding object inside the same header.
  ASSERT_EQ(Retitle(file, u"Tit"), S_OK);
  EXPECT_EQ(asftest::HeaderSizeOf(asftest::ReadFileBytes(file)), kLimit);

  const Bytes just_under = FileWithHeaderOf(kLimit - 100);
  asftest::WriteFileBytes(file, just_under);
  // Going from 22 to 48 units needs 52 more bytes, and there is no Padding to give them, so the
  // header must grow. Even one 4096-byte block added to kLimit − 100 passes the limit, so the file
  // must stay exactly as written.
  EXPECT_EQ(Retitle(file, u"A title that needs more room than the header has"), ASF_E_HEADERSIZE);
  EXPECT_EQ(asftest::ReadFileBytes(file), just_under);
}

TEST(Editor, ReportsTheLengthNeededForTooSmallABuffer) {
  TempDir dir;
  const fs::path file = dir.path() / "small.wma";
  asftest::WriteFileBytes(file, asftest::BuildFile());
  EditRun edit_run(file);
  // 4 bytes, against the 12 that "Title" takes with its null. length comes back as the size
  // needed.
  Bytes buffer(4);
  WORD stream = 0, length = static_cast<WORD>(buffer.size());
  WMT_ATTR_DATATYPE type = WMT_TYPE_STRING;
  EXPECT_EQ(edit_run.info().GetAttributeByName(&stream, u"Title", &type, buffer.data(), &length),
            ASF_E_BUFFERTOOSMALL);
  EXPECT_EQ(length, Utf16(u"Title").size());
}

TEST(Editor, WritesNothingWithoutAChangeOrAFlush) {
  TempDir dir;
  const fs::path file = dir.path() / "unchanged.wma";
  FileLayout stale_size;
  stale_size.file_size_field = 12345;  // a wrong File Size is not a change
  const Bytes original = asftest::BuildFile(stale_size);
  asftest::WriteFileBytes(file, original);
  // Setting the time to the clock's epoch makes any write show in the time check, even a write of
  // the same bytes.
  fs::last_write_time(file, fs::file_time_type{});
  const auto written = fs::last_write_time(file);

  {
    // Setting the title it already has is no change, so Flush writes nothing.
    EditRun same_title(file);
    ASSERT_EQ(same_title.Set(Utf16(u"Title", false)), S_OK);
    EXPECT_EQ(same_title.Flush(), S_OK);
  }
  {
    // Close without Flush discards the change.
    EditRun closed(file);
    ASSERT_EQ(closed.Set(Utf16(u"Closed", false)), S_OK);
    EXPECT_EQ(closed.Close(), S_OK);
  }
  {
    // Destroyed with neither Close nor Flush, so this change is dropped too.
    EditRun released(file);
    ASSERT_EQ(released.Set(Utf16(u"Released", false)), S_OK);
  }
  EXPECT_EQ(asftest::ReadFileBytes(file), original);
  EXPECT_EQ(fs::last_write_time(file), written);
}

TEST(Editor, OpenFailuresAreReportedByEveryLaterCall) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    HRESULT status;
  };
  // Builds a good file, corrupts it in memory, then writes it.
  const auto built = [](std::function<void(Bytes&)> corrupt) {
    return [corrupt](const fs::path& file) {
      Bytes bytes = asftest::BuildFile();
      corrupt(bytes);
      asftest::WriteFileBytes(file, bytes);
    };
  };
  const auto guid_at = [](std::string_view guid) {
    // Flips the first byte of the GUID found, so that object is no longer recognised.
    return [guid](Bytes& bytes) { bytes[*asftest::FindGuid(bytes, guid, 16)] ^= 0xFF; };
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"text", [](const fs::path& f) { std::ofstream(f) << "not a media file\n"; },
       ASF_E_NOHEADEROBJECT},
      {"empty", [](const fs::path& f) { std::ofstream{f}; }, ASF_E_NOHEADEROBJECT},
      {"object smaller than 24 bytes",
       built([](Bytes& b) {
         // Sets a Stream Properties size of 23, one under the 24-byte minimum.
         asftest::PutLe(b, *asftest::FindGuid(b, asftest::guid_text::kStreamProperties) + 16, 8, 23);
       }),
       ASF_E_INVALIDHEADER},
      {"truncated header",
       built([](Bytes& b) { b.resize(asftest::HeaderSizeOf(b) - 1); }), ASF_E_INVALIDHEADER},
      {"no File Properties", built(guid_at(asftest::guid_text::kFileProperties)),
       ASF_E_NOFILEPROPS},
      {"no Data object", built(guid_at(asftest::guid_text::kData)), ASF_E_NODATAOBJECT},
      {"cut within something that is not a Data object",
       built([](Bytes& b) {
         // Keeps 8 bytes past the header, where a Data object's GUID would start, and flips the
         // last of them so they cannot match it.
         b.resize(asftest::HeaderSizeOf(b) + 8);
         b.back() ^= 0xFF;
       }),
       ASF_E_NODATAOBJECT},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, named after the case. The "missing" case never creates it.
    const fs::path file = dir.path() / c.name;
    c.make(file);
    const bool existed = fs::exists(file);
    const Bytes before = existed ? asftest::ReadFileBytes(file) : Bytes{};

    // Open fails. Read, Set and Flush must each then report the same status, and none may create
    // or change the file.
    EditRun edit_run(file);
    EXPECT_EQ(edit_run.open_status(), c.status);
    Bytes value;
    EXPECT_EQ(edit_run.Read(&value), c.status);
    EXPECT_EQ(edit_run.Set(Utf16(u"x", false)), c.status);
    EXPECT_EQ(edit_run.Flush(), c.status);
    EXPECT_EQ(fs::exists(file), existed);
    if (existed) {
      EXPECT_EQ(asftest::ReadFileBytes(file), before);
    }
  }
}

TEST(Editor, NeverChangesBytesADigitalSignatureCovers) {
  TempDir dir;
  const fs::path file = dir.path() / "signed.wma";

  // Replaced without padding; in place with a Padding last, which moves the
  // signed range when the title before it grows.
  for (const std::optional<std::uint64_t> padding : {std::optional<std::uint64_t>(), {500}}) {
    SCOPED_TRACE(padding ? "in place" : "replaced");
    FileLayout covered;  // [FP, SP, HE, CD, DS]: the title lies in the signed range
    covered.content_description_position = 3;
    covered.signature_position = 4;
    covered.top_padding_size = padding;
    const Bytes original = asftest::BuildFile(covered);
    asftest::WriteFileBytes(file, original);
    // Refused before anything is written, so the file stays the same byte for byte.
    EXPECT_EQ(Retitle(file, u"A longer title"), NS_E_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(asftest::ReadFileBytes(file), original);

    FileLayout outside;  // [CD, FP, DS, ...]: the title lies before the range
    outside.signature_position = 2;
    outside.top_padding_size = padding;
    const Bytes unsigned_title = asftest::BuildFile(outside);
    asftest::WriteFileBytes(file, unsigned_title);
    const ino_t inode = InodeOf(file);
    ASSERT_EQ(Retitle(file, u"A longer title"), S_OK);
    // In place only when padding is given.
    EXPECT_EQ(InodeOf(file) == inode, padding.has_value());
    ExpectRetitled(unsigned_title, file, u"A longer title");
  }
}

TEST(Editor, BroadcastFilesKeepTheirFileSize) {
  TempDir dir;
  const fs::path file = dir.path() / "broadcast.wma";
  FileLayout broadcast;
  broadcast.broadcast = true;
  // A broadcast file with File Size 0. The retitle must leave 0, not the file's real size.
  broadcast.file_size_field = 0;
  asftest::WriteFileBytes(file, asftest::BuildFile(broadcast));
  ASSERT_EQ(Retitle(file, u"Live"), S_OK);
  const Bytes retitled = asftest::ReadFileBytes(file);
  const asf::Header header = asftest::ParseFile(retitled);
  for (const auto& object : header.children) {
    if (const auto* properties = std::get_if<asf::FileProperties>(&object.body)) {
      EXPECT_EQ(properties->file_size(), 0u);
    }
  }
  EXPECT_EQ(TitleOf(file), Utf16(u"Live"));
}

TEST(Editor, RetitlesFilesLargerThan4GiBInPlace) {
  TempDir dir;
  const fs::path file = dir.path() / "large.wmv";
  FileLayout layout;
  layout.top_padding_size = 1024;
  Bytes bytes = asftest::BuildFile(layout);
  const std::uint64_t header_size = asftest::HeaderSizeOf(bytes);
  // 5 GiB plus 123 bytes, more than 32 bits can hold, so the size fields need all 64 bits.
  const std::uint64_t large = (5ull << 30) + 123;
  // The Data object starts right after the header, and its size covers the rest of the file.
  asftest::PutLe(bytes, header_size + 16, 8, large - header_size);  // Data object size
  const std::size_t file_properties = *asftest::FindGuid(bytes, asftest::guid_text::kFileProperties);
  // File Size, at 40 in File Properties, gets the full size.
  asftest::PutLe(bytes, file_properties + 40, 8, large);
  asftest::WriteFileBytes(file, bytes);
  fs::resize_file(file, large);  // sparse

  // The 1024 bytes of padding leave room for the new title inside the header.
  ASSERT_EQ(Retitle(file, u"Large"), S_OK);
  EXPECT_EQ(fs::file_size(file), large);
  EXPECT_EQ(TitleOf(file), Utf16(u"Large"));
  // Only the first bytes.size() bytes are read back, which covers the header; the sparse rest is
  // never read.
  Bytes head(bytes.size());
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(head.data()),
                                             static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(asftest::HeaderSizeOf(head), header_size);
  // File Size must still hold the full 64-bit value.
  EXPECT_EQ(asftest::GetLe(head, file_properties + 40, 8), large);
}

}  // namespace
