// Parse-then-render over real and synthetic files, the derived fields after
// edits, the width limits of length fields and the signed byte range.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "asf_builder.h"
#include "files.h"
#include "header.h"
#include "samples.h"
#include "skip.h"
#include "walk.h"

namespace {

using asf::Bytes;
using asftest::FileLayout;
using asftest::GetLe;

// Copies the bytes from the file's start up to the header's end, as HeaderSizeOf reads it, so a
// render can be compared with exactly what the file holds; everything after the header is left
// out.
Bytes HeaderBytesOf(const Bytes& file) {
  return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(asftest::HeaderSizeOf(file)));
}

// Returns the first top-level object whose variant body is a Body, or nullptr when there is none.
// Objects nested inside a Header Extension are not searched, and the pointer stays good only while
// the vector is not resized.
template <typename Body>
Body* Find(std::vector<asf::Object>& children) {
  for (auto& child : children) {
    if (auto* body = std::get_if<Body>(&child.body)) return body;
  }
  return nullptr;
}

// Each layout after the first starts from a fresh FileLayout (s = {}), so no setting carries into
// the next one. The order counts: later tests take index 4 as the every-object layout.
std::vector<std::pair<std::string, FileLayout>> Fixtures() {
  std::vector<std::pair<std::string, FileLayout>> fixtures;
  fixtures.emplace_back("default", FileLayout{});
  FileLayout s;
  s.content_description.reset();
  fixtures.emplace_back("no content description", s);
  s = {};
  s.content_description_position = 99;
  s.content_description = asftest::ContentFields(u"Last", u"A", u"C", u"D", u"R");
  fixtures.emplace_back("content description last", s);
  s = {};
  // Five fields: empty, a single byte (an odd length for UTF-16), text with no terminating null,
  // empty again, and one null unit alone.
  s.content_description = {Bytes{}, Bytes{0x41}, asftest::Utf16(u"no null", false), Bytes{},
                           Bytes{0, 0}};
  fixtures.emplace_back("empty, odd and null-less fields", s);
  s = {};
  s.extended_content = std::vector<asf::ContentDescriptor>{
      asftest::StringDescriptor(u"title", u"Other"),
      {asftest::Utf16(u"IsVBR"), 2, Bytes{1, 0, 0, 0}}};
  s.metadata = std::vector<asf::MetadataRecord>{{0, 1, asftest::Utf16(u"IsVBR"), 2, Bytes{1, 0}}};
  s.metadata_library = std::vector<asf::MetadataRecord>{
      {1, 0, asftest::Utf16(u"WM/Picture"), 1, Bytes(300, 0x7E)}};
  s.extension_language_list = true;
  // These padding sizes include the 24-byte object header; the parse test expects bodies of 400 -
  // 24 and 60 - 24 bytes.
  s.extension_padding_size = 400;
  s.top_padding_size = 60;
  // Puts the Content Description third among the header's children, which the parse test checks at
  // children[2].
  s.content_description_position = 2;
  s.simple_index = true;
  fixtures.emplace_back("every object", s);
  s = {};
  s.signature_position = 3;
  fixtures.emplace_back("signed", s);
  s = {};
  s.broadcast = true;
  // A zero Data Size with the broadcast flag set; the round trip must keep both exactly as they
  // stand.
  s.data_size_field = 0;
  fixtures.emplace_back("broadcast with unknown data size", s);
  s = {};
  // A File Size that does not match the built file. A render given no tail size keeps it, so the
  // round trip still matches byte for byte.
  s.file_size_field = 123456;
  fixtures.emplace_back("stale file size", s);
  s = {};
  s.header_extension = false;
  s.extended_content = std::vector<asf::ContentDescriptor>{};
  fixtures.emplace_back("no header extension, empty ECD", s);
  return fixtures;
}

// ffmpeg writes the files the tests always have; without it, the sample
// folder's files (when present) are all there is.
void SkipWithoutFfmpeg() {
  // Called after a test's checks, so the sample folder's files are still checked before the test
  // is marked skipped.
  if (asftest::FfmpegSamples().empty()) {
    ASFTEST_SKIP() << "ffmpeg is not installed: only the sample folder's files were checked";
  }
}

TEST(HeaderRoundTrip, EverySampleFileRendersToItsOwnBytes) {
  for (const auto& path : asftest::SampleFiles()) {
    SCOPED_TRACE(path.filename().string());
    const Bytes file = asftest::ReadFileBytes(path);
    asf::Header header;
    ASSERT_NO_THROW(header = asftest::ParseFile(file));
    // With no tail size the File Size field is rendered as parsed, so every header must come back
    // unchanged.
    EXPECT_EQ(asf::RenderHeader(header, std::nullopt), HeaderBytesOf(file));
    EXPECT_EQ(asf::RenderedSize(header), asftest::HeaderSizeOf(file));
  }
  SkipWithoutFfmpeg();
}

// The manifest's title column against the parsed Content Description: checks
// that the object is found wherever it sits and that its fields are cut at
// the right places.
std::string Utf8OfTitle(const Bytes& field) {
  std::u16string units;
  // Pairs of bytes are read little-endian and an odd last byte is dropped; trailing null units are
  // cut before encoding.
  for (std::size_t i = 0; i + 1 < field.size(); i += 2) {
    units.push_back(static_cast<char16_t>(field[i] | field[i + 1] << 8));
  }
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // A high surrogate followed by any unit is combined with it: D83C then DF19 gives 0x10000 +
    // (0x3C << 10) + 0x319 = 0x1F319. A high surrogate at the very end stays a single unit.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes below 0x800: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The titles of the sample files: the sample folder's list (MANIFEST.tsv),
// where present, and the titles ffmpeg was asked to write, by file name.
std::map<std::string, std::string> ListedTitles() {
  // ffmpeg's titles go in first, and a manifest row for the same name then replaces them. Without
  // a manifest the stream fails at once and only ffmpeg's titles are returned.
  std::map<std::string, std::string> titles;
  for (const asftest::SampleFile& sample : asftest::FfmpegSamples()) {
    titles[sample.path.filename().string()] = sample.title;
  }
  std::ifstream manifest(asftest::CorpusDir() / "MANIFEST.tsv");
  std::string line;
  std::getline(manifest, line);  // column names
  while (std::getline(manifest, line)) {
    std::istringstream columns(line);
    std::string name, source, bytes, title;
    // Only the first and fourth tab-separated columns are used; the title runs to the next tab or
    // to the end of the line.
    std::getline(columns, name, '\t');
    std::getline(columns, source, '\t');
    std::getline(columns, bytes, '\t');
    std::getline(columns, title, '\t');
    titles[name] = title;
  }
  return titles;
}

TEST(HeaderRoundTrip, SampleTitlesMatchTheirList) {
  const std::map<std::string, std::string> titles = ListedTitles();
  for (const auto& path : asftest::SampleFiles()) {
    const auto listed = titles.find(path.filename().string());
    // Files listed nowhere are not checked.
    if (listed == titles.end()) continue;
    SCOPED_TRACE(path.filename().string());
    const Bytes file = asftest::ReadFileBytes(path);
    asf::Header header = asftest::ParseFile(file);
    const auto* cd = Find<asf::ContentDescription>(header.children);
    // A listed "-" means the file has no Content Description at all.
    if (listed->second == "-") {
      EXPECT_EQ(cd, nullptr);
    } else {
      ASSERT_NE(cd, nullptr);
      const std::string title = Utf8OfTitle(cd->fields[asf::ContentDescription::kTitle]);
      const std::string& listed_title = listed->second;
      // Long titles are listed as "<start>... (<n> characters)".
      const auto abbreviated = listed_title.find("... (");
      // A listed "" (two quote marks) stands for an empty title.
      if (listed_title == "\"\"") {
        EXPECT_EQ(title, "");
      } else if (abbreviated != std::string::npos && listed_title.ends_with(" characters)")) {
        EXPECT_EQ(title.substr(0, abbreviated), listed_title.substr(0, abbreviated));
        // The count starts 5 characters past "... (" and stoul stops at the space, so "Long...
        // (300 characters)" gives 300. That number is compared with the UTF-8 title's byte count.
        EXPECT_EQ(title.size(), std::stoul(listed_title.substr(abbreviated + 5)));
      } else {
        EXPECT_EQ(title, listed_title);
      }
    }
  }
  SkipWithoutFfmpeg();
}

TEST(HeaderRoundTrip, EveryFixtureRendersToItsOwnBytes) {
  for (const auto& [name, layout] : Fixtures()) {
    SCOPED_TRACE(name);
    // Built by the test's own builder, so the expected bytes do not come from the library under
    // test.
    const Bytes file = asftest::BuildFile(layout);
    asf::Header header;
    ASSERT_NO_THROW(header = asftest::ParseFile(file));
    EXPECT_EQ(asf::RenderHeader(header, std::nullopt), HeaderBytesOf(file));
  }
}

TEST(HeaderParse, EditedObjectsParseIntoTypedBodiesWhereverTheySit) {
  const auto fixtures = Fixtures();
  // The name is asserted so that reordering Fixtures fails here instead of checking the wrong
  // layout.
  const auto& [name, layout] = fixtures[4];
  ASSERT_EQ(name, "every object");
  const Bytes file = asftest::BuildFile(layout);
  asf::Header header = asftest::ParseFile(file);

  const auto* cd = Find<asf::ContentDescription>(header.children);
  ASSERT_NE(cd, nullptr);
  EXPECT_EQ(cd->fields, *layout.content_description);
  // Fields cut at their stated lengths leave nothing over as trailing bytes.
  EXPECT_TRUE(cd->trailing.empty());
  EXPECT_EQ(header.children[2].id, asf::guids::kContentDescription);

  const auto* ecd = Find<asf::ExtendedContentDescription>(header.children);
  ASSERT_NE(ecd, nullptr);
  EXPECT_EQ(ecd->descriptors, *layout.extended_content);

  auto* extension = Find<asf::HeaderExtension>(header.children);
  ASSERT_NE(extension, nullptr);
  // The Language List, Metadata, Metadata Library and Padding, in the order the indexes below take
  // them.
  ASSERT_EQ(extension->children.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<asf::Opaque>(extension->children[0].body));  // Language List
  const auto& metadata = std::get<asf::MetadataRecords>(extension->children[1].body);
  EXPECT_EQ(extension->children[1].id, asf::guids::kMetadata);
  EXPECT_EQ(metadata.records, *layout.metadata);
  const auto& library = std::get<asf::MetadataRecords>(extension->children[2].body);
  EXPECT_EQ(extension->children[2].id, asf::guids::kMetadataLibrary);
  EXPECT_EQ(library.records, *layout.metadata_library);
  // A Padding body is the object's size less its 24-byte header: 400 - 24 = 376 here, and 36 for
  // the top-level Padding.
  EXPECT_EQ(std::get<asf::Padding>(extension->children[3].body).body.size(), 400u - 24);
  EXPECT_EQ(std::get<asf::Padding>(header.children.back().body).body.size(), 60u - 24);

  // The first bytes of every ASF file, as written out in the format's
  // documentation.
  const asf::Guid header_guid{{0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00,
                               0xAA, 0x00, 0x62, 0xCE, 0x6C}};
  // Checks the library's header GUID against bytes written out independently of it.
  EXPECT_EQ(asf::guids::kHeader, header_guid);
}

// Reads the derived fields straight from the bytes, without the library, and
// checks each against what it describes.
void ExpectDerivedFieldsHold(const Bytes& file) {
  const std::uint64_t header_size = asftest::HeaderSizeOf(file);
  // Top-level objects start at 30, past the header object's GUID, size, object count and two
  // reserved bytes. Each object's size sits right after its 16-byte GUID.
  std::uint64_t offset = 30;
  std::uint64_t children = 0;
  bool broadcast = false;
  std::optional<std::uint64_t> file_size_field;
  while (offset < header_size) {
    const std::uint64_t size = GetLe(file, offset + 16, 8);
    // A size below 24 would not step past the object's own header, and a zero size would never
    // advance offset; the assertion ends the walk instead.
    ASSERT_GE(size, 24u);
    const asf::Guid id = [&] {
      asf::Guid g;
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), 16, g.bytes.begin());
      return g;
    }();
    if (id == asf::guids::kHeaderExtension) {
      // The Header Extension's data size sits at 42, past its 24-byte header, a reserved GUID and
      // a reserved 2-byte field; its data starts at 46.
      EXPECT_EQ(GetLe(file, offset + 42, 4), size - 46) << "Header Extension Data Size";
      // The inner objects' sizes, summed from the data's start, must land exactly on the
      // extension's end.
      std::uint64_t inner = offset + 46;
      while (inner < offset + size) inner += GetLe(file, inner + 16, 8);
      EXPECT_EQ(inner, offset + size) << "Header Extension children fill it";
    }
    if (id == asf::guids::kFileProperties) {
      // File Size lies at 40, past the object header and the file ID. The flags are at 88, and
      // their bit 0 is the broadcast flag.
      file_size_field = GetLe(file, offset + 40, 8);
      broadcast = (file[offset + 88] & 1) != 0;
    }
    offset += size;
    ++children;
  }
  EXPECT_EQ(offset, header_size) << "children fill the header";
  EXPECT_EQ(GetLe(file, 24, 4), children) << "Number of Header Objects";
  ASSERT_TRUE(file_size_field);
  // A broadcast file's File Size is not checked, because a render keeps that field as it was.
  if (!broadcast) {
    EXPECT_EQ(*file_size_field, file.size()) << "File Size";
  }
}

// A new file from an edited header and the old file's bytes after its header.
Bytes Rewrite(const Bytes& old_file, const asf::Header& header) {
  const std::uint64_t old_header_size = asftest::HeaderSizeOf(old_file);
  const Bytes tail(old_file.begin() + static_cast<std::ptrdiff_t>(old_header_size), old_file.end());
  // The render is given the tail's size so it can derive File Size as the header plus the tail.
  Bytes file = asf::RenderHeader(header, tail.size());
  file.insert(file.end(), tail.begin(), tail.end());
  return file;
}

TEST(HeaderRender, DerivedFieldsFollowEdits) {
  FileLayout layout = Fixtures()[4].second;  // every object
  layout.file_size_field = 1;             // stale: rendering must correct it
  const Bytes original = asftest::BuildFile(layout);
  asf::Header header = asftest::ParseFile(original);

  Find<asf::ContentDescription>(header.children)->fields[0] = asftest::Utf16(u"A longer title");
  Find<asf::ExtendedContentDescription>(header.children)
      ->descriptors.push_back(asftest::StringDescriptor(u"WM/AlbumTitle", u"Album"));
  auto& extension_children = Find<asf::HeaderExtension>(header.children)->children;
  extension_children.pop_back();  // the inner Padding
  // After the inner Padding is popped, index 1 is still the Metadata object.
  std::get<asf::MetadataRecords>(extension_children[1].body)
      .records.push_back(asftest::StringRecord(u"Extra", u"x", 1));
  // A new top-level Padding with a 10-byte body (34 bytes with its header) raises both the object
  // count and the header size.
  header.children.push_back({asf::guids::kPadding, asf::Padding{Bytes(10, 0)}});

  const Bytes edited = Rewrite(original, header);
  ExpectDerivedFieldsHold(edited);
  EXPECT_EQ(asftest::HeaderSizeOf(edited), asf::RenderedSize(header));
  asf::Header reparsed = asftest::ParseFile(edited);
  EXPECT_EQ(reparsed.children.size(), header.children.size());
  EXPECT_EQ(asf::RenderHeader(reparsed, std::nullopt), HeaderBytesOf(edited));
  // Everything but File Size is the edited model.
  asf::Header expected = header;
  // File Size is the one field the render derives from the tail, so it is copied from the reparse
  // before the two models are compared.
  Find<asf::FileProperties>(expected.children)->body =
      Find<asf::FileProperties>(reparsed.children)->body;
  EXPECT_EQ(reparsed, expected);
}

TEST(HeaderRender, FileSizeKeptWithoutTailOrWithBroadcast) {
  FileLayout layout;
  layout.file_size_field = 777;
  const Bytes file = asftest::BuildFile(layout);
  asf::Header header = asftest::ParseFile(file);
  // The added Padding makes the rendered header a different size from the built one, so a derived
  // File Size would differ from 777.
  header.children.push_back({asf::guids::kPadding, asf::Padding{Bytes(100, 0)}});
  const auto file_size_in = [](const Bytes& rendered_header) {
    const auto at = asftest::FindGuid(rendered_header, asftest::guid_text::kFileProperties);
    return GetLe(rendered_header, *at + 40, 8);
  };
  EXPECT_EQ(file_size_in(asf::RenderHeader(header, std::nullopt)), 777u);
  // With a 1000-byte tail, File Size becomes the rendered header's size plus 1000.
  EXPECT_EQ(file_size_in(asf::RenderHeader(header, 1000)), asf::RenderedSize(header) + 1000);

  layout.broadcast = true;
  const Bytes broadcast_file = asftest::BuildFile(layout);
  header = asftest::ParseFile(broadcast_file);
  // A broadcast file keeps its File Size even when a tail size is given.
  EXPECT_EQ(file_size_in(asf::RenderHeader(header, 1000)), 777u);
}

TEST(HeaderRender, AWindowKeepsItsBytesAndHoldsEveryOtherToTheBytesRead) {
  FileLayout layout;
  layout.top_padding_size = 5000;  // a header of two pages
  const Bytes file = asftest::BuildFile(layout);
  const asf::Header header = asftest::ParseFile(file);  // its opaque objects: views of `file`
  const Bytes as_read = HeaderBytesOf(file);  // a copy, whose bytes are compared
  const std::span<const std::uint8_t> in_file(file.data(), as_read.size());
  const std::uint64_t size = as_read.size();
  const auto bytes_of = [](std::span<const std::uint8_t> bytes, asf::ByteRange window) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(window.begin),
                 bytes.begin() + static_cast<std::ptrdiff_t>(window.end));
  };
  // An empty window, the first 30 bytes, the second page to the end, one byte, and the whole
  // header. Each must give the read bytes whether they come from the file or from the copy.
  for (const asf::ByteRange window :
       {asf::ByteRange{0, 0}, {0, 30}, {4096, size}, {100, 101}, {0, size}}) {
    SCOPED_TRACE(std::to_string(window.begin) + " to " + std::to_string(window.end));
    EXPECT_EQ(asf::RenderWindow(header, std::nullopt, in_file, window), bytes_of(as_read, window));
    EXPECT_EQ(asf::RenderWindow(header, std::nullopt, as_read, window), bytes_of(as_read, window));
  }

  // Bytes read that differ from the render: within an opaque object, and
  // past the header's end.
  const std::uint64_t stream = *asftest::FindGuid(as_read, asftest::guid_text::kStreamProperties);
  Bytes changed = as_read;
  // One bit is flipped inside the opaque Stream Properties. A window that leaves it out must
  // refuse; a window that covers it gives the model's bytes, not the changed ones.
  changed[stream + 40] ^= 1;
  EXPECT_EQ(asf::RenderWindow(header, std::nullopt, changed, {0, 30}), std::nullopt);
  EXPECT_EQ(asf::RenderWindow(header, std::nullopt, changed, {stream, stream + 100}),
            bytes_of(as_read, {stream, stream + 100}));
  Bytes longer = as_read;
  longer.push_back(0);
  // Bytes read that are one longer or one shorter than the render are refused as well.
  EXPECT_EQ(asf::RenderWindow(header, std::nullopt, longer, {0, 30}), std::nullopt);
  EXPECT_EQ(asf::RenderWindow(header, std::nullopt, in_file.first(size - 1), {0, 30}),
            std::nullopt);

  // A model that renders other bytes outside the window, or within it.
  asf::Header retitled = header;
  // The expectations take the Content Description to lie in the first 4096 bytes. A window past it
  // refuses, while a window over it gives the new render's bytes.
  Find<asf::ContentDescription>(retitled.children)->fields[0] = asftest::Utf16(u"Tltie");
  const Bytes rendered = asf::RenderHeader(retitled, std::nullopt);
  EXPECT_EQ(asf::RenderWindow(retitled, std::nullopt, in_file, {4096, size}), std::nullopt);
  EXPECT_EQ(asf::RenderWindow(retitled, std::nullopt, in_file, {0, 4096}),
            bytes_of(rendered, {0, 4096}));
}

TEST(HeaderRender, LengthsAtTheWidthOfTheirFieldsAreWrittenBeyondRefused) {
  const Bytes file = asftest::BuildFile();
  asf::Header header = asftest::ParseFile(file);
  auto* cd = Find<asf::ContentDescription>(header.children);

  // 0xFFFF is the most a 16-bit length holds; the Content Description's first length field, 24
  // bytes past its start, must read 0xFFFF.
  cd->fields[0] = Bytes(0xFFFF, 0x41);
  const Bytes at_limit = asf::RenderHeader(header, std::nullopt);
  const auto at = asftest::FindGuid(at_limit, asftest::guid_text::kContentDescription);
  EXPECT_EQ(GetLe(at_limit, *at + 24, 2), 0xFFFFu);

  // 0x10000 no longer fits in 16 bits, so the render must throw TooLargeError.
  cd->fields[0] = Bytes(0x10000, 0x41);
  EXPECT_THROW(asf::RenderHeader(header, std::nullopt), asf::TooLargeError);

  // Emptied so the Content Description no longer throws, leaving only the descriptor below under
  // test.
  cd->fields[0] = Bytes{};
  auto& ecd = std::get<asf::ExtendedContentDescription>(
      header.children.emplace_back(asf::Object{asf::guids::kExtendedContentDescription,
                                               asf::ExtendedContentDescription{}}).body);
  // A 0x10000-byte descriptor value overflows its 16-bit length; shrunk to 0xFFFF, it renders.
  ecd.descriptors.push_back({asftest::Utf16(u"big"), 1, Bytes(0x10000, 0)});
  EXPECT_THROW(asf::RenderHeader(header, std::nullopt), asf::TooLargeError);
  ecd.descriptors.back().value.resize(0xFFFF);
  EXPECT_NO_THROW(asf::RenderHeader(header, std::nullopt));
}

TEST(SignedRange, CoversWhatLiesBetweenFilePropertiesAndTheSignature) {
  const Bytes unsigned_file = asftest::BuildFile();
  // A header with no Digital Signature object has no signed range.
  EXPECT_EQ(asf::SignedRange(asftest::ParseFile(unsigned_file)), std::nullopt);

  FileLayout layout;
  layout.content_description_position = 1;  // after File Properties
  layout.signature_position = 3;            // File Properties, CD, Stream Properties, signature
  const Bytes file = asftest::BuildFile(layout);
  const std::size_t fp = *asftest::FindGuid(file, asftest::guid_text::kFileProperties);
  const std::size_t signature = *asftest::FindGuid(file, asftest::guid_text::kDigitalSignature);
  ASSERT_LT(fp, signature);
  // The range starts at the end of File Properties, 104 bytes past its start, and ends where the
  // signature object begins.
  EXPECT_EQ(asf::SignedRange(asftest::ParseFile(file)), (asf::ByteRange{fp + 104, signature}));

  layout.signature_position = 0;  // before File Properties: nothing covered
  const Bytes signed_first = asftest::BuildFile(layout);
  // An empty range is still a value, unlike the unsigned file's nullopt.
  const auto empty = asf::SignedRange(asftest::ParseFile(signed_first));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->begin, empty->end);
}

}  // namespace
