// Writes the fuzz targets' seed files: synthetic ASF files from the test
// suite's builder, one for each shape of header the editor meets (every place
// a title is kept, padding at both levels, signatures, broadcast files, stale
// sizes, an index after the data).
//
// Usage: fuzz_make_seeds FOLDER...   (the seeds are written to each folder)
// Regenerate with: build-*/tests/hostile/fuzz_make_seeds fuzz/corpus/header fuzz/corpus/editor
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "asf_builder.h"

int main(int argc, char* argv[]) {
  using asftest::FileLayout;
  std::vector<std::pair<std::string, FileLayout>> seeds;
  const auto add = [&seeds](std::string name, FileLayout layout) {
    seeds.emplace_back(std::move(name), std::move(layout));
  };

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

  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds FOLDER...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::filesystem::create_directories(argv[i]);
    for (const auto& [name, layout] : seeds) {
      asftest::WriteFileBytes(std::filesystem::path(argv[i]) / ("seed-" + name + ".asf"),
                              asftest::BuildFile(layout));
    }
  }
  std::printf("wrote %zu seeds to each of %d folders\n", seeds.size(), argc - 1);
  return 0;
}
