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

// Each copy of the title followed by a Padding too small for a longer one:
// [CD P FP SP HE[] ECD P].
inline FileLayout SmallPaddingAfterEachTitleLayout() {
  FileLayout layout;
  layout.extended_content = {{StringDescriptor(u"title", u"Title")}};
  layout.top_padding_size = 64;
  layout.paddings_at = {{1, 64}};
  return layout;
}

// Two title descriptors in one object, whose padding must hold both, and
// another title after it: [FP SP HE[] ECD CD].
inline FileLayout TwoTitleDescriptorsLayout() {
  FileLayout layout;
  layout.extended_content = {
      {StringDescriptor(u"Title", u"Title"), StringDescriptor(u"title", u"Title")}};
  layout.content_description_position = 99;
  return layout;
}

// Signed, with a Padding right after File Properties: the first byte the
// signature covers: [CD FP P DS SP HE[] ECD].
inline FileLayout SignedPaddingAfterFilePropertiesLayout() {
  FileLayout layout;
  layout.extended_content = {{StringDescriptor(u"title", u"Title")}};
  layout.signature_position = 2;
  layout.paddings_at = {{2, 40}};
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
  // A title descriptor and an ID3 tag in one object, whose padding must
  // hold both, and another title after it: [FP SP HE[] ECD CD].
  FileLayout title_and_id3_tag = id3_tag(3);
  auto& descriptors = *title_and_id3_tag.extended_content;
  descriptors.insert(descriptors.begin(), StringDescriptor(u"title", u"Title"));
  title_and_id3_tag.content_description_position = 99;
  // A v2.4 tag, whose UTF-8 title may take 3 bytes a unit, before another
  // title: [FP SP HE[] ECD CD].
  FileLayout id3_24_tag_first = id3_tag(4);
  id3_24_tag_first.content_description_position = 99;
  return {{"Windows", WindowsLayout()},
          {"every copy", EveryCopyLayout()},
          {"title across a page boundary", TitleAcrossAPageLayout()},
          {"no padding", FileLayout{}},
          {"no Content Description", no_content_description},
          {"a small padding after each title", SmallPaddingAfterEachTitleLayout()},
          {"two title descriptors in one object", TwoTitleDescriptorsLayout()},
          {"signed from a padding on", SignedPaddingAfterFilePropertiesLayout()},
          {"ID3v2.3 tag", id3_tag(3)},
          {"ID3v2.4 tag", id3_tag(4)},
          {"a title descriptor and an ID3 tag in one object", title_and_id3_tag},
          {"an ID3v2.4 tag before the Content Description", id3_24_tag_first}};
}

}  // namespace asftest
