// libFuzzer target for the ASF format library: the header parser, renderer
// and padding fit, with the title edit and write plan the editor makes.
//
// Any input either yields asf::FormatError (naming a place in the file) or a
// model that renders back to exactly the bytes it was parsed from (with the
// counts and sizes the walk settled written true) and, with a new title and
// File Size, to a header that parses back to the same model; an edit that
// would take the header past the object limit is refused with
// asf::TooLargeError.
#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "header.h"
#include "padding_policy.h"
#include "walk.h"
#include "title_attribute.h"
#include "write_plan.h"

namespace {

using asf::Bytes;

// The header bytes followed by the Data object's fixed part, as a reader of
// the file would see them.
Bytes WithDataPrefix(const Bytes& header, std::span<const std::uint8_t> data_prefix) {
  Bytes bytes = header;
  bytes.insert(bytes.end(), data_prefix.begin(), data_prefix.end());
  return bytes;
}

// `header` as it should parse back after rendering with a new File Size.
asf::Header WithFileSize(asf::Header header, std::uint64_t file_size) {
  for (asf::Object& child : header.children) {
    if (auto* fp = std::get_if<asf::FileProperties>(&child.body); fp && !fp->broadcast()) {
      for (std::size_t i = 0; i < 8; ++i) {
        fp->body[16 + i] = static_cast<std::uint8_t>(file_size >> (8 * i));
      }
    }
  }
  return header;
}

// The header's bytes with the child count and the Header Extension Data Size
// that parsing settled by the objects' sizes, as rendering writes them.
Bytes WithSettledCounts(std::span<const std::uint8_t> header_bytes, const asf::Header& header) {
  Bytes settled(header_bytes.begin(), header_bytes.end());
  const auto put = [&settled](std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = 0; i < width; ++i) {
      settled[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  };
  const auto get_size = [&settled](std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{settled[at + 16 + i]} << (8 * i);
    return value;
  };
  put(24, 4, header.children.size());
  std::size_t at = asf::kHeaderPrefixSize;
  for (const asf::Object& child : header.children) {
    const std::uint64_t size = get_size(at);
    if (std::holds_alternative<asf::HeaderExtension>(child.body)) put(at + 42, 4, size - 46);
    at += static_cast<std::size_t>(size);
  }
  return settled;
}

// Whether the renderer takes the header: no more than asf::kMaxObjects
// objects at either level (an edit adds up to two to a header at the limit).
bool WithinObjectLimit(const asf::Header& header) {
  if (header.children.size() > asf::kMaxObjects) return false;
  for (const asf::Object& child : header.children) {
    const auto* extension = std::get_if<asf::HeaderExtension>(&child.body);
    if (extension != nullptr && extension->children.size() > asf::kMaxObjects) return false;
  }
  return true;
}

// Renders `header` for a file whose media part is `tail` bytes and checks
// that it parses back to the same model; a header past the object limit is
// refused instead.
void CheckRoundTrip(const asf::Header& header, std::span<const std::uint8_t> data_prefix,
                    std::uint64_t tail) {
  if (!WithinObjectLimit(header)) {
    bool refused = false;
    try {
      asf::RenderHeader(header, tail);
    } catch (const asf::TooLargeError&) {
      refused = true;
    }
    FUZZ_CHECK(refused);
    return;
  }
  const Bytes rendered = asf::RenderHeader(header, tail);
  FUZZ_CHECK(rendered.size() == asf::RenderedSize(header));
  const std::uint64_t file_size = rendered.size() + tail;
  const Bytes bytes = WithDataPrefix(rendered, data_prefix);
  FUZZ_CHECK(asf::ReadHeaderSize(std::span(bytes).first(asf::kHeaderPrefixSize), file_size) ==
             rendered.size());
  const asf::Header parsed = asf::ParseHeader(bytes, file_size);
  FUZZ_CHECK(parsed == WithFileSize(header, file_size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::uint64_t header_size = 0;
  // The bytes the model's opaque objects are views of.
  Bytes readable;
  asf::Header header;
  try {
    // Each call gets a buffer of its own holding exactly the bytes it may
    // read, so that a read one byte past them is a sanitizer report.
    const Bytes prefix(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(size, asf::kHeaderPrefixSize)));
    header_size = asf::ReadHeaderSize(prefix, size);
    readable.assign(
        input.begin(),
        input.begin() + static_cast<std::ptrdiff_t>(std::min(
                            static_cast<std::size_t>(header_size) + asf::kDataPrefixSize, size)));
    header = asf::ParseHeader(readable, size);
  } catch (const asf::FormatError& error) {
    // The place it names lies in the file.
    FUZZ_CHECK(error.offset() <= size);
    return 0;
  }
  // The header alone, in a buffer of its own, as the write plan reads it.
  const Bytes header_bytes(input.begin(),
                           input.begin() + static_cast<std::ptrdiff_t>(header_size));
  const auto data_prefix = input.subspan(
      static_cast<std::size_t>(header_size),
      std::min(asf::kDataPrefixSize, size - static_cast<std::size_t>(header_size)));
  const std::uint64_t tail = size - header_size;

  // An unchanged model renders to exactly the bytes it came from, but for
  // the counts and sizes it settled.
  const Bytes unchanged = asf::RenderHeader(header, std::nullopt);
  FUZZ_CHECK(unchanged == WithSettledCounts(header_bytes, header));
  FUZZ_CHECK(asf::RenderedSize(header) == header_size);
  CheckRoundTrip(header, data_prefix, tail);
  (void)asf::SignedRange(header);

  // The title edit the editor makes, and the plan that writes it.
  const std::uint64_t digest = fuzz::Digest(data, size);
  const std::u16string title = fuzz::TitleFor(digest);
  Bytes value;
  for (const char16_t unit : title) {
    value.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    value.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  asf::Header edited = header;
  const editor::TitleWrite written_title = editor::WriteTitle(edited, value);
  FUZZ_CHECK(written_title != editor::TitleWrite::kRefused);
  FUZZ_CHECK((written_title == editor::TitleWrite::kChanged) == (edited != header));
  Bytes expected_title = value;
  expected_title.insert(expected_title.end(), {0, 0});
  FUZZ_CHECK(editor::ReadTitle(edited) == expected_title);

  const std::uint64_t block_size = std::uint64_t{512} << ((digest >> 60) % 8);
  if (written_title == editor::TitleWrite::kUnchanged) return 0;
  editor::WritePlan plan;
  try {
    plan = editor::PlanWrite(edited, editor::DescribeAsRead(header), header_bytes,
                             tail, block_size);
  } catch (const asf::TooLargeError&) {
    // Only a header the edit took to the object limit (its new Content
    // Description), where a rewrite's Padding would pass it, is refused.
    FUZZ_CHECK(edited.children.size() + 1 > asf::kMaxObjects);
    return 0;
  }
  switch (plan.way) {
    case editor::WritePlan::Way::kInPlace:
      FUZZ_CHECK(plan.changed_page.begin % editor::kAtomicWriteSize == 0);
      FUZZ_CHECK(plan.changed_page.end <= header_size);
      FUZZ_CHECK(plan.bytes.size() == plan.changed_page.end - plan.changed_page.begin);
      break;
    case editor::WritePlan::Way::kReplace:
    case editor::WritePlan::Way::kSplit:
    case editor::WritePlan::Way::kKeepLinks:
    case editor::WritePlan::Way::kRefuse:
      FUZZ_CHECK(plan.bytes.size() >= header_size);
      break;
  }
  if (WithinObjectLimit(edited)) {
    // What the plan writes parses back with the new title in it.
    const Bytes written_header = editor::HeaderWritten(plan, header_bytes);
    const std::uint64_t file_size = written_header.size() + tail;
    const Bytes written_bytes = WithDataPrefix(written_header, data_prefix);
    const asf::Header written = asf::ParseHeader(written_bytes, file_size);
    FUZZ_CHECK(editor::ReadTitle(written) == expected_title);
  }

  // Padding fit to sizes around the current one: exact, or no change.
  const editor::PlacesAsRead read = editor::PlacesOf(header);
  const editor::Layout current = editor::LayoutOf(header);
  const editor::EditLayout edits = editor::LayOutForEdits(current);
  for (const std::int64_t delta : {-4096, -25, -24, -23, -1, 1, 23, 24, 25, 4096}) {
    if (delta < 0 && static_cast<std::uint64_t>(-delta) > header_size) continue;
    const std::uint64_t target = header_size + static_cast<std::uint64_t>(delta);
    const std::vector<editor::Layout> candidates =
        editor::CandidateLayouts(current, read, edits, target);
    if (candidates.empty()) continue;
    asf::Header fitted = header;
    editor::ApplyLayout(fitted, candidates.front());
    FUZZ_CHECK(asf::RenderedSize(fitted) == target);
    if (target >= asf::kHeaderPrefixSize) CheckRoundTrip(fitted, data_prefix, tail);
  }
  return 0;
}
