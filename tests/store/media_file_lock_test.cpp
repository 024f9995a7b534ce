// The file's lock: readers share it, a write waits for them a bounded time,
// and of two runs that read the same bytes only one writes.
#include "media_file_fixture.h"

namespace editor {
namespace {

// Shortens the waits for another program's lock while alive.
class ShortLockWait {
 public:
  explicit ShortLockWait(std::chrono::milliseconds wait) : saved_(os::ActiveLimits()) {
    os::ActiveLimits().lock_wait = wait;
  }
  ~ShortLockWait() { os::ActiveLimits() = saved_; }

 private:
  os::Limits saved_;
};

// Runs the store's waits for a lock on a clock of the test's own, from
// start(): each pause moves it on at once by what was asked, then runs what
// the test set to happen then. What a wait means shows on this clock, not
// on the wall's, which a loaded machine stretches.
class TestClock {
 public:
  using Clock = os::Limits::Clock;

  TestClock() : saved_(os::ActiveLimits()) {
    os::ActiveLimits().now = [this] { return now_; };
    os::ActiveLimits().pause = [this](Clock::duration length) {
      now_ += length;
      ++pauses_;
      if (on_pause_) on_pause_();
    };
  }
  ~TestClock() { os::ActiveLimits() = saved_; }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // The time waited since the clock was set (or Restart).
  Clock::duration waited() const { return now_ - start_; }
  int pauses() const { return pauses_; }
  void Restart() {
    start_ = now_;
    pauses_ = 0;
  }
  void OnPause(std::function<void()> action) { on_pause_ = std::move(action); }

 private:
  os::Limits saved_;
  Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1);
  Clock::time_point now_ = start_;
  int pauses_ = 0;
  std::function<void()> on_pause_;
};

// A reader holds a shared lock from Open to close: other readers (another
// run's query, a program holding a shared flock) go on beside it, and a
// write waits for them all, a bounded time.
TEST_F(MediaFileTest, ReadersShareTheLockAndAWriteWaitsForThem) {
  using namespace std::chrono_literals;
  const Bytes original = Pattern(1000, 1);
  asftest::WriteFileBytes(path_, original);
  int reader = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(reader, LOCK_SH), 0);

  TestClock clock;
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(clock.pauses(), 0) << "a query waited for a reader";
  const int probe = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1) << "no writer may start while we read";
  EXPECT_EQ(flock(probe, LOCK_SH | LOCK_NB), 0);
  close(probe);

  const Bytes header = Pattern(100, 7);
  {
    const ShortLockWait short_wait(200ms);
    EXPECT_EQ(file->WriteInPlace(header, First(original, header.size())), kLockViolation);
    EXPECT_EQ(clock.waited(), 200ms) << "the whole wait, and no more";
    EXPECT_TRUE(HasBytes(path_, original));
  }
  // The reader lets go during the wait: the write goes on.
  clock.Restart();
  clock.OnPause([&] {
    if (clock.waited() < 100ms || reader < 0) return;
    close(reader);
    reader = -1;
  });
  EXPECT_EQ(file->WriteInPlace(header, First(original, header.size())), S_OK);
  EXPECT_EQ(reader, -1) << "the write did not wait for the reader";
  EXPECT_LT(clock.waited(), 200ms);
  EXPECT_TRUE(HasBytes(path_, Concatenate(header, original, header.size())));
  file.reset();
  const int after = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(flock(after, LOCK_EX | LOCK_NB), 0) << "the lock outlived the file";
  close(after);
}

// Two runs read the file, then both write it: the first write lands, and the
// second, which was made from what the first replaced, is refused.
TEST_F(MediaFileTest, OfTwoRunsThatReadTheSameBytesOnlyOneWrites) {
  const Bytes original = Pattern(30000, 1);
  const Bytes first_header = Pattern(100, 2);
  const Bytes second_header = Pattern(100, 3);
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "replaced");
    asftest::WriteFileBytes(path_, original);
    std::unique_ptr<MediaFile> first;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &first));
    std::unique_ptr<MediaFile> second;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &second));
    ASSERT_TRUE(first != nullptr && second != nullptr);
    const auto write = [&](MediaFile& file, const Bytes& header) {
      return in_place ? file.WriteInPlace(header, First(original, header.size()))
                      : file.Replace(header, First(original, 50));
    };
    HRESULT first_status = E_FAIL;
    std::thread other([&] {
      first_status = write(*first, first_header);
      first.reset();
    });
    const HRESULT second_status = write(*second, second_header);
    second.reset();
    other.join();

    EXPECT_EQ(std::set<HRESULT>({first_status, second_status}),
              std::set<HRESULT>({S_OK, kSharingViolation}));
    const Bytes& landed = first_status == S_OK ? first_header : second_header;
    EXPECT_TRUE(HasBytes(path_, Concatenate(landed, original, in_place ? landed.size() : 50)));
    EXPECT_EQ(Entries(folder_), std::set<std::string>{"song.wma"});
  }
}

// The events inotify reports for `path` while `action` runs.
std::uint32_t WatchedEventsDuring(const std::string& path, const std::function<void()>& action) {
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watcher, 0);
  EXPECT_GE(inotify_add_watch(watcher, path.c_str(), IN_ALL_EVENTS), 0);
  action();
  std::uint32_t events = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = read(watcher, buffer, sizeof buffer);
    if (length <= 0) break;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      events |= event->mask;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watcher);
  return events;
}

// Reads, then sets the title to `title` through the editor, as a run does.
void SetTitleThroughTheEditor(const std::string& path, const std::u16string& title) {
  IWMMetadataEditor* editor = nullptr;
  ASSERT_EQ(WMCreateEditor(&editor), S_OK);
  const std::u16string wide_path(path.begin(), path.end());
  ASSERT_EQ(editor->Open(wide_path.c_str()), S_OK);
  IWMHeaderInfo3* info = nullptr;
  ASSERT_EQ(editor->QueryInterface(IID_IWMHeaderInfo3, reinterpret_cast<void**>(&info)), S_OK);
  WORD stream = 0;
  WMT_ATTR_DATATYPE type = WMT_TYPE_STRING;
  WORD length = 0;
  ASSERT_EQ(info->GetAttributeByName(&stream, u"Title", &type, nullptr, &length), S_OK);
  const auto* bytes = reinterpret_cast<const BYTE*>(title.data());
  EXPECT_EQ(info->SetAttribute(stream, u"Title", type, bytes,
                               static_cast<WORD>(title.size() * sizeof(char16_t))),
            S_OK);
  info->Release();
  EXPECT_EQ(editor->Flush(), S_OK);
  editor->Release();
}

// A query, or a run whose title is the file's already, never opens the file
// for writing: watchers (music libraries rescan a file on IN_CLOSE_WRITE),
// a file server's lease and a file system that copies a file on its first
// write (overlayfs) see a reader only.
TEST_F(MediaFileTest, AQueryOrAnUnchangedTitleNeverOpensTheFileForWriting) {
  std::filesystem::copy_file(ASFTITLE_TEST_DATA_DIR "/sample.wma", path_);
  constexpr std::uint32_t kWriterEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;
  const auto query = [&] {
    std::unique_ptr<MediaFile> file;
    ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
    Bytes start(16);
    EXPECT_EQ(file->ReadAt(0, start), S_OK);
    EXPECT_EQ(file->Close(), S_OK);
  };
  EXPECT_EQ(WatchedEventsDuring(path_, query) & kWriterEvents, 0u);
  const auto unchanged = [&] { SetTitleThroughTheEditor(path_, u"Sample tone"); };
  EXPECT_EQ(WatchedEventsDuring(path_, unchanged) & kWriterEvents, 0u);
  // The watch does see a run that changes the title.
  const auto retitled = [&] { SetTitleThroughTheEditor(path_, u"Another tone"); };
  EXPECT_NE(WatchedEventsDuring(path_, retitled) & (kWriterEvents | IN_DELETE_SELF), 0u);
}

// Another program holds the lock of each file while it puts a new one, its
// lock taken, in its place: Open follows the new file, and still waits once
// in all, not once for each file.
TEST_F(MediaFileTest, OneWaitForTheLockHoweverOftenTheFileIsReplaced) {
  using namespace std::chrono_literals;
  asftest::WriteFileBytes(path_, Pattern(1000, 1));
  const ShortLockWait short_wait(400ms);
  int holder = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  bool replaced = false;
  TestClock clock;
  FaultInjector injector;
  injector.Add(BeforeCall(Call::kFlock, 0, [&] {
    if (replaced || clock.waited() < 250ms) return;
    const std::string other = folder_ + "/other";
    asftest::WriteFileBytes(other, Pattern(1000, 2));
    const int next_holder = open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(next_holder, LOCK_EX), 0);
    ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
    close(holder);  // the old file's lock, which Open then takes
    holder = next_holder;
    replaced = true;
  }));
  std::unique_ptr<MediaFile> file;
  EXPECT_EQ(MediaFile::Open(path_, &file), kLockViolation);
  close(holder);
  EXPECT_TRUE(replaced);
  // One wait ends 400 ms after it began; waiting anew for the new file
  // would end 250 ms + 400 ms after.
  EXPECT_EQ(clock.waited(), 400ms) << "the wait started again with the new file";
}

// Another program's lock on the file (flock(1), or a run that was stopped)
// is waited for a bounded time, then the run ends with its own status.
TEST_F(MediaFileTest, ALockHeldByAnotherProgramIsWaitedForABoundedTime) {
  using namespace std::chrono_literals;
  const Bytes original = Pattern(1000, 1);
  asftest::WriteFileBytes(path_, original);
  const ShortLockWait short_wait(300ms);
  int holder = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  TestClock clock;
  std::unique_ptr<MediaFile> file;
  EXPECT_EQ(MediaFile::Open(path_, &file), kLockViolation);
  EXPECT_EQ(clock.waited(), 300ms) << "the whole wait, and no more";
  EXPECT_EQ(file, nullptr);
  EXPECT_TRUE(HasBytes(path_, original));

  // A lock released during the wait is taken.
  clock.Restart();
  clock.OnPause([&] {
    if (clock.waited() < 100ms || holder < 0) return;
    close(holder);
    holder = -1;
  });
  EXPECT_EQ(MediaFile::Open(path_, &file), S_OK);
  EXPECT_EQ(holder, -1) << "Open did not wait for the lock";
  EXPECT_LT(clock.waited(), 300ms);
}

// Opened under the exclusive lock (as --apply opens each file of a group),
// the file is read under the lock it is written with: no other run or
// program takes even a shared lock until it is closed. Where another holds
// a lock, the open that may not wait is refused after one try, and the
// file is left as it was.
TEST_F(MediaFileTest, AFileOpenedExclusivelyHoldsOffEveryOtherLock) {
  const Bytes original = Pattern(1000, 1);
  asftest::WriteFileBytes(path_, original);
  const StoreSettingsFor settings(runtime::HardLinks::kRefuse);
  runtime::ActiveStoreSettings().open_lock = runtime::OpenLock::kExclusive;
  std::unique_ptr<MediaFile> file;
  ASSERT_NO_FATAL_FAILURE(OpenOrFail(path_, &file));
  ASSERT_NE(file, nullptr);
  const int probe = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(flock(probe, LOCK_SH | LOCK_NB), -1) << "a reader came in between read and write";
  const Bytes header = Pattern(100, 7);
  EXPECT_EQ(file->WriteInPlace(header, First(original, header.size())), S_OK);
  file.reset();
  const Bytes written = Concatenate(header, original, header.size());

  ASSERT_EQ(flock(probe, LOCK_SH), 0);
  runtime::ActiveStoreSettings().open_lock = runtime::OpenLock::kExclusiveIfFree;
  {
    FaultInjector injector;
    EXPECT_EQ(MediaFile::Open(path_, &file), kLockViolation);
    EXPECT_EQ(std::ranges::count(injector.calls(), Call::kFlock), 1);
  }
  EXPECT_EQ(file, nullptr);
  close(probe);
  EXPECT_TRUE(HasBytes(path_, written));
}

}  // namespace
}  // namespace editor
