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
  using asftest::FileSpec;
  std::vector<std::pair<std::string, FileSpec>> seeds;
  const auto add = [&seeds](std::string name, FileSpec spec) {
    seeds.emplace_back(std::move(name), std::move(spec));
  };

  add("plain", {});
  {
    FileSpec spec;
    spec.content_description = std::nullopt;
    add("no-content-description", spec);
  }
  {
    FileSpec spec;
    spec.content_description_position = 99;
    spec.top_padding_size = 200;
    add("content-description-last-top-padding", spec);
  }
  {
    FileSpec spec;
    spec.extended_content = std::vector{asftest::StringDescriptor(u"title", u"Old title"),
                                        asftest::StringDescriptor(u"WM/AlbumTitle", u"Album")};
    spec.extension_padding_size = 1024;
    add("ecd-title-extension-padding", spec);
  }
  {
    FileSpec spec;
    spec.content_description = std::nullopt;
    spec.extended_content = std::vector{asftest::StringDescriptor(u"TITLE", u"Only here")};
    add("ecd-only-title", spec);
  }
  {
    FileSpec spec;
    spec.extension_language_list = true;
    spec.metadata = std::vector{asftest::StringRecord(u"Title", u"Metadata title")};
    spec.metadata_library = std::vector{asftest::StringRecord(u"Title", u"Library title"),
                                        asftest::StringRecord(u"Title", u"Stream 1", 1)};
    spec.extension_padding_size = 100;
    add("metadata-and-library-titles", spec);
  }
  {
    FileSpec spec;
    spec.content_description = asftest::ContentFields(u"", u"Author only");
    spec.metadata = std::vector{asftest::StringRecord(u"Title", u"")};
    add("empty-title-with-author", spec);
  }
  {
    FileSpec spec;
    auto fields = asftest::ContentFields(u"Odd");
    fields[0].push_back(0x41);  // an odd byte count
    fields[1] = asftest::Utf16(u"no null", false);
    spec.content_description = fields;
    add("odd-and-unterminated-fields", spec);
  }
  {
    FileSpec spec;
    spec.signature_position = 99;
    spec.top_padding_size = 64;
    add("signed", spec);
  }
  {
    FileSpec spec;
    spec.content_description_position = 2;
    spec.signature_position = 1;
    add("signed-content-description-inside", spec);
  }
  {
    FileSpec spec;
    spec.broadcast = true;
    spec.data_size_field = 0;
    add("broadcast", spec);
  }
  {
    FileSpec spec;
    spec.file_size_field = 12345;
    spec.simple_index = true;
    add("stale-file-size-with-index", spec);
  }
  {
    FileSpec spec;
    spec.content_description = asftest::ContentFields(std::u16string(20000, u'L'));
    spec.top_padding_size = 24;
    add("long-title-empty-padding", spec);
  }
  {
    FileSpec spec;
    spec.header_extension = false;
    spec.packet_count = 0;
    add("no-extension-no-packets", spec);
  }
  {
    FileSpec spec;
    spec.content_description = asftest::ContentFields(u"\U0001F3B5 \u00e9t\u00e9 \u6771\u4eac");
    spec.packet_count = 16;
    spec.packet_size = 1024;
    spec.extension_padding_size = 4096;
    add("unicode-title-larger-data", spec);
  }

  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds FOLDER...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::filesystem::create_directories(argv[i]);
    for (const auto& [name, spec] : seeds) {
      asftest::WriteFileBytes(std::filesystem::path(argv[i]) / ("seed-" + name + ".asf"),
                              asftest::BuildFile(spec));
    }
  }
  std::printf("wrote %zu seeds to each of %d folders\n", seeds.size(), argc - 1);
  return 0;
}
