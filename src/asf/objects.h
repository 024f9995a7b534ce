// The layouts of the objects a header holds, for parse.cpp and render.cpp:
// objects.cpp keeps each object's parse, size and write side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "byte_reader.h"
#include "byte_writer.h"
#include "header.h"

namespace asf {

// The name of a known object, for messages; "unknown" for any other.
std::string_view ObjectName(const Guid& id);

// Where an object sits: some objects are only meaningful in one place and
// are kept opaque elsewhere.
enum class Place { kHeader, kHeaderExtension };

// Reads the next object from `parent` into `children` (the Header's or the
// Header Extension's), with the index it was read at: checks its declared
// size against what is left, parses exactly that slice, and leaves `parent`
// at the declared end.
void ParseNextChild(ByteReader& parent, Place place, std::vector<Object>& children);

// The rendered size of a run of objects (RenderedSize gives one's).
std::uint64_t ChildrenSize(const std::vector<Object>& children);

// Writes an object. With `file_size`, File Properties gets it as its File
// Size, unless its Broadcast flag marks the field invalid.
void WriteObject(const Object& object, ByteWriter& writer, std::optional<std::uint64_t> file_size);

// What ParseHeader would refuse is not written: throws TooLargeError for
// more than kMaxObjects children.
void RefuseTooManyObjects(const std::vector<Object>& children, const char* where);

}  // namespace asf
