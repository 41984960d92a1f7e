/*
 * Forks a child that puts a seccomp filter on itself, runs the given step and exits, while the
 * parent waits and turns the way the child ended into text. Exit code 2 stands for a filter that
 * was not installed, 0 for a step that came to its end. Outside x86-64 nothing is run.
 */
#include "testsupport/killed.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vennic::testing {

std::string KilledAtRename(const std::function<void()>& fn) {
#if !defined(__x86_64__)
  (void)fn;
  return "no rename filter for this architecture";
#else
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    // Jump offsets count from the next instruction, so on a match 3, 2 and 1 all land on the final
    // kill. Another architecture skips 4, to the allow, since its call numbers mean other calls.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    struct sock_fprog prog = {.len = sizeof filter / sizeof filter[0], .filter = filter};
    // An unprivileged process may install a filter only once no_new_privs is set, so prctl comes
    // first.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      ::_exit(2);
    }
    fn();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) return "";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return "the rename filter could not be installed";
  if (WIFEXITED(status)) return "the step ended without a rename (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  return "the step died of signal " + std::to_string(WTERMSIG(status));
#endif
}

}  // namespace vennic::testing
