// The single-instance flow between real processes (the helper program stands
// in for the entry), in a runtime folder of the test's own.
#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "proc_helpers.h"
#include "test_env.h"

// Passed to posix_spawn so each helper inherits the test's environment, including the
// XDG_RUNTIME_DIR the fixture sets.
extern char** environ;

namespace dovrelinth::platform {
namespace {

using testing::ScopedEnv;
using testsupport::TempDir;

// A running helper with its stdin and stdout connected to the test.
class Helper {
 public:
  // Spawns the helper with the given name as its one argument, its stdin reading from in and its
  // stdout writing to out. Both pipes are close-on-exec, so of their ends only descriptors 0 and 1
  // reach the helper; closing the test's copies of in[0] and out[1] lets Line see end of file once
  // the helper exits.
  explicit Helper(const std::string& name) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string exe = DV_INSTANCE_HELPER;
    char* argv[] = {exe.data(), const_cast<char*>(name.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the write end first gives the helper end of input; a helper not yet reaped (pid_ still
  // positive) is then killed and waited for, so no zombie outlives the test.
  ~Helper() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(from_);
  }
  // The next line of output, or "<timeout>" / "<eof>".
  std::string Line() {
    std::string line;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // Waits up to 30 seconds, and a poll error also counts as a timeout; a read of zero means
      // the helper's end of the pipe is closed.
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return "<timeout>";
      char tmp[256];
      const ssize_t n = ::read(from_, tmp, sizeof tmp);
      if (n <= 0) return "<eof>";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  void Send(const std::string& cmd) {
    const std::string l = cmd + "\n";
    ASSERT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  // Exit code, or -1 when killed by a signal.
  int Wait() {
    int status = 0;
    // Retries only when a signal interrupts the wait; pid_ is then cleared so the destructor
    // neither kills nor reaps again.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

class SingleInstance : public ::testing::Test {
 protected:
  // Declared before xdg: the folder exists when its path is exported and is removed only after the
  // variable is restored.
  TempDir run;
  ScopedEnv xdg{"XDG_RUNTIME_DIR", run.path().string()};
  const std::string name = kSingleInstanceName;
};

TEST_F(SingleInstance, SecondStartShowsTheFirstAndExitsZero) {
  Helper first(name);
  ASSERT_EQ(first.Line(), "acquired");

  Helper second(name);
  EXPECT_EQ(second.Line(), "busy");
  EXPECT_EQ(second.Wait(), 0);
  // The busy copy's notification reaches the lock holder, whose handler prints shown.
  EXPECT_EQ(first.Line(), "shown");

  // A third start does the same; the first answers every time.
  Helper third(name);
  EXPECT_EQ(third.Line(), "busy");
  EXPECT_EQ(third.Wait(), 0);
  EXPECT_EQ(first.Line(), "shown");
}

TEST_F(SingleInstance, DeathFreesTheLockAndTheNextCopyAnswers) {
  {
    Helper first(name);
    ASSERT_EQ(first.Line(), "acquired");
    // SIGKILL gives the helper no chance to clean up, so its socket file stays in the runtime
    // folder.
    first.Kill();
    first.Wait();
  }
  Helper next(name);
  ASSERT_EQ(next.Line(), "acquired") << "the socket left behind must not block the next copy";
  Helper later(name);
  EXPECT_EQ(later.Line(), "busy");
  EXPECT_EQ(later.Wait(), 0);
  EXPECT_EQ(next.Line(), "shown");
}

TEST_F(SingleInstance, ReleaseFreesTheNameWhileTheProcessRuns) {
  Helper old(name);
  ASSERT_EQ(old.Line(), "acquired");
  old.Send("release");
  ASSERT_EQ(old.Line(), "released");

  // As after an update: the new executable takes the name, the old one lives on.
  Helper fresh(name);
  ASSERT_EQ(fresh.Line(), "acquired");
  Helper again(name);
  EXPECT_EQ(again.Line(), "busy");
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_EQ(fresh.Line(), "shown");
  old.Send("quit");
  // After quit the helper exits with nothing more printed, so end of file rather than shown proves
  // the request went only to fresh.
  EXPECT_EQ(old.Line(), "<eof>") << "the released copy must not get the request";
  EXPECT_EQ(old.Wait(), 0);
}

TEST_F(SingleInstance, InProcessLockAndShowHandler) {
  auto a = AcquireSingleInstanceMutex(name);
  ASSERT_FALSE(a.Err) << a.Err;
  ASSERT_TRUE(a.Acquired);
  // A second attempt in the same process counts as busy, with no error and no handle.
  auto b = AcquireSingleInstanceMutex(name);
  EXPECT_FALSE(b.Err) << b.Err;
  EXPECT_FALSE(b.Acquired);
  EXPECT_EQ(b.Handle, nullptr);
  std::promise<std::thread::id> shown;
  SetShowRequestHandler([&] { shown.set_value(std::this_thread::get_id()); });
  NotifyExistingInstance();
  auto f = shown.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The handler runs on a thread other than the caller's.
  EXPECT_NE(f.get(), std::this_thread::get_id());
  // Cleared before shown goes out of scope, since the handler captures it by reference.
  SetShowRequestHandler({});

  const auto sock = run.path() / "Local_Orvantix_1111_App_SingleInstance.sock";
  EXPECT_TRUE(std::filesystem::exists(sock));
  // Release removes the socket file, after which the same name can be taken again.
  a.Handle->Release();
  EXPECT_FALSE(std::filesystem::exists(sock));
  auto c = AcquireSingleInstanceMutex(name);
  EXPECT_TRUE(c.Acquired);
  auto other = AcquireSingleInstanceMutex("Local\\Another");
  EXPECT_TRUE(other.Acquired) << "another name is another lock";
}

TEST(SingleInstanceDir, UnsafeFallbackFolderIsAnError) {
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  // Without XDG_RUNTIME_DIR the lock falls back to this per-user folder; an existing one is left
  // alone by skipping.
  const std::string dir = "/tmp/orvantix-" + std::to_string(::geteuid());
  if (std::filesystem::exists(dir)) GTEST_SKIP() << dir << " already exists on this machine";
  // The chmod that follows is needed because mkdir's mode is reduced by the umask; a folder
  // writable by all must make acquisition fail.
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ::chmod(dir.c_str(), 0777);
  auto got = AcquireSingleInstanceMutex("Local\\DvTestUnsafe");
  EXPECT_TRUE(got.Err);
  EXPECT_FALSE(got.Acquired);
  ::chmod(dir.c_str(), 0700);
  got = AcquireSingleInstanceMutex("Local\\DvTestUnsafe");
  EXPECT_FALSE(got.Err) << got.Err;
  EXPECT_TRUE(got.Acquired);
  // Dropping the handle releases the lock before the folder is deleted.
  got.Handle.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dovrelinth::platform
