// Hostile and broken input: every case fails with our error, of the right
// kind and at the offset of the field at fault; nothing crashes or hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "asf_builder.h"
#include "header.h"

namespace {

using asf::Bytes;
using asftest::FileLayout;
using asftest::FindGuid;
using asftest::PutLe;
using Kind = asf::FormatError::Kind;
namespace text = asftest::guid_text;

// The first value past the range of int64_t, and the largest uint64_t: the edges for 64-bit size
// fields.
constexpr std::uint64_t k2To63 = 1ull << 63;
constexpr std::uint64_t kMax64 = ~0ull;

// Throws logic_error, not FormatError. The tests catch only FormatError, so a fixture without the
// object fails loudly and is never counted as the expected rejection.
std::size_t At(const Bytes& file, std::string_view guid) {
  const auto at = FindGuid(file, guid);
  if (!at) throw std::logic_error("fixture lacks an object the case corrupts");
  return *at;
}

// Overwrites the 16 GUID bytes at `at` and leaves the size field, so the object keeps its length
// but parses as another type.
void Rename(Bytes& file, std::size_t at, std::string_view guid) {
  const asf::Guid id = asftest::GuidFromText(guid);
  std::copy(id.bytes.begin(), id.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

// The case fails when parsing throws no FormatError, or throws one whose kind or offset differs.
struct MalformedCase {
  const char* name;
  FileLayout layout;
  // Corrupts the built file; returns the offset the error must name.
  std::function<std::uint64_t(Bytes&)> corrupt;
  Kind kind;
};

// One string descriptor named "title" holding "T", so the cases can overwrite its count and length
// fields.
FileLayout WithEcd() {
  FileLayout s;
  s.extended_content = std::vector<asf::ContentDescriptor>{asftest::StringDescriptor(u"title", u"T")};
  return s;
}
// One record each in Metadata and Metadata Library, so either object's count and data length can
// be corrupted.
FileLayout WithMetadata() {
  FileLayout s;
  s.metadata = std::vector<asf::MetadataRecord>{asftest::StringRecord(u"Name", u"Value", 1)};
  s.metadata_library =
      std::vector<asf::MetadataRecord>{asftest::StringRecord(u"Other", u"Value", 0)};
  return s;
}
// nullopt leaves out that Padding; a value is the Padding's whole size, including its 24-byte GUID
// and size fields.
FileLayout WithPadding(std::optional<std::uint64_t> top, std::optional<std::uint64_t> inner) {
  FileLayout s;
  s.top_padding_size = top;
  s.extension_padding_size = inner;
  return s;
}

// One field overwritten: the error names the field's offset.
struct FieldCase {
  const char* name;
  FileLayout layout;
  std::string_view object;  // GUID of the object that holds the field; empty for the Header
  std::size_t field;        // the field's offset in that object
  std::size_t width;
  // Written little-endian into `width` bytes, so 0xFFFF in a 2-byte field sets both bytes.
  std::uint64_t value;
};

// Offset 16 is an object's size field, after its GUID, and 24 is the first body byte. The ECD
// value length sits at 24 + 2 (count) + 2 (name length) + 12 ("title" and its null in UTF-16) + 2
// (data type). The Metadata data length sits at 24 + 2 (count) + 8 (reserved, stream, name length,
// type). A header size of 29 is below the 30 bytes its own fixed fields need.
std::vector<FieldCase> FieldCases() {
  return {
      {"header size below 30", {}, {}, 16, 8, 29},
      {"header size 2^63", {}, {}, 16, 8, k2To63},
      {"header size 2^64-1", {}, {}, 16, 8, kMax64},
      {"object size 23", {}, text::kStreamProperties, 16, 8, 23},
      {"object size 0", {}, text::kStreamProperties, 16, 8, 0},
      {"object size 2^64-1", {}, text::kStreamProperties, 16, 8, kMax64},
      {"Header Extension child runs past the extension", WithPadding(std::nullopt, 100),
       text::kPadding, 16, 8, 101},
      {"Content Description title length 4096", {}, text::kContentDescription, 24, 2, 4096},
      {"Extended Content Description count one too many", WithEcd(),
       text::kExtendedContentDescription, 24, 2, 2},
      {"Extended Content Description name length past the object", WithEcd(),
       text::kExtendedContentDescription, 26, 2, 0xFFFF},
      // The value "T\0" has 4 bytes.
      {"Extended Content Description value length past the object", WithEcd(),
       text::kExtendedContentDescription, 24 + 2 + 2 + 12 + 2, 2, 5},
      {"Metadata data length 2^32-1", WithMetadata(), text::kMetadata, 24 + 10, 4, 0xFFFFFFFF},
      {"Metadata Library count one too many", WithMetadata(), text::kMetadataLibrary, 24, 2, 2},
  };
}

// Each FieldCase becomes a closure that writes its value and returns the field's offset, and all
// of them expect kMalformed. The hand-written corruptions follow them.
std::vector<MalformedCase> Cases() {
  const auto header_size_of = [](Bytes& f) { return asftest::HeaderSizeOf(f); };
  std::vector<MalformedCase> cases;
  for (const FieldCase& c : FieldCases()) {
    cases.push_back({c.name, c.layout,
                     [c](Bytes& f) {
                       // An empty object GUID means the field belongs to the Header object itself,
                       // so its offset counts from the start of the file.
                       const std::uint64_t at = (c.object.empty() ? 0 : At(f, c.object)) + c.field;
                       PutLe(f, at, c.width, c.value);
                       return at;
                     },
                     Kind::kMalformed});
  }
  // The two kNoDataObject cases set the header size to leave only 49 bytes after the header, or
  // damage the bytes that follow it. In both, what follows the header is not a usable Data object.
  const std::vector<MalformedCase> corrupted = {
      {"not an ASF file", {}, [](Bytes& f) { f[3] ^= 0xFF; return 0; }, Kind::kNotAsf},
      {"header size leaves no room for the Data object", {},
       [](Bytes& f) { PutLe(f, 16, 8, f.size() - 49); return f.size() - 49; },
       Kind::kNoDataObject},
      {"header size cuts its last child", {},
       [](Bytes& f) {
         // One byte short cuts the child that ends the header. The error is expected at the Header
         // Extension's size field, so in the default fixture that child is the Header Extension.
         PutLe(f, 16, 8, asftest::HeaderSizeOf(f) - 1);
         return At(f, text::kHeaderExtension) + 16;
       },
       Kind::kMalformed},
      {"object size one past the header", {},
       [](Bytes& f) {
         const auto at = At(f, text::kStreamProperties);
         // A size of HeaderSizeOf(f) - at would end the object exactly at the end of the header;
         // the + 1 makes it run one byte past.
         PutLe(f, at + 16, 8, asftest::HeaderSizeOf(f) - at + 1);
         return at + 16;
       },
       Kind::kMalformed},
      {"File Properties smaller than 104 bytes", {},
       [](Bytes& f) {
         const auto at = At(f, text::kContentDescription);  // 54 bytes, before File Properties
         // The renamed object is too small to be File Properties, so the error names its size
         // field, at + 16.
         Rename(f, at, text::kFileProperties);
         return at + 16;
       },
       Kind::kMalformed},
      {"no File Properties", {},
       [](Bytes& f) { Rename(f, At(f, text::kFileProperties), text::kStreamProperties); return 0; },
       Kind::kNoFileProperties},
      {"two File Properties", WithPadding(104, std::nullopt),
       [](Bytes& f) {
         // A Padding of exactly 104 bytes has the size File Properties needs, so the only fault
         // left is that it is the second one. The error names the duplicate's start.
         const auto at = At(f, text::kPadding);
         Rename(f, at, text::kFileProperties);
         return at;
       },
       Kind::kMalformed},
      {"two Header Extensions", WithPadding(46, std::nullopt),
       [](Bytes& f) {
         const auto at = At(f, text::kPadding);
         Rename(f, at, text::kHeaderExtension);
         return at;
       },
       Kind::kMalformed},
      {"Header Extension inside the Header Extension", WithPadding(std::nullopt, 46),
       [](Bytes& f) {
         const auto at = At(f, text::kPadding);
         Rename(f, at, text::kHeaderExtension);
         return at;
       },
       Kind::kMalformed},
      {"Header Extension data size wrong and its data not whole objects",
       WithPadding(std::nullopt, 100),
       [](Bytes& f) {
         // The Padding now ends 10 bytes early, and those 10 bytes are too few for an object's
         // 24-byte GUID and size. The data size at +42 (24 + 16 + 2) is set to agree with the
         // shortened Padding. A wrong data size alone is settled, as the HeaderParse test shows,
         // so here the fault is the leftover bytes, reported at that field.
         PutLe(f, At(f, text::kPadding) + 16, 8, 90);  // 10 bytes left over
         const auto at = At(f, text::kHeaderExtension) + 42;
         PutLe(f, at, 4, 90);
         return at;
       },
       Kind::kMalformed},
      {"Content Description lengths sum one past the object", {},
       [](Bytes& f) {
         const auto at = At(f, text::kContentDescription) + 32;  // rating length
         // The five 2-byte lengths start at +24, and rating is the fifth. Adding one makes their
         // sum one byte more than the body holds.
         PutLe(f, at, 2, asftest::GetLe(f, at, 2) + 1);
         return at;
       },
       Kind::kMalformed},
      {"no Data object after the header", {},
       [header_size_of](Bytes& f) {
         const auto at = header_size_of(f);
         // The byte right after the header is the first byte of the Data object's GUID. Flipping
         // it means no Data object follows.
         f[at] ^= 0xFF;
         return at;
       },
       Kind::kNoDataObject},
      {"file cut within what is not a Data object's GUID", {},
       [header_size_of](Bytes& f) {
         // Unlike "file ends within the Data object's GUID" below, which parses, these 10 bytes
         // are themselves not a Data GUID prefix, so the cut cannot hide a Data object.
         const auto at = header_size_of(f);
         f.resize(at + 10);
         f[at + 3] ^= 0xFF;
         return at;
       },
       Kind::kNoDataObject},
  };
  cases.insert(cases.end(), corrupted.begin(), corrupted.end());
  return cases;
}

TEST(HeaderMalformed, EachCaseFailsWithItsKindAtTheFieldAtFault) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Bytes file = asftest::BuildFile(c.layout);
    // The uncorrupted build must parse, so any FormatError below comes from the corruption and not
    // from the fixture.
    ASSERT_NO_THROW(asftest::ParseFile(file)) << "the fixture itself must be valid";
    const std::uint64_t offset = c.corrupt(file);
    try {
      asftest::ParseFile(file);
      ADD_FAILURE() << "parsed without error";
    } catch (const asf::FormatError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(e.offset(), offset) << e.what();
      // what() must begin with "offset 0x" and the offset in lowercase hex, for example "offset
      // 0x2a: ". rfind(prefix, 0) == 0 is a starts-with test, and 32 bytes hold the longest such
      // prefix with its null.
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "offset 0x%llx: ", static_cast<unsigned long long>(offset));
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }
}

TEST(HeaderMalformed, MessagesNameTheField) {
  Bytes file = asftest::BuildFile();
  // The title length at +24 is set to 4096, more than the object holds.
  PutLe(file, At(file, text::kContentDescription) + 24, 2, 4096);
  try {
    asftest::ParseFile(file);
    FAIL() << "parsed without error";
  } catch (const asf::FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("Content Description title length 4096 runs past the object"),
              std::string::npos)
        << e.what();
  }
}

// Files whose header is whole, whatever follows it, and whose header facts
// that disagree are settled by the sizes: each parses, and renders with the
// child count and the Header Extension Data Size true, every other byte as
// it was read.
TEST(HeaderParse, AcceptsWholeHeadersAndSettlesWhatTheSizesTell) {
  // `change` edits the built bytes, and `settled` is the layout whose header the parse must render
  // to. The default `whole_data` of true marks a file whose Data object is complete.
  struct Case {
    const char* name;
    FileLayout layout;
    std::function<void(Bytes&)> change = nullptr;
    std::optional<FileLayout> settled = std::nullopt;  // what it renders as, when not `layout`
    bool whole_data = true;                          // HoldsWholeDataObject
  };
  // Keeps the header and `extra` bytes after it, so the Data object and the media may be cut
  // anywhere.
  const auto cut_after_header = [](std::size_t extra) {
    return [extra](Bytes& f) { f.resize(asftest::HeaderSizeOf(f) + extra); };
  };
  // Starts from a Header Extension holding a 100-byte Padding, then changes one field of the
  // layout.
  const auto with = [](void (*change)(FileLayout&)) {
    FileLayout layout = WithPadding(std::nullopt, 100);
    change(layout);
    return layout;
  };
  const std::vector<Case> cases = {
      {"file ends right after the header", {}, cut_after_header(0), std::nullopt, false},
      {"file ends within the Data object's GUID", {}, cut_after_header(7), std::nullopt, false},
      {"file ends within the Data object's fixed part", {}, cut_after_header(30), std::nullopt,
       false},
      {"file ends within the media", {}, cut_after_header(150), std::nullopt, false},
      {"Data size 0 (unknown)", [] { FileLayout l; l.data_size_field = 0; return l; }(), {},
       std::nullopt, false},
      {"Data size 49", [] { FileLayout l; l.data_size_field = 49; return l; }(), {},
       std::nullopt, false},
      {"Data size 2^63", [] { FileLayout l; l.data_size_field = k2To63; return l; }(), {},
       std::nullopt, false},
      {"Data size smaller than what follows", [] {
         FileLayout l;
         l.simple_index = true;
         return l;
       }()},
      {"child count one too many", [] { FileLayout l; l.header_object_count = 5; return l; }(),
       {}, FileLayout{}},
      {"child count one too few", [] { FileLayout l; l.header_object_count = 3; return l; }(),
       {}, FileLayout{}},
      {"child count 0", [] { FileLayout l; l.header_object_count = 0; return l; }(), {},
       FileLayout{}},
      {"child count 2^32-1",
       [] { FileLayout l; l.header_object_count = 0xFFFFFFFF; return l; }(), {}, FileLayout{}},
      {"Header Extension Data Size one too many",
       with([](FileLayout& l) { l.extension_data_size_field = 101; }), {},
       WithPadding(std::nullopt, 100)},
      {"Header Extension Data Size 0 with children",
       with([](FileLayout& l) { l.extension_data_size_field = 0; }), {},
       WithPadding(std::nullopt, 100)},
      {"Header Extension Data Size 2^32-1",
       with([](FileLayout& l) { l.extension_data_size_field = 0xFFFFFFFF; }), {},
       WithPadding(std::nullopt, 100)},
      {"Reserved2 not 2", [] { FileLayout l; l.reserved2 = 0; return l; }()},
      {"File Properties larger than 104 bytes",
       [] { FileLayout l; l.file_properties_extra = 8; return l; }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = asftest::BuildFile(c.layout);
    if (c.change) c.change(file);
    asf::Header header;
    ASSERT_NO_THROW(header = asftest::ParseFile(file));
    // Only the settled build's header bytes are compared; the render covers the header alone.
    const Bytes settled = asftest::BuildFile(c.settled.value_or(c.layout));
    const Bytes rendered = asf::RenderHeader(header, std::nullopt);
    EXPECT_EQ(rendered, Bytes(settled.begin(), settled.begin() + static_cast<std::ptrdiff_t>(
                                                                    asftest::HeaderSizeOf(settled))));
    const std::size_t header_size = asftest::HeaderSizeOf(file);
    const std::span<const std::uint8_t> after(file.begin() + static_cast<std::ptrdiff_t>(header_size),
                                              file.end());
    // HoldsWholeDataObject is given at most kDataPrefixSize bytes after the header, and the full
    // count after it, so it decides from the Data object's prefix and the file's length.
    EXPECT_EQ(asf::HoldsWholeDataObject(after.first(std::min(after.size(), asf::kDataPrefixSize)),
                                        after.size()),
              c.whole_data);
  }
}

// With the broadcast flag set, a Data size of 0, one below the fixed part, or one past 2^63 must
// all be accepted.
TEST(HeaderParse, BroadcastAcceptsAnyDataSize) {
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{49}, k2To63, kMax64}) {
    FileLayout layout;
    layout.broadcast = true;
    layout.data_size_field = size;
    const Bytes file = asftest::BuildFile(layout);
    EXPECT_NO_THROW(asftest::ParseFile(file)) << size;
  }
}

TEST(HeaderParse, LengthsOfZeroOddAndTrailingBytesAreKept) {
  // Lengths 0 and 3 and two bytes left after the five fields.
  Bytes file = asftest::BuildFile();
  const auto cd = At(file, text::kContentDescription);
  const Bytes fields = {0x41, 0x00, 0x42, 0xEE, 0xFF};
  const Bytes object_body = [&] {
    // Lengths 0, 3, 0, 0, 0, little-endian. The 3 bytes "A\0B" follow, an odd count for UTF-16,
    // and then 0xEE 0xFF, which belong to no length.
    Bytes b = {0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), fields.begin(), fields.begin() + 3);
    b.insert(b.end(), fields.begin() + 3, fields.end());
    return b;
  }();
  // Splices the new body over the old one, then fixes the object's size and the header size by the
  // difference in length.
  const std::uint64_t old_size = asftest::GetLe(file, cd + 16, 8);
  Bytes rebuilt(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cd + 24));
  rebuilt.insert(rebuilt.end(), object_body.begin(), object_body.end());
  rebuilt.insert(rebuilt.end(), file.begin() + static_cast<std::ptrdiff_t>(cd + old_size), file.end());
  PutLe(rebuilt, cd + 16, 8, 24 + object_body.size());
  PutLe(rebuilt, 16, 8, asftest::HeaderSizeOf(file) - old_size + 24 + object_body.size());

  const asf::Header header = asftest::ParseFile(rebuilt);
  // In the default fixture the Content Description is the first child.
  const auto& parsed = std::get<asf::ContentDescription>(header.children[0].body);
  EXPECT_EQ(parsed.fields[0], Bytes{});
  EXPECT_EQ(parsed.fields[1], (Bytes{0x41, 0x00, 0x42}));
  EXPECT_EQ(parsed.trailing, (Bytes{0xEE, 0xFF}));
  const Bytes rendered = asf::RenderHeader(header, std::nullopt);
  // rebuilt also holds the Data object, so only its first rendered.size() bytes are compared.
  EXPECT_TRUE(std::equal(rendered.begin(), rendered.end(), rebuilt.begin()));
}

// A file cut anywhere in its header fails; cut anywhere after, it parses
// to the whole file's model.
TEST(HeaderMalformed, TruncationFailsUntilTheHeaderIsWhole) {
  FileLayout layout = WithMetadata();
  layout.extended_content = WithEcd().extended_content;
  layout.top_padding_size = 30;
  const Bytes file = asftest::BuildFile(layout);
  const asf::Header whole = asftest::ParseFile(file);
  const std::size_t header_size = asftest::HeaderSizeOf(file);
  // Cut lengths run up to the header plus the Data prefix, so they include cuts inside the Data
  // object's fixed part, which still parse.
  const std::size_t needed = header_size + asf::kDataPrefixSize;
  for (std::size_t n = 0; n < needed; ++n) {
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    try {
      EXPECT_EQ(asftest::ParseFile(cut), whole) << n;
      EXPECT_GE(n, header_size) << "a file cut within its header parsed";
    } catch (const asf::FormatError& e) {
      EXPECT_LT(n, header_size) << e.what();
      // A cut shorter than the header's fixed prefix is not yet recognizable as ASF; any longer
      // cut within the header is malformed.
      EXPECT_EQ(e.kind(), n < asf::kHeaderPrefixSize ? Kind::kNotAsf : Kind::kMalformed) << n;
    }
    // The header bytes cut short while the file is said to be whole.
    EXPECT_THROW(asf::ParseHeader(std::span(cut), file.size()), asf::FormatError) << n;
  }
}

// Deterministic mutations of fixtures: overwrite a field-sized run of header
// bytes with a value chosen to stress sizes and counts. Every result either
// fails with FormatError or renders back to the mutated bytes (with the child
// count and the Header Extension Data Size set true) and re-parses to the
// same model.
TEST(HeaderMalformed, MutatedFixturesFailCleanlyOrRoundTrip) {
  // Three layouts: the default, one with metadata, ECD and extension padding, and one with top
  // padding and the signature and Content Description placed elsewhere.
  std::vector<FileLayout> layouts(3);
  layouts[1] = WithMetadata();
  layouts[1].extended_content = WithEcd().extended_content;
  layouts[1].extension_padding_size = 60;
  layouts[2].top_padding_size = 40;
  layouts[2].signature_position = 2;
  layouts[2].content_description_position = 99;
  // Edges for the fields being mutated: the 24-byte object header, the 30-byte header prefix, the
  // 46-byte empty Header Extension, and the 8-, 16-, 32- and 64-bit limits.
  const std::uint64_t interesting[] = {0, 1, 2, 23, 24, 25, 30, 46, 0xFF, 0xFFFF, 0x10000,
                                       0xFFFFFFFF, k2To63, kMax64};
  // A fixed-seed 64-bit linear congruential generator, so every run tries the same mutations. Each
  // draw keeps the top 31 bits of the state.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  int parsed = 0;
  for (const FileLayout& layout : layouts) {
    const Bytes original = asftest::BuildFile(layout);
    const std::size_t header_size = asftest::HeaderSizeOf(original);
    for (int round = 0; round < 3000; ++round) {
      Bytes file = original;
      const std::size_t width = std::size_t{1} << (next() % 4);  // 1, 2, 4 or 8 bytes
      // The bound keeps all `width` bytes inside the header plus the Data prefix.
      const std::size_t at = next() % (header_size + asf::kDataPrefixSize - width);
      // Half the time an edge value; otherwise two 31-bit draws joined, so bits 31 and 63 of the
      // value are always zero.
      const std::uint64_t value = next() % 2 ? interesting[next() % std::size(interesting)]
                                             : (next() << 32 | next());
      PutLe(file, at, width, value);
      asf::Header header;
      try {
        header = asftest::ParseFile(file);
      } catch (const asf::FormatError&) {
        // Rejection is one of the two allowed outcomes; only a parse that succeeds is checked
        // further.
        continue;
      }
      ++parsed;
      const Bytes rendered = asf::RenderHeader(header, std::nullopt);
      ASSERT_EQ(rendered.size(), asftest::HeaderSizeOf(file));
      Bytes settled(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(rendered.size()));
      // The child count at +24 and the extension's data size at +42 are the two fields the render
      // recomputes. The expected bytes take those values from the parse and the object's size, 46
      // less.
      PutLe(settled, 24, 4, header.children.size());
      if (const auto extension = asftest::FindChild(settled, text::kHeaderExtension)) {
        PutLe(settled, *extension + 42, 4, asftest::GetLe(settled, *extension + 16, 8) - 46);
      }
      ASSERT_EQ(rendered, settled) << "mutation at " << at << " width " << width << " value "
                                   << value;
      Bytes again = rendered;
      again.insert(again.end(), file.begin() + static_cast<std::ptrdiff_t>(rendered.size()),
                   file.end());
      // The rendered header with the original tail must parse to an equal model, or the render
      // lost something.
      ASSERT_EQ(asftest::ParseFile(again), header);
    }
  }
  // Guards against a generator or layout that made every mutation fail, which would pass without
  // checking any round trip.
  EXPECT_GT(parsed, 0) << "no mutation left a parseable file: the check saw nothing";
}

}  // namespace

namespace {

// The header size against the file size, at the edges of 64 bits too. What
// follows the header, the Data object included, may be cut short.
TEST(ReadHeaderSize, ChecksTheHeaderFitsTheFile) {
  struct Case {
    std::uint64_t header_size;
    std::uint64_t file_size;
    std::optional<Kind> error;  // nullopt: accepted
  };
  // The header is accepted when it is at least 30 bytes and no larger than the file. {30, 79}
  // passes though no room is left for a Data object, and sizes near 2^64 show that the comparison
  // must not overflow.
  const Case cases[] = {
      {30, 80, std::nullopt},
      {30, 79, std::nullopt},
      {30, 30, std::nullopt},
      {31, 30, Kind::kMalformed},
      {29, 1000, Kind::kMalformed},
      {kMax64 - 50, kMax64, std::nullopt},
      {kMax64, kMax64, std::nullopt},
      {kMax64, kMax64 - 1, Kind::kMalformed},
      {kMax64, 1000, Kind::kMalformed},
      {k2To63, 1000, Kind::kMalformed},
      {k2To63, k2To63 + 50, std::nullopt},
  };
  // A real prefix whose only change is the header size at offset 16.
  Bytes prefix = asftest::BuildFile();
  prefix.resize(asf::kHeaderPrefixSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.header_size << " in " << c.file_size);
    PutLe(prefix, 16, 8, c.header_size);
    try {
      EXPECT_EQ(asf::ReadHeaderSize(prefix, c.file_size), c.header_size);
      EXPECT_FALSE(c.error) << "accepted";
    } catch (const asf::FormatError& e) {
      ASSERT_TRUE(c.error) << e.what();
      EXPECT_EQ(e.kind(), *c.error) << e.what();
    }
  }
  // 29 bytes are too few to read the prefix at all.
  EXPECT_THROW(asf::ReadHeaderSize(std::span(prefix).first(29), 1000), asf::FormatError);
}

}  // namespace
