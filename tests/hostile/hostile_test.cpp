// Hostile inputs, end to end through the program: missing and odd paths,
// things that are not files, files that are not ASF, damaged and lying
// headers, titles that cannot be stored, and names that are not text.
//
// For each: the exit status the README gives (success only where the header
// is whole and its sizes settle what it says), nothing printed where the
// command prints nothing, the
// file byte-identical after a failure and no file added beside it, no death
// by signal or sanitizer report, done within a second, and memory bounded
// whatever size the file declares.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "asf_builder.h"
#include "files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using asftest::Bytes;

// Exit codes (the low byte of the status).
constexpr int kSuccess = 0;
constexpr int kFileNotFound = 0x02;
constexpr int kPathNotFound = 0x03;
constexpr int kAccessDenied = 0x05;
constexpr int kHeaderTooLarge = 0x0E;  // ASF_E_HEADERSIZE
constexpr int kOpenFailed = 0x1D;      // NS_E_FILE_OPEN_FAILED: FIFO, device, socket
constexpr int kInvalidArgument = 0x57;
constexpr int kInvalidName = 0x7B;
constexpr int kReadOnlyAttribute = 0xD6;  // a signature covers the title
constexpr int kInvalidHeader = 0xE2;
constexpr int kNotAsf = 0xF9;
constexpr int kNoDataObject = 0xFA;
constexpr int kNoFileProperties = 0xFD;

// Peak memory allowed for one run: a few MiB of our own, plus what the
// sanitizer runtimes take in a sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMaxRssKib = 256 * 1024;
#else
constexpr long kMaxRssKib = 48 * 1024;
#endif

enum class Outcome {
  kFailsUnprinted,   // a failure status, nothing on stdout, one line on stderr
  kFailsAfterPrint,  // the current title is printed, then the failure status
  kRefusedTitle,     // one line on stderr, nothing on stdout, failure status
  kSucceeds,         // the current title is printed and the new one stored
};

struct Case {
  std::string name;
  // Makes the input in `dir`, returns the FILE argument.
  std::function<std::string(const fs::path& dir)> make;
  std::vector<int> exit_codes;  // any of these
  Outcome outcome;
  std::string title = "New title";
  std::string old_title = "Title";  // printed first, where printed
  // Memory the run may take beyond kMaxRssKib: a header that the file does
  // hold is read whole.
  long extra_rss_kib = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The default synthetic file: Header [Content Description "Title", File
// Properties, Stream Properties, Header Extension], Data of two packets.
Bytes ValidFile() { return asftest::BuildFile(); }

std::size_t OffsetOf(const Bytes& file, std::string_view guid) {
  const auto offset = asftest::FindGuid(file, guid);
  if (!offset) throw std::runtime_error("GUID not in the built file");
  return *offset;
}

std::function<std::string(const fs::path&)> WriteBytes(Bytes bytes,
                                                       std::string name = "file.wma") {
  return [bytes = std::move(bytes), name](const fs::path& dir) {
    asftest::WriteFileBytes(dir / name, bytes);
    return (dir / name).string();
  };
}

// Built when the case runs, not when the table is made: the program's peak
// memory is measured as its process's, which starts as a copy of this one.
std::function<std::string(const fs::path&)> BuiltLater(std::function<Bytes()> build) {
  return [build = std::move(build)](const fs::path& dir) {
    asftest::WriteFileBytes(dir / "file.wma", build());
    return (dir / "file.wma").string();
  };
}

// The valid file with `edit` applied to its bytes.
std::function<std::string(const fs::path&)> Edited(const std::function<void(Bytes&)>& edit) {
  Bytes file = ValidFile();
  edit(file);
  return WriteBytes(std::move(file));
}

Case Fails(std::string name, std::function<std::string(const fs::path&)> make,
           std::vector<int> codes) {
  return Case{std::move(name), std::move(make), std::move(codes), Outcome::kFailsUnprinted};
}

Case Succeeds(std::string name, std::function<std::string(const fs::path&)> make,
              std::string title = "New title") {
  return Case{std::move(name), std::move(make), {kSuccess}, Outcome::kSucceeds, std::move(title)};
}

// A valid file whose header holds `count` objects in all: File Properties,
// Stream Properties, and 24-byte objects of an unknown kind (the smallest an
// object can be); no Content Description, no Padding.
Bytes TinyObjectsFile(std::size_t count) {
  asftest::FileLayout layout;
  layout.content_description = std::nullopt;
  layout.header_extension = false;
  Bytes file = asftest::BuildFile(layout);
  const std::size_t header_size = asftest::HeaderSizeOf(file);
  const std::size_t extra = count - asftest::GetLe(file, 24, 4);
  Bytes object(24, 0);
  const auto guid = asftest::GuidFromText("12345678-9ABC-4DEF-8123-456789ABCDEF");
  std::copy(guid.bytes.begin(), guid.bytes.end(), object.begin());
  asftest::PutLe(object, 16, 8, 24);
  Bytes objects;
  objects.reserve(extra * 24);
  for (std::size_t i = 0; i < extra; ++i) objects.insert(objects.end(), object.begin(), object.end());
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(header_size), objects.begin(), objects.end());
  asftest::PutLe(file, 16, 8, header_size + objects.size());
  asftest::PutLe(file, 24, 4, count);
  return file;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const Bytes valid = ValidFile();
  const std::size_t header_size = asftest::HeaderSizeOf(valid);
  const std::size_t cd = OffsetOf(valid, asftest::guid_text::kContentDescription);
  const std::size_t fp = OffsetOf(valid, asftest::guid_text::kFileProperties);
  const std::size_t he = OffsetOf(valid, asftest::guid_text::kHeaderExtension);
  const std::size_t data = OffsetOf(valid, asftest::guid_text::kData);

  // Paths.
  cases.push_back(Fails("NonexistentFile", [](const fs::path& d) { return (d / "none.wma").string(); },
                        {kFileNotFound}));
  cases.push_back(Fails("NonexistentFolder",
                        [](const fs::path& d) { return (d / "no" / "none.wma").string(); },
                        {kPathNotFound}));
  cases.push_back(Fails("EmptyPath", [](const fs::path&) { return std::string(); },
                        {kFileNotFound, kPathNotFound}));
  cases.push_back(Fails("PathThroughAFile",
                        [](const fs::path& d) {
                          asftest::WriteFileBytes(d / "plain", ValidFile());
                          return (d / "plain" / "x.wma").string();
                        },
                        {kPathNotFound}));
  cases.push_back(Fails("DanglingSymbolicLink",
                        [](const fs::path& d) {
                          fs::create_symlink(d / "gone.wma", d / "link.wma");
                          return (d / "link.wma").string();
                        },
                        {kFileNotFound}));
  cases.push_back(Fails("SymbolicLinkLoop",
                        [](const fs::path& d) {
                          fs::create_symlink(d / "b.wma", d / "a.wma");
                          fs::create_symlink(d / "a.wma", d / "b.wma");
                          return (d / "a.wma").string();
                        },
                        {kInvalidName}));
  cases.push_back(Fails("NameTooLong",
                        [](const fs::path& d) { return (d / std::string(300, 'n')).string(); },
                        {kInvalidName}));

  // Things that are not regular files.
  cases.push_back(Fails("Directory",
                        [](const fs::path& d) {
                          fs::create_directory(d / "folder.wma");
                          return (d / "folder.wma").string();
                        },
                        {kAccessDenied}));
  cases.push_back(Fails("Fifo",
                        [](const fs::path& d) {
                          const fs::path fifo = d / "fifo.wma";
                          if (mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
                          return fifo.string();
                        },
                        {kOpenFailed}));
  cases.push_back(Fails("UnixSocket",
                        [](const fs::path& d) {
                          const fs::path path = d / "socket.wma";
                          const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                          sockaddr_un address{};
                          address.sun_family = AF_UNIX;
                          path.string().copy(address.sun_path, sizeof address.sun_path - 1);
                          if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                            throw std::runtime_error("bind");
                          }
                          close(fd);
                          return path.string();
                        },
                        {kOpenFailed}));
  cases.push_back(Fails("DevZero", [](const fs::path&) { return std::string("/dev/zero"); },
                        {kOpenFailed}));
  cases.push_back(Fails("DevNull", [](const fs::path&) { return std::string("/dev/null"); },
                        {kOpenFailed}));

  // Files that are not ASF.
  cases.push_back(Fails("EmptyFile", WriteBytes({}), {kNotAsf}));
  cases.push_back(Fails("OneByte", WriteBytes({0x30}), {kNotAsf}));
  {
    const std::string text = "This is a text file, not a Windows Media file.\n";
    cases.push_back(Fails("TextFile", WriteBytes(Bytes(text.begin(), text.end())), {kNotAsf}));
  }
  {
    // An ID3v2 tag and an MPEG-1 Layer III frame header.
    Bytes mp3 = {'I', 'D', '3', 4,   0,   0,   0,   0,   0,   10,  'T', 'I',
                 'T', '2', 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64};
    mp3.resize(4096, 0x55);
    cases.push_back(Fails("Mp3", WriteBytes(mp3, "song.mp3"), {kNotAsf}));
  }
  {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                 0,    0,   0,   1,   0,    0,    0,    1,    8, 2, 0, 0,  0,   0x90, 0x77, 0x53, 0xDE};
    cases.push_back(Fails("Png", WriteBytes(png, "picture.png"), {kNotAsf}));
  }
  {
    Bytes only_guid(valid.begin(), valid.begin() + 16);
    cases.push_back(Fails("OnlyTheHeaderGuid", WriteBytes(only_guid), {kNotAsf}));
  }

  // A header cut short at many points: refused. A file cut short after its
  // header, within the Data object or its media: retitled.
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < 64; ++at) cuts.push_back(at);
  for (std::size_t at = 64; at < header_size + 50; at += 13) cuts.push_back(at);
  for (const std::size_t at : {header_size - 1, header_size, header_size + 1, header_size + 49,
                               header_size + 50, valid.size() - 1}) {
    cuts.push_back(at);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (const std::size_t at : cuts) {
    const Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(at));
    cases.push_back(at < header_size
                        ? Fails("TruncatedAt" + std::to_string(at), WriteBytes(cut),
                                {kNotAsf, kInvalidHeader})
                        : Succeeds("TruncatedAt" + std::to_string(at), WriteBytes(cut)));
  }
  {
    Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(header_size + 8));
    cut.back() ^= 0xFF;
    cases.push_back(Fails("TruncatedWithinWhatIsNoDataObject", WriteBytes(cut), {kNoDataObject}));
  }

  // Sizes that lie.
  const auto header_size_of = [&](std::string name, std::uint64_t value, std::vector<int> codes) {
    cases.push_back(Fails("HeaderSize" + std::move(name),
                          Edited([value](Bytes& f) { asftest::PutLe(f, 16, 8, value); }),
                          std::move(codes)));
  };
  header_size_of("Zero", 0, {kInvalidHeader});
  header_size_of("29", 29, {kInvalidHeader});
  header_size_of("OneShort", header_size - 1, {kInvalidHeader});
  header_size_of("OneOver", header_size + 1, {kInvalidHeader});
  header_size_of("NoRoomForData", valid.size() - 49, {kNoDataObject});
  header_size_of("PastTheFile", valid.size() + 1, {kInvalidHeader});
  header_size_of("2To63", std::uint64_t{1} << 63, {kInvalidHeader});
  header_size_of("Max", ~std::uint64_t{0}, {kInvalidHeader});

  const auto object_size_of = [&](std::string name, std::size_t object, std::uint64_t value) {
    cases.push_back(Fails(std::move(name),
                          Edited([object, value](Bytes& f) { asftest::PutLe(f, object + 16, 8, value); }),
                          {kInvalidHeader}));
  };
  object_size_of("ZeroSizeObject", cd, 0);
  object_size_of("ObjectSizeBelow24", cd, 23);
  object_size_of("ObjectSize24OnFileProperties", fp, 24);
  object_size_of("ObjectSizePastTheHeader", he, header_size);
  object_size_of("ObjectSize2To63", fp, std::uint64_t{1} << 63);
  object_size_of("ObjectSizeMax", he, ~std::uint64_t{0});
  // What follows the header is never read past the Data object's GUID, and
  // the sizes settle counts that disagree with them; no reader relies on
  // Reserved2.
  const auto data_size_of = [&](std::string name, std::uint64_t value) {
    cases.push_back(Succeeds(std::move(name),
                             Edited([data, value](Bytes& f) { asftest::PutLe(f, data + 16, 8, value); })));
  };
  data_size_of("DataObjectSizeZero", 0);
  data_size_of("DataObjectSize49", 49);
  data_size_of("DataObjectSizePastTheFile", valid.size());
  data_size_of("DataObjectSize2To63", std::uint64_t{1} << 63);
  cases.push_back(Succeeds("ChildCountMax", Edited([](Bytes& f) { asftest::PutLe(f, 24, 4, 0xFFFFFFFF); })));
  cases.push_back(Succeeds("ChildCountZero", Edited([](Bytes& f) { asftest::PutLe(f, 24, 4, 0); })));
  cases.push_back(Succeeds("Reserved2NotTwo", Edited([](Bytes& f) { f[29] = 1; })));
  cases.push_back(Succeeds("HeaderExtensionDataSizeLies",
                           Edited([he](Bytes& f) { asftest::PutLe(f, he + 42, 4, 0xFFFFFFF0); })));
  {
    // The Data Size disagrees, and the object's size holds no whole objects
    // either: nothing settles it.
    asftest::FileLayout layout;
    layout.extension_padding_size = 100;
    Bytes file = asftest::BuildFile(layout);
    const std::size_t extension = OffsetOf(file, asftest::guid_text::kHeaderExtension);
    asftest::PutLe(file, OffsetOf(file, asftest::guid_text::kPadding) + 16, 8, 90);
    asftest::PutLe(file, extension + 42, 4, 90);
    cases.push_back(Fails("HeaderExtensionDataSizeLiesOverBrokenChildren", WriteBytes(file),
                          {kInvalidHeader}));
  }
  {
    asftest::FileLayout layout;
    layout.file_properties_extra = 16;
    cases.push_back(Succeeds("FilePropertiesLargerThan104Bytes", WriteBytes(asftest::BuildFile(layout))));
  }
  for (std::size_t field = 0; field < 5; ++field) {
    cases.push_back(Fails("ContentDescriptionLength" + std::to_string(field) + "PastTheObject",
                          Edited([cd, field](Bytes& f) {
                            asftest::PutLe(f, cd + 24 + 2 * field, 2, 0xFFFF);
                          }),
                          {kInvalidHeader}));
  }
  cases.push_back(Fails("ContentDescriptionLengthsAddUpPastTheObject",
                        Edited([cd](Bytes& f) {
                          const std::uint64_t body = asftest::GetLe(f, cd + 16, 8) - 24 - 10;
                          asftest::PutLe(f, cd + 24, 2, body / 2 + 2);
                          asftest::PutLe(f, cd + 26, 2, body / 2 + 2);
                        }),
                        {kInvalidHeader}));
  {
    asftest::FileLayout layout;
    layout.extended_content = std::vector{asftest::StringDescriptor(u"title", u"x")};
    Bytes file = asftest::BuildFile(layout);
    const std::size_t ecd = OffsetOf(file, asftest::guid_text::kExtendedContentDescription);
    Bytes count = file;
    asftest::PutLe(count, ecd + 24, 2, 0xFFFF);
    cases.push_back(Fails("DescriptorCountPastTheObject", WriteBytes(count), {kInvalidHeader}));
    Bytes name = file;
    asftest::PutLe(name, ecd + 26, 2, 0xFFFF);
    cases.push_back(Fails("DescriptorNameLengthPastTheObject", WriteBytes(name), {kInvalidHeader}));
  }
  cases.push_back(Fails("NoDataObject",
                        Edited([data](Bytes& f) { f[data] ^= 0xFF; }), {kNoDataObject}));
  cases.push_back(Fails("NoFileProperties",
                        Edited([fp](Bytes& f) { f[fp + 15] ^= 0xFF; }), {kNoFileProperties}));
  cases.push_back(Fails("TwoFilePropertiesObjects",
                        Edited([fp, cd](Bytes& f) {
                          // The Content Description's GUID becomes File
                          // Properties'; its size is not 104 either way.
                          std::copy(f.begin() + static_cast<std::ptrdiff_t>(fp),
                                    f.begin() + static_cast<std::ptrdiff_t>(fp + 16),
                                    f.begin() + static_cast<std::ptrdiff_t>(cd));
                        }),
                        {kInvalidHeader}));
  // A header larger than any writer makes, in a sparse file large enough to
  // hold it: refused before anything is read or allocated for it.
  cases.push_back(Fails("HeaderOf300MiBInASparseFile",
                        [](const fs::path& d) {
                          Bytes file = ValidFile();
                          asftest::PutLe(file, 16, 8, std::uint64_t{300} << 20);
                          asftest::WriteFileBytes(d / "sparse.wma", file);
                          fs::resize_file(d / "sparse.wma", std::uint64_t{301} << 20);
                          return (d / "sparse.wma").string();
                        },
                        {kHeaderTooLarge}));

  // Headers of many tiny objects: the model of each takes several times its
  // 24 bytes on disk, so the count is limited (asf::kMaxObjects, 4096).
  cases.push_back(Fails("ObjectsPastTheLimit", BuiltLater([] { return TinyObjectsFile(4097); }), {kInvalidHeader}));
  {
    Case c = Fails("HeaderOf64MiBOfTinyObjects",
                   BuiltLater([] { return TinyObjectsFile((std::size_t{64} << 20) / 24); }),
                   {kInvalidHeader});
    c.extra_rss_kib = 64 * 1024;
    cases.push_back(c);
  }
  // At the limit, the title's new Content Description would pass it: the
  // write is refused (ASF_E_HEADERSIZE) and nothing is written.
  cases.push_back(Case{"ObjectsAtTheLimitLeaveNoRoomForATitle", BuiltLater([] { return TinyObjectsFile(4096); }),
                       {kHeaderTooLarge}, Outcome::kFailsAfterPrint, "New title", ""});
  {
    Case c = Succeeds("ObjectsJustUnderTheLimitTakeATitleAndPadding",
                      BuiltLater([] { return TinyObjectsFile(4094); }));
    c.old_title = "";
    cases.push_back(c);
  }

  // Titles.
  {
    Case c = Succeeds("LongestStorableTitle", WriteBytes(valid), std::string(32766, 'T'));
    cases.push_back(c);
    c = Succeeds("LongestStorableTitleOfAstralCharacters", WriteBytes(valid));
    c.title.clear();
    for (int i = 0; i < 16383; ++i) c.title += "\U0001F3B5";
    cases.push_back(c);
    cases.push_back(Succeeds("EmptyTitle", WriteBytes(valid), ""));
    cases.push_back(Succeeds("TitleWithNewlinesAndControls", WriteBytes(valid), "a\nb\tc\x01"));
  }
  cases.push_back(Case{"TitleOf32767UnitsIsRefusedByTheEditor", WriteBytes(valid),
                       {kInvalidArgument}, Outcome::kFailsAfterPrint, std::string(32767, 'T')});
  cases.push_back(Case{"TitleOf32768UnitsIsRefusedByTheCommand", WriteBytes(valid),
                       {kInvalidArgument}, Outcome::kFailsAfterPrint, std::string(32768, 'T')});
  cases.push_back(Case{"TitleOf100000Units", WriteBytes(valid), {kInvalidArgument},
                       Outcome::kFailsAfterPrint, std::string(100000, 'T')});
  for (const auto& [name, bytes] : std::map<std::string, std::string>{
           {"LoneContinuationByte", "abc\x80"},
           {"OverlongSlash", "\xC0\xAF"},
           {"EncodedSurrogate", "\xED\xA0\x80"},
           {"PastU10FFFF", "\xF4\x90\x80\x80"},
           {"CutSequence", "caf\xC3"},
           {"Latin1", "caf\xE9"}}) {
    cases.push_back(Case{"TitleNotUtf8" + name, WriteBytes(valid), {kInvalidArgument},
                         Outcome::kRefusedTitle, bytes});
  }
  {
    asftest::FileLayout layout;
    layout.content_description_position = 2;
    layout.signature_position = 3;
    cases.push_back(Case{"TitleInsideASignedRange", WriteBytes(asftest::BuildFile(layout)),
                         {kReadOnlyAttribute}, Outcome::kFailsAfterPrint});
  }

  {
    // A stored title of 32,767 units without its null: with the null the
    // command's 16-bit byte length cannot hold it (ASF_E_OVERFLOW at the
    // size query), so nothing is printed and nothing written.
    asftest::FileLayout layout;
    auto fields = asftest::ContentFields(u"");
    fields[0] = asftest::Utf16(std::u16string(32767, u'S'), false);
    layout.content_description = fields;
    cases.push_back(Fails("StoredTitleTooLongForTheInterface", WriteBytes(asftest::BuildFile(layout)),
                          {0xEF}));
  }

  // Names that are not text, or that a shell or option parser could take
  // for something else.
  cases.push_back(Succeeds("PathNotUtf8", WriteBytes(valid, "caf\xE9-\xFF\xFE.wma")));
  cases.push_back(Succeeds("PathWithSpaces", WriteBytes(valid, "my song  (live) .wma")));
  cases.push_back(Succeeds("PathWithQuotes", WriteBytes(valid, "it's \"quoted\" `x` $HOME.wma")));
  cases.push_back(Succeeds("PathWithLeadingDash",
                           [valid](const fs::path& d) {
                             asftest::WriteFileBytes(d / "-n.wma", valid);
                             fs::current_path(d);
                             return std::string("-n.wma");
                           }));
  cases.push_back(Succeeds("PathNamedDashDashHelp",
                           [valid](const fs::path& d) {
                             // "--help" alone asks for the help, as an
                             // option before "--" does wherever it stands.
                             asftest::WriteFileBytes(d / "--help", valid);
                             fs::current_path(d);
                             return std::string("./--help");
                           }));
  cases.push_back(Succeeds("PathWithNewline", WriteBytes(valid, "line\nbreak.wma")));
  cases.push_back(Succeeds("ValidFileThroughASymbolicLink",
                           [valid](const fs::path& d) {
                             asftest::WriteFileBytes(d / "target.wma", valid);
                             fs::create_symlink("target.wma", d / "link.wma");
                             return (d / "link.wma").string();
                           }));
  return cases;
}

// Every regular file in the folder with its bytes (large ones by size only),
// and every other entry by name: the program must leave all as they were.
std::map<std::string, Bytes> Snapshot(const fs::path& dir) {
  std::map<std::string, Bytes> entries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (fs::is_regular_file(fs::symlink_status(entry.path()))) {
      const auto size = fs::file_size(entry.path());
      entries[name] = size <= (16u << 20) ? asftest::ReadFileBytes(entry.path())
                                          : Bytes{static_cast<std::uint8_t>(size % 251)};
    } else {
      entries[name] = {};
    }
  }
  return entries;
}

class HostileInput : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { previous_ = fs::current_path(); }
  void TearDown() override { fs::current_path(previous_); }
  asftest::TempDir temp_dir_{"asftitle-hostile"};
  const fs::path dir_ = temp_dir_.path();
  fs::path previous_;
};

void ExpectSane(const e2e::Result& r, long extra_rss_kib = 0) {
  EXPECT_EQ(r.signal, 0) << e2e::Describe(r);
  EXPECT_FALSE(r.timed_out) << e2e::Describe(r);
  EXPECT_LT(r.max_rss_kib, kMaxRssKib + extra_rss_kib) << e2e::Describe(r);
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << e2e::Describe(r);
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << e2e::Describe(r);
}

// A failure says what failed in one line that names the file.
void ExpectFailureLine(const e2e::Result& r, const std::string& file) {
  EXPECT_EQ(r.err.rfind("asftitle: " + file + ": ", 0), 0u) << e2e::Describe(r);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << e2e::Describe(r);
}

TEST_P(HostileInput, EndsWithATruthfulStatusAndLosesNothing) {
  const Case& c = GetParam();
  const std::string file = c.make(dir_);
  const auto before = Snapshot(dir_);

  const e2e::Result r = e2e::Run({file, c.title});
  ExpectSane(r, c.extra_rss_kib);
  EXPECT_TRUE(std::find(c.exit_codes.begin(), c.exit_codes.end(), r.exit_code) !=
              c.exit_codes.end())
      << e2e::Describe(r);

  switch (c.outcome) {
    case Outcome::kFailsUnprinted:
      EXPECT_EQ(r.out, "") << e2e::Describe(r);
      ExpectFailureLine(r, file);
      break;
    case Outcome::kFailsAfterPrint:
      EXPECT_EQ(r.out, c.old_title + "\n") << e2e::Describe(r);
      ExpectFailureLine(r, file);
      break;
    case Outcome::kRefusedTitle:
      EXPECT_EQ(r.out, "") << e2e::Describe(r);
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << e2e::Describe(r);
      break;
    case Outcome::kSucceeds:
      EXPECT_EQ(r.out, c.old_title + "\n") << e2e::Describe(r);
      EXPECT_EQ(r.err, "") << e2e::Describe(r);
      break;
  }
  if (c.outcome != Outcome::kSucceeds) {
    EXPECT_EQ(Snapshot(dir_), before) << "the folder changed after a failure";
    return;
  }

  // The new title reads back, and the media bytes follow the new header.
  const e2e::Result again = e2e::Run({file, "Third"});
  ExpectSane(again);
  EXPECT_EQ(again.exit_code, 0) << e2e::Describe(again);
  EXPECT_EQ(again.out, c.title + "\n");
  const auto after = Snapshot(dir_);
  ASSERT_EQ(after.size(), before.size()) << "a file was added or removed";
  for (const auto& [name, bytes] : before) {
    const Bytes& now = after.at(name);
    if (bytes.size() < 30 || now.size() < 30 || bytes == now) continue;
    const std::size_t old_header = asftest::HeaderSizeOf(bytes);
    const std::size_t new_header = asftest::HeaderSizeOf(now);
    EXPECT_TRUE(std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(old_header), bytes.end(),
                           now.begin() + static_cast<std::ptrdiff_t>(new_header), now.end()))
        << name << ": the media bytes changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInput, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

TEST(HostileArguments, NoArgumentsGiveTheUsageAndTouchNothing) {
  const e2e::Result r = e2e::Run({});
  ExpectSane(r);
  EXPECT_EQ(r.exit_code, kInvalidArgument) << e2e::Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << e2e::Describe(r);
}

}  // namespace
