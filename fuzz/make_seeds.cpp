// Writes the fuzz targets' seed files: synthetic ASF files from the test
// suite's builder, one for each shape of header the editor meets (every place
// a title is kept, an ID3v2 tag in a descriptor among them, padding at both
// levels, signatures, broadcast files, stale sizes, an index after the data,
// files cut short after the header, counts and sizes that disagree).
//
// Usage: fuzz_make_seeds FOLDER...   (the seeds are written to each folder)
// Regenerate with: build-*/tests/hostile/fuzz_make_seeds fuzz/corpus/header fuzz/corpus/editor
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asf_builder.h"
#include "files.h"
#include "id3_builder.h"

// Builds the whole seed list first, then writes it to each folder named on the command line; with
// no folder it prints usage and returns 2 before anything is written, and otherwise returns 0
// after reporting the counts.
int main(int argc, char* argv[]) {
  using asftest::FileLayout;
  // One seed: the suffix of its file name, the layout asftest::BuildFile turns into bytes, and,
  // when set, how many bytes after the header survive the cut.
  struct Seed {
    std::string name;
    FileLayout layout;
    std::optional<std::size_t> cut_after_header;  // bytes kept after the header
  };
  std::vector<Seed> seeds;
  // The cut defaults to none, so a seed keeps the whole built file unless a third argument is
  // given.
  const auto add = [&seeds](std::string name, FileLayout layout,
                            std::optional<std::size_t> cut_after_header = std::nullopt) {
    seeds.push_back({std::move(name), std::move(layout), cut_after_header});
  };

  // An empty brace list gives a default FileLayout, the baseline every other seed departs from.
  add("plain", {});
  {
    FileLayout layout;
    layout.content_description = std::nullopt;
    add("no-content-description", layout);
  }
  {
    FileLayout layout;
    layout.content_description_position = 99;
    layout.top_padding_size = 200;
    add("content-description-last-top-padding", layout);
  }
  {
    FileLayout layout;
    layout.extended_content = std::vector{asftest::StringDescriptor(u"title", u"Old title"),
                                        asftest::StringDescriptor(u"WM/AlbumTitle", u"Album")};
    layout.extension_padding_size = 1024;
    add("ecd-title-extension-padding", layout);
  }
  {
    FileLayout layout;
    layout.content_description = std::nullopt;
    layout.extended_content = std::vector{asftest::StringDescriptor(u"TITLE", u"Only here")};
    add("ecd-only-title", layout);
  }
  {
    FileLayout layout;
    layout.extension_language_list = true;
    layout.metadata = std::vector{asftest::StringRecord(u"Title", u"Metadata title")};
    layout.metadata_library = std::vector{asftest::StringRecord(u"Title", u"Library title"),
                                        asftest::StringRecord(u"Title", u"Stream 1", 1)};
    layout.extension_padding_size = 100;
    add("metadata-and-library-titles", layout);
  }
  {
    FileLayout layout;
    layout.content_description = asftest::ContentFields(u"", u"Author only");
    layout.metadata = std::vector{asftest::StringRecord(u"Title", u"")};
    add("empty-title-with-author", layout);
  }
  {
    FileLayout layout;
    auto fields = asftest::ContentFields(u"Odd");
    // Appending one byte to the first field makes its byte count odd, which no whole string of
    // UTF-16 units can give.
    fields[0].push_back(0x41);  // an odd byte count
    fields[1] = asftest::Utf16(u"no null", false);
    layout.content_description = fields;
    add("odd-and-unterminated-fields", layout);
  }
  {
    FileLayout layout;
    layout.signature_position = 99;
    layout.top_padding_size = 64;
    add("signed", layout);
  }
  {
    FileLayout layout;
    layout.content_description_position = 2;
    layout.signature_position = 1;
    add("signed-content-description-inside", layout);
  }
  {
    FileLayout layout;
    layout.broadcast = true;
    layout.data_size_field = 0;
    add("broadcast", layout);
  }
  {
    FileLayout layout;
    layout.file_size_field = 12345;
    layout.simple_index = true;
    add("stale-file-size-with-index", layout);
  }
  {
    FileLayout layout;
    layout.content_description = asftest::ContentFields(std::u16string(20000, u'L'));
    layout.top_padding_size = 24;
    add("long-title-empty-padding", layout);
  }
  {
    FileLayout layout;
    layout.header_extension = false;
    layout.packet_count = 0;
    add("no-extension-no-packets", layout);
  }
  {
    FileLayout layout;
    layout.content_description = asftest::ContentFields(u"\U0001F3B5 \u00e9t\u00e9 \u6771\u4eac");
    layout.packet_count = 16;
    layout.packet_size = 1024;
    layout.extension_padding_size = 4096;
    add("unicode-title-larger-data", layout);
  }

  // Cuts are counted from the end of the header: 0 keeps the header alone, and 11 stops inside the
  // 16-byte GUID that opens the Data object.
  add("cut-after-header", {}, 0);
  add("cut-within-data-guid", {}, 11);
  {
    FileLayout layout;
    layout.top_padding_size = 300;
    // The layout is reused: this seed is taken with the 300-byte top padding, then packet_count
    // changes and the next seed has both; add copies the layout at each call, so later changes
    // never reach an earlier seed.
    add("cut-within-data-prefix-padded", layout, 37);
    layout.packet_count = 8;
    add("cut-within-media-padded", layout, 1000);
  }
  {
    FileLayout layout;
    layout.data_size_field = 0;
    // The same layout yields two seeds: one with a Data Size field of 0, then one with ~0ull and a
    // File Size field of 1 << 40, which is 1,099,511,627,776.
    add("data-size-unknown", layout);
    layout.data_size_field = ~0ull;
    layout.file_size_field = 1ull << 40;
    add("data-size-past-the-end", layout);
  }
  {
    FileLayout layout;
    // These three changes share one seed, so a single file carries a header object count of
    // 0xFFFF, a reserved2 of 0 and 24 extra File Properties bytes at once.
    layout.header_object_count = 0xFFFF;
    layout.reserved2 = 0;
    layout.file_properties_extra = 24;
    add("miscounted-header-reserved2-large-file-properties", layout);
  }
  {
    FileLayout layout;
    layout.metadata = std::vector{asftest::StringRecord(u"Title", u"Metadata title")};
    layout.extension_padding_size = 64;
    layout.extension_data_size_field = 0;
    add("extension-data-size-wrong", layout);
  }
  {
    // ID3v2 tags kept whole in an "ID3" descriptor: 2.3 with a picture frame
    // before the title and padding, 2.4 with a footer and a grouped title
    // frame, 2.2, and an unsynchronised tag that must keep its bytes.
    namespace id3 = asftest::id3;
    id3::Tag v23{3, {id3::PatternFrame("APIC", 600), {"TIT2", id3::TextData(1, u"ID3 title"), {}},
                     {"TALB", id3::TextData(0, u"Album"), {}}}, 200};
    id3::Tag v24{4, {{"TPE1", id3::TextData(3, u"Artist"), {}},
                     {"TIT2", asf::Bytes{0x07}, {0x00, 0x40}}}};
    // The grouped title frame's data is its first byte followed by these six bytes, so it is built
    // in two steps rather than with TextData.
    v24.frames[1].data.insert(v24.frames[1].data.end(), {3, 'T', 'i', 't', 'l', 'e'});
    v24.footer = true;
    id3::Tag v22{2, {{"TT2", id3::TextData(0, u"Old"), {}}}, 16};
    // A copy of v23 with only the unsynchronise flag set, so the same frames appear once plain and
    // once unsynchronised.
    id3::Tag unsynchronised = v23;
    unsynchronised.unsynchronise = true;
    FileLayout layout;
    layout.extended_content = std::vector{asftest::StringDescriptor(u"Title", u"Old title"),
                                        id3::Id3Descriptor(id3::BuildTag(v23))};
    add("id3-v23-picture-padded", layout);
    // The second ID3 seed replaces the descriptor list and drops the Content Description, so its
    // three tags stand without the plain "Title" descriptor the first seed has.
    layout.extended_content = std::vector{id3::Id3Descriptor(id3::BuildTag(v24)),
                                        id3::Id3Descriptor(id3::BuildTag(v22)),
                                        id3::Id3Descriptor(id3::BuildTag(unsynchronised))};
    layout.content_description = std::nullopt;
    add("id3-v24-footer-v22-unsynchronised", layout);
  }

  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds FOLDER...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    // Missing folders, parents included, are created; an existing folder is left as it is.
    std::filesystem::create_directories(argv[i]);
    for (const Seed& seed : seeds) {
      // Each folder gets a freshly built file from the same layout, so every folder receives the
      // same seeds.
      asf::Bytes file = asftest::BuildFile(seed.layout);
      // A cut keeps the header plus the stated bytes: with a cut of 37 and a header of H bytes,
      // the file is resized to H + 37 bytes.
      if (seed.cut_after_header) file.resize(asftest::HeaderSizeOf(file) + *seed.cut_after_header);
      asftest::WriteFileBytes(std::filesystem::path(argv[i]) / ("seed-" + seed.name + ".asf"), file);
    }
  }
  // seeds.size() is the number of files written per folder, and argc - 1 the number of folders.
  std::printf("wrote %zu seeds to each of %d folders\n", seeds.size(), argc - 1);
  return 0;
}
