// Header layouts of the kinds real writers make, for the padding policy's
// tests and the editor's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "asf_builder.h"
#include "id3_builder.h"

namespace asftest {

// As Windows writes many: the only padding in the Header Extension, the
// title last, more than a page after it.
inline FileLayout WindowsLayout() {
  FileLayout layout;
  layout.extended_content = {{StringDescriptor(u"WM/AlbumTitle", u"Album")}};
  layout.extension_padding_size = 4000;
  layout.content_description_position = 99;
  return layout;
}

// As tag editors write: four copies of the title.
inline FileLayout EveryCopyLayout() {
  FileLayout layout;
  layout.extended_content = {
      {StringDescriptor(u"WM/AlbumTitle", u"Album"), StringDescriptor(u"title", u"Title")}};
  layout.metadata = {{StringRecord(u"Title", u"Title")}};
  layout.metadata_library = {{StringRecord(u"Title", u"Title")}};
  layout.extension_padding_size = 200;
  return layout;
}

// 4 KB of tags put the title across a page boundary.
inline FileLayout TitleAcrossAPageLayout() {
  FileLayout layout;
  layout.extended_content = {{StringDescriptor(u"WM/Lyrics", std::u16string(1835, u'l'))}};
  layout.content_description_position = 99;
  return layout;
}

// 12 KB of lyrics between two copies of the title: no page holds both.
inline FileLayout CopiesFarApartLayout() {
  FileLayout layout;
  layout.extended_content = {{StringDescriptor(u"WM/Lyrics", std::u16string(6000, u'l')),
                              StringDescriptor(u"title", u"Title")}};
  return layout;
}

// The layouts whose every title change up to 255 units is made in place
// after one replacement.
inline std::vector<std::pair<const char*, FileLayout>> LayoutsKeptInOnePage() {
  FileLayout no_content_description;
  no_content_description.content_description = std::nullopt;
  no_content_description.extended_content = {{StringDescriptor(u"title", u"Title")}};
  // An ID3v2 tag in a descriptor, its title frame the only other copy, and
  // no padding in the tag to take a change.
  const auto id3_tag = [](std::uint8_t version) {
    FileLayout layout;
    const id3::Tag tag{version, {{"TIT2", id3::TextData(version == 4 ? 3 : 1, u"ID3 title"), {}}}};
    layout.extended_content = {{id3::Id3Descriptor(id3::BuildTag(tag))}};
    return layout;
  };
  return {{"Windows", WindowsLayout()},
          {"every copy", EveryCopyLayout()},
          {"title across a page boundary", TitleAcrossAPageLayout()},
          {"no padding", FileLayout{}},
          {"no Content Description", no_content_description},
          {"ID3v2.3 tag", id3_tag(3)},
          {"ID3v2.4 tag", id3_tag(4)}};
}

}  // namespace asftest
