// own_pids COMMAND [ARG...]: runs COMMAND in a PID and mount namespace of its own, with its own
// /proc, so that tests running side by side see only the programs they started, and whatever
// they started dies with the namespace. Process 1 of the namespace is this program, which reaps
// every orphan (a launched application's double fork leaves it to process 1, and an unreaped
// dead process would still be listed by ps). Where no namespace can be made (not root), COMMAND
// runs as it is.
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 125;
  }
  return exit_code(status);
}

[[noreturn]] void run(char** argv) {
  ::execvp(argv[0], argv);
  ::_exit(127);
}

// Process 1: the command as its child, then reap until the command itself ends.
[[noreturn]] void init(char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(123);
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    ::_exit(124);
  const pid_t command = ::fork();
  if (command == 0) {
    ::setsid();
    run(argv);
  }
  if (command < 0) ::_exit(126);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done == command) ::_exit(exit_code(status));
    if (done < 0 && errno != EINTR) ::_exit(121);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) run(argv + 1);
  const pid_t first = ::fork();
  if (first == 0) init(argv + 1);
  if (first < 0) return 126;
  return wait_for(first);
}
