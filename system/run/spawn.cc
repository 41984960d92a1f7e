/*
 * Translates a Spawn into posix_spawn file actions and attributes, starts the program, and turns a
 * wait status into text or a Status. SpawnChild lists the descriptor, directory and terminal steps
 * in the order the child performs them, then sets signals and group through flags. After the
 * caller has reaped the child, ExitStatus builds its error from ExitText, so both use the same
 * words.
 */
#include "system/run/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

extern char** environ;

namespace vennic::run {
namespace {

// The spawn attributes and file actions, destroyed with the scope.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same attributes and file actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
};

// The NULL-terminated array of C strings that exec takes; it points into
// strings, which must outlive it.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  // One extra slot for the closing null pointer.
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string SignalName(int sig) {
  const char* s = ::sigdescr_np(sig);
  std::string name = s ? s : "signal " + std::to_string(sig);
  // The system's descriptions start with a capital: "Killed" becomes "killed". The cast to
  // unsigned char is needed because tolower is undefined for negative values.
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

Result<pid_t> SpawnChild(const Spawn& spec) {
  if (spec.args.empty()) return Error::Sys("posix_spawn", EINVAL);
  SpawnSetup s;
  if (!spec.terminal.empty()) {
    // Opened once as 0 and then copied, so all three descriptors share one open terminal.
    posix_spawn_file_actions_addopen(&s.fa, 0, spec.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&s.fa, 0, 1);
    posix_spawn_file_actions_adddup2(&s.fa, 0, 2);
  } else {
    // The child performs these in order, so a source below 3 is taken as earlier steps left it:
    // with stdio {kKeep, 5, 1}, 1 becomes a copy of 5 first and standard error then follows it to
    // 5.
    for (int target = 0; target < 3; ++target) {
      int fd = spec.stdio[static_cast<size_t>(target)];
      if (fd == Spawn::kNull) {
        posix_spawn_file_actions_addopen(&s.fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      } else if (fd != Spawn::kKeep) {
        // dup2 clears close-on-exec on the copy, also when fd is target.
        posix_spawn_file_actions_adddup2(&s.fa, fd, target);
      }
    }
  }
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.fa, spec.dir.c_str());
  if (spec.foreground && spec.group == Spawn::Group::kNew) {
    posix_spawn_file_actions_addtcsetpgrp_np(&s.fa, STDIN_FILENO);
  }
  // Must come after the dup2 steps, whose source descriptors are usually 3 or higher and would
  // already be closed.
  if (!spec.as_part_of_us) posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);

  // An attribute counts only when its flag is set, so each setter below is paired with one.
  short flags = POSIX_SPAWN_SETSIGMASK;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  if (!spec.as_part_of_us) {
    posix_spawnattr_setsigdefault(&s.attr, &all);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  if (spec.group == Spawn::Group::kNew) {
    // Group 0 stands for the child's own pid, which makes it the leader.
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (spec.group == Spawn::Group::kSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv = CStrings(spec.args);
  std::vector<char*> envp;
  if (spec.env != nullptr) envp = CStrings(*spec.env);
  pid_t pid = -1;
  // The program is looked up on this process's PATH, even when spec.env holds another one.
  int rc = ::posix_spawnp(&pid, argv[0], &s.fa, &s.attr, argv.data(),
                          spec.env != nullptr ? envp.data() : environ);
  // posix_spawnp returns the error number itself, so rc is used and not errno.
  if (rc != 0) return Error::Sys("posix_spawn", rc);
  return pid;
}

std::string ExitText(int wstatus) {
  if (WIFSIGNALED(wstatus)) return "signal: " + SignalName(WTERMSIG(wstatus));
  return "exit status " + std::to_string(WEXITSTATUS(wstatus));
}

Status ExitStatus(int wstatus) {
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return Ok();
  Error err = Error::New(ExitText(wstatus));
  // A child ended by a signal has no exit status, so its error carries none.
  if (WIFEXITED(wstatus)) return err.WithExitStatus(WEXITSTATUS(wstatus));
  return err;
}

}  // namespace vennic::run
