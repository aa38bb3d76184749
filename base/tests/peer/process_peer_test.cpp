#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/process.hpp"
#include "net_peer.hpp"

using namespace std::chrono_literals;
using base::Awaitable;
using base::Command;

namespace {

base::Output run(base::Runtime& rt, Command cmd, std::size_t limit = 1 << 20) {
  auto r = rt.block_on(base::run_to_end(std::move(cmd), limit));
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

Command sh(std::string script) {
  return Command{.program = "sh", .args = {"-c", std::move(script)}};
}

TEST(ProcessPeer, ArgumentsEnvironmentAndWorkingFolder) {
  base::Runtime rt;
  ::setenv("KIT_DROPPED", "1", 1);
  auto dir = base::testing::scratch_dir("cwd");
  Command cmd =
      sh(R"sh(printf '%s|%s|%s|%s|%s' "$0" "$1" "$KIT_SET" "${KIT_DROPPED-unset}" "$(pwd)")sh");
  cmd.args.insert(cmd.args.end(), {"zero", "one two; $(not run)"});
  cmd.env = {{"KIT_SET", "v=1"}, {"KIT_DROPPED", std::nullopt}};
  cmd.cwd = dir;
  auto out = run(rt, cmd);
  EXPECT_EQ(out.stdout_, "zero|one two; $(not run)|v=1|unset|" + dir);
  EXPECT_TRUE(out.status.success());

  Command empty = sh("env");
  empty.program = "/bin/sh";
  empty.clear_env = true;
  empty.env = {{"ONLY", "this"}};
  EXPECT_EQ(run(rt, empty).stdout_.find("KIT_DROPPED"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(ProcessPeer, ExitStatusesAndStartFailures) {
  base::Runtime rt;
  struct Case {
    std::string script;
    std::optional<int> code, signal;
  } cases[] = {{"exit 0", 0, {}}, {"exit 3", 3, {}}, {"kill -TERM $$", {}, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto st = run(rt, sh(c.script)).status;
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.signal, c.signal);
  }
  EXPECT_EQ(run(rt, sh("exit 3")).status.describe(), "exit status 3");

  auto missing = base::Child::spawn(rt.executor(), Command{.program = "kit-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "cannot start kit-no-such-program: not found in PATH");
  auto bad_dir =
      base::Child::spawn(rt.executor(), Command{.program = "/bin/true", .cwd = "/no/such/dir"});
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().text(), "cannot start /bin/true: No such file or directory");
}

// Both output streams append to the file, which keeps what was there; a file that cannot be
// opened fails the start.
TEST(ProcessPeer, OutputFile) {
  base::Runtime rt;
  auto dir = base::testing::scratch_dir("output");
  const std::string log = dir + "/child.log";
  {
    std::ofstream earlier(log);
    earlier << "earlier\n";
  }
  Command cmd = sh("echo out; echo err >&2");
  cmd.stdout_ = base::Stdio::null;  // the file wins over the streams' own modes
  cmd.output_file = log;
  auto child = base::Child::spawn(rt.executor(), cmd);
  ASSERT_TRUE(child) << child.error().text();
  auto status = rt.block_on(child->wait());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "earlier\nout\nerr\n");

  cmd.output_file = dir + "/no/such/folder/child.log";
  EXPECT_FALSE(base::Child::spawn(rt.executor(), cmd));
  cmd.output_file = log;
  cmd.stdout_ = base::Stdio::pipe;
  auto piped = base::Child::spawn(rt.executor(), cmd);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().text(), "cannot start sh: an output file leaves no output to pipe");
  std::filesystem::remove_all(dir);
}

TEST(ProcessPeer, PipesBothWaysAndOutputLimit) {
  base::Runtime rt;
  Command cat{.program = "cat", .stdin_ = base::Stdio::pipe, .stdout_ = base::Stdio::pipe};
  auto child = base::Child::spawn(rt.executor(), cat);
  ASSERT_TRUE(child) << child.error().text();
  std::string input(300000, 'q');  // more than a pipe holds: writing and reading overlap
  auto got = rt.block_on([](base::Child& c, std::string in) -> Awaitable<std::string> {
    auto reader =
        base::spawn(co_await base::asio::this_coro::executor,
                    [](std::shared_ptr<base::Pipe> p) -> Awaitable<std::string> {
                      co_return (co_await p->read_to_end(1 << 20)).value_or("read failed");
                    }(c.stdout_pipe()));
    (void)co_await c.stdin_pipe()->write_all(in);
    c.stdin_pipe()->close();
    co_return (co_await reader.join()).value_or("join failed");
  }(*child, input));
  EXPECT_EQ(got, input);
  EXPECT_TRUE(rt.block_on(child->wait())->success());

  auto both = run(rt, sh("echo out; echo err >&2; exit 2"));
  EXPECT_EQ(both.stdout_, "out\n");
  EXPECT_EQ(both.stderr_, "err\n");
  EXPECT_EQ(both.status.code, 2);

  auto big = rt.block_on(base::run_to_end(sh("head -c 5000 /dev/zero"), 4096));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "output exceeds 4096 bytes");
}

TEST(ProcessPeer, OnlyStandardDescriptorsReachTheChildAndSessionsAreOptional) {
  base::Runtime rt;
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 3);
  // /proc/self is ls itself; its listing holds 0-2 and the descriptor it reads the folder with.
  auto out = run(rt, Command{.program = "sh", .args = {"-c", "exec ls /proc/self/fd"}});
  ::close(leaked);
  EXPECT_EQ(out.stdout_, "0\n1\n2\n3\n");

  // The shell prints its own pid and its session's id.
  const char* script = "echo $$ $(cut -d' ' -f6 /proc/$$/stat)";
  auto same = run(rt, sh(script));
  Command own = sh(script);
  own.new_session = true;
  auto fresh = run(rt, own);
  auto ids = [](const std::string& s) {
    auto sp = s.find(' ');
    return std::make_pair(std::stoi(s.substr(0, sp)), std::stoi(s.substr(sp + 1)));
  };
  EXPECT_NE(ids(same.stdout_).first, ids(same.stdout_).second);
  EXPECT_EQ(ids(fresh.stdout_).first, ids(fresh.stdout_).second);
}

TEST(ProcessPeer, DroppingKillsAndWaitingBlocksNoIoThread) {
  base::RuntimeOptions one;
  one.io_threads = 1;
  base::Runtime rt(one);
  pid_t pid;
  {
    auto child = base::Child::spawn(rt.executor(), Command{.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_FALSE(child->try_wait());
  }
  // Killed and reaped in the background: the pid disappears.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

  // One io thread: a ticking task keeps running while the wait is pending.
  std::atomic<int> ticks{0};
  auto ticker = rt.spawn([](std::atomic<int>& t) -> Awaitable<void> {
    for (;;) {
      co_await base::sleep(10ms);
      ++t;
    }
  }(ticks));
  auto st = rt.block_on([](Command cmd) -> Awaitable<base::Result<base::ExitStatus>> {
    BASE_CO_TRY(auto c,
                base::Child::spawn(co_await base::asio::this_coro::executor, std::move(cmd)));
    co_return co_await c.wait();
  }(Command{.program = "sleep", .args = {"0.5"}}));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_GE(ticks.load(), 10);

  // kill() ends it; the status says how.
  auto victim = base::Child::spawn(rt.executor(), Command{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(victim);
  EXPECT_FALSE(victim->kill(1000)) << "no such signal: nothing was sent";
  EXPECT_TRUE(victim->kill(SIGTERM));
  auto killed = rt.block_on(victim->wait());
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_EQ(killed->describe(), "killed by signal 15");
  EXPECT_TRUE(victim->kill(SIGTERM)) << "collected: nothing left to wait for";
}

}  // namespace
