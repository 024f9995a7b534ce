// The one bounds-checked reader: every read that fits succeeds to the last
// byte, every read one byte past what is left fails, naming the absolute
// offset where it started, and a failed read moves nothing.
#include "byte_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace {

using asf::ByteReader;
using asf::Bytes;

constexpr std::uint64_t kBase = 1000;  // where the span sits in the file

Bytes Counting(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

TEST(ByteReader, ReadsLittleEndianFieldsAtAbsoluteOffsets) {
  const Bytes bytes = Counting(15);
  ByteReader reader(bytes, kBase, "the test span");
  EXPECT_EQ(reader.U8("a"), 0x01);
  EXPECT_EQ(reader.U16("b"), 0x0302);
  EXPECT_EQ(reader.U32("c"), 0x07060504u);
  EXPECT_EQ(reader.offset(), kBase + 7);
  EXPECT_EQ(reader.U64("d"), 0x0F0E0D0C0B0A0908u);
  EXPECT_TRUE(reader.at_end());
}

// Each kind of read over a span exactly its size, then over one byte less.
TEST(ByteReader, AReadFitsToTheLastByteAndFailsOneBytePast) {
  struct Read {
    const char* name;
    std::size_t width;
    std::function<void(ByteReader&)> read;
  };
  const Read reads[] = {
      {"U8", 1, [](ByteReader& r) { r.U8("field"); }},
      {"U16", 2, [](ByteReader& r) { r.U16("field"); }},
      {"U32", 4, [](ByteReader& r) { r.U32("field"); }},
      {"U64", 8, [](ByteReader& r) { r.U64("field"); }},
      {"GUID", 16, [](ByteReader& r) { r.ReadGuid("field"); }},
      {"ReadBytes", 5, [](ByteReader& r) { r.ReadBytes(5, "field"); }},
      {"Sub", 6, [](ByteReader& r) { r.Sub(6, "field", "the part"); }},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    // Two bytes before, so the read starts inside the span.
    const Bytes exact = Counting(2 + read.width);
    ByteReader fits(exact, kBase, "the test span");
    fits.U16("lead");
    EXPECT_NO_THROW(read.read(fits));
    EXPECT_TRUE(fits.at_end());

    const Bytes short_by_one = Counting(2 + read.width - 1);
    ByteReader past(short_by_one, kBase, "the test span");
    past.U16("lead");
    try {
      read.read(past);
      ADD_FAILURE() << "a read one byte past the end succeeded";
    } catch (const asf::FormatError& error) {
      EXPECT_EQ(error.offset(), kBase + 2);
      EXPECT_NE(std::string(error.what()).find("the test span"), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(past.offset(), kBase + 2) << "a failed read moved the reader";
    EXPECT_EQ(past.remaining(), read.width - 1);
  }
}

TEST(ByteReader, APartEndsWhereItsCountSaysAndTheWholeSkipsIt) {
  const Bytes bytes = Counting(10);
  ByteReader whole(bytes, kBase, "the object");
  ByteReader part = whole.Sub(4, "body", "the body");
  EXPECT_EQ(whole.offset(), kBase + 4);
  EXPECT_EQ(part.offset(), kBase);
  EXPECT_EQ(part.U32("all of it"), 0x04030201u);
  EXPECT_THROW(part.U8("one more"), asf::FormatError);  // though the whole has more
  EXPECT_EQ(whole.U8("next"), 0x05);
}

TEST(ByteReader, ACountFromALengthFieldIsCheckedBeforeAnyAllocationAndBlamesTheField) {
  const Bytes bytes = Counting(8);
  ByteReader reader(bytes, kBase, "the test span");
  reader.U16("lead");
  try {
    reader.ReadBytes(std::numeric_limits<std::uint64_t>::max(), "value", kBase);
    ADD_FAILURE() << "a count past the end was read";
  } catch (const asf::FormatError& error) {
    EXPECT_EQ(error.offset(), kBase) << "not the length field's offset";
  }
  EXPECT_EQ(reader.remaining(), 6u);
  EXPECT_EQ(reader.ReadRest(), Bytes({3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(reader.at_end());
}

}  // namespace
