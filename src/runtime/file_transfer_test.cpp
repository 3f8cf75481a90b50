/*
 * Exercises the lock, the JSON replacement and the hashing on real files in temporary folders.
 * Timeout tests use a FakeClock where the exact waiting time matters and the real clock where
 * another process holds the lock. Failure tests also look at what is left behind: open
 * descriptors, temporary files and the old target.
 */
#include "runtime/file_transfer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/lock_holder.h"
#include "testing/temp_dir.h"

namespace qvn::runtime {
namespace {

namespace fs = std::filesystem;

// The count includes the descriptor that lists the folder, so only a comparison of two counts
// means something.
int open_fd_count() {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

TEST(FileLock, CreatesFolderAndMarkerAndKeepsExistingContent) {
  qvn::testing::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path lock = dir / "a" / "b" / "x.lock";
  ::umask(022);
  {
    FileLock held(lock);
    EXPECT_EQ(qvn::testing::read_file(lock), "0");
    struct stat st;
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The file is no longer empty, so taking the lock again must not write the "0" marker.
  std::ofstream(lock, std::ios::trunc) << "keep";
  { FileLock again(lock); }
  EXPECT_EQ(qvn::testing::read_file(lock), "keep");
  EXPECT_TRUE(fs::exists(lock));
}

TEST(FileLock, SecondOpenInSameProcessTimesOutAndOuterStaysHeld) {
  qvn::testing::TempDir tmp;
  fs::path lock = tmp.path() / "n.lock";
  FakeClock clock;
  FileLock outer(lock);
  // Taken while outer is open, so an equal count later shows that the failed inner lock closed its
  // own descriptor.
  int before = open_fd_count();
  try {
    FileLock inner(lock, 1.0, clock);
    FAIL() << "inner lock must not be granted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), TRANSFER_IN_USE_MESSAGE);
  }
  EXPECT_EQ(open_fd_count(), before);
  // 1 s of 0.2 s sleeps on the fake clock: attempts at 0, 0.2, ... 1.0.
  EXPECT_GE(clock.monotonic(), 1000.0 + 1.0);
  // The room above 1.0 allows for rounding: if five sleeps of 0.2 add up to just under the
  // deadline, a sixth follows and the clock ends near 1.2.
  EXPECT_LT(clock.monotonic(), 1000.0 + 1.5);

  FakeClock zero;
  EXPECT_THROW(FileLock(lock, 0.0, zero), std::runtime_error);
  EXPECT_EQ(zero.monotonic(), 1000.0);  // exactly one attempt, no sleep
}

TEST(FileLock, KilledHolderReleasesTheLock) {
  qvn::testing::TempDir tmp;
  fs::path lock = tmp.path() / "k.lock";
  testing::LockHolderProcess holder(lock);
  EXPECT_THROW(FileLock(lock, 0.3), std::runtime_error);  // real clock, short wait
  holder.release();
  // The longer timeout gives the release time to take effect.
  FileLock mine(lock, 5.0);
  SUCCEED();
}

TEST(FileLock, BodyErrorReleases) {
  qvn::testing::TempDir tmp;
  fs::path lock = tmp.path() / "b.lock";
  try {
    FileLock held(lock);
    throw std::logic_error("body failed");
  } catch (const std::logic_error&) {
  }
  // A timeout of 0 allows a single attempt, so unwinding must already have released the lock.
  FileLock again(lock, 0.0);
}

TEST(AtomicJson, WritesPythonStyleTextAndLeavesNoTemporary) {
  qvn::testing::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path target = dir / "state.json";
  json::Json v = {{"名前", "値"}, {"n", 1}, {"f", 0.5}};
  atomic_json(target, v);
  // Compares the exact text: a space after ':' and ',', keys in insertion order, and non-ASCII
  // characters left unescaped.
  EXPECT_EQ(qvn::testing::read_file(target), "{\"名前\": \"値\", \"n\": 1, \"f\": 0.5}");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  atomic_json(target, json::Json{{"n", 2}});
  EXPECT_EQ(qvn::testing::read_file(target), "{\"n\": 2}");
  for (auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(AtomicJson, FailedRenameRemovesTemporaryAndKeepsTarget) {
  qvn::testing::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path target = dir / "busy";
  fs::create_directories(target / "child");  // a non-empty folder cannot be renamed over
  EXPECT_THROW(atomic_json(target, json::Json{{"a", 1}}), std::system_error);
  EXPECT_TRUE(fs::is_directory(target));
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
  // The one entry is the target folder itself, so the temporary file is gone.
  EXPECT_EQ(entries, 1);
  // Here the temporary file cannot even be created, so the error comes from open and not from
  // rename.
  EXPECT_THROW(atomic_json(dir / "missing" / "x.json", json::Json::object()), std::system_error);
}

TEST(Sha256File, KnownDigestsAndBlockBoundary) {
  qvn::testing::TempDir tmp;
  fs::path dir = tmp.path();
  // The first read already returns 0, which leaves the digest of no data.
  std::ofstream(dir / "empty");
  EXPECT_EQ(sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::ofstream(dir / "abc") << "abc";
  EXPECT_EQ(sha256_file(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  {
    // The inner scope closes the stream, so the data is written out before hashing. 1 << 20 bytes
    // fill the read block exactly, and the end shows only on a further read that returns 0.
    std::ofstream out(dir / "mib", std::ios::binary);
    std::string block(1 << 20, 'a');
    out << block;
  }
  // Cross-checked with sha256sum.
  EXPECT_EQ(sha256_file(dir / "mib"), "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360");
  EXPECT_THROW(sha256_file(dir / "nope"), std::system_error);
}

}  // namespace
}  // namespace qvn::runtime
