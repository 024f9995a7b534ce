/*
 * Finds the header bytes a Digital Signature covers in one walk, skipping objects inside a Header
 * Extension; the first File Properties and the first Digital Signature found are the ones used.
 */
#include "walk.h"

#include <algorithm>

namespace asf {

std::optional<ByteRange> SignedRange(const Header& header) {
  std::optional<std::uint64_t> file_properties_end;
  std::optional<std::uint64_t> signature_start;
  ForEachObject(header, [&](const Object& object, const auto& position) {
    if (position.in_extension) return;
    if (std::holds_alternative<FileProperties>(object.body) && !file_properties_end) {
      file_properties_end = position.offset + RenderedSize(object);
    }
    if (object.id == guids::kDigitalSignature && !signature_start)
      signature_start = position.offset;
  });
  if (!signature_start) return std::nullopt;
  // Without File Properties the range starts just after the Header's own prefix; max keeps the
  // range from running backwards, so a signature placed before File Properties gives an empty
  // range.
  const std::uint64_t begin = file_properties_end.value_or(kHeaderPrefixSize);
  return ByteRange{begin, std::max(begin, *signature_start)};
}

}  // namespace asf
