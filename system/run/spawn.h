// The one spawning primitive: every program any of our processes starts
// goes through Spawn, whatever waits for it afterwards (Execute, the
// terminal start, the app supervisor, the in-container tool).
//
// Spawn uses posix_spawn, so it never runs our code in the child: all it
// needs (argument and environment arrays, file actions) is built before the
// child exists, which keeps it safe in a multi-threaded parent. The caller
// reaps the child.
//
// Thread-safe; no state.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vennic::run {

struct Spawn {
  // For a standard descriptor: keep ours as it is.
  static constexpr int kKeep = -1;
  // For a standard descriptor: the null device.
  static constexpr int kNull = -2;

  enum class Group {
    kSame,     // stays in our process group
    kNew,      // leads a new process group, so killing it ends its tree
    kSession,  // leads a new session (and with it a new group)
  };

  // The arguments that run command with a login shell: "/bin/sh" "-lc"
  // command, so the profile's settings apply as they would at a prompt.
  static std::vector<std::string> LoginShell(std::string command) {
    return {"/bin/sh", "-lc", std::move(command)};
  }

  // The program and its arguments; the program is looked up on PATH unless
  // it holds a "/". Must not be empty; arguments are used up to a NUL byte,
  // so callers that take them from outside refuse those first.
  std::vector<std::string> args{};
  // The child's whole environment, "NAME=value" entries; nullptr for ours.
  const std::vector<std::string>* env = nullptr;
  // The child's working directory; empty for ours.
  std::string dir{};
  // The child's standard input, output and error: a descriptor of ours
  // (which may be close-on-exec), kNull or kKeep.
  std::array<int, 3> stdio{kKeep, kKeep, kKeep};
  // A terminal device opened read-write as the child's 0, 1 and 2 in place
  // of stdio; for a session leader it becomes the controlling terminal.
  std::string terminal{};
  Group group = Group::kNew;
  // The new group takes the foreground of the terminal on our standard
  // input; the child does it itself, after joining its group and before the
  // program runs. Only with Group::kNew.
  bool foreground = false;
  // A child is started with an empty signal mask, every signal at its
  // default and no descriptor of ours beyond 0, 1 and 2. A program run as
  // part of us (a tool started in our place at a person's terminal) keeps
  // our dispositions and the descriptors we left open across exec instead,
  // as a shell would start it; its mask is emptied all the same.
  bool as_part_of_us = false;
};

// Starts the child. A failure is Error::Sys("posix_spawn", errno) with the
// errno of the start (a missing program, a directory that cannot be
// entered), for callers to name as they do.
Result<pid_t> SpawnChild(const Spawn& spec);

// "exit status N" for a child that exited, "signal: <name>" for one that a
// signal ended ("signal: killed", "signal: terminated").
std::string ExitText(int wstatus);

// Ok for a child that exited with status 0; else ExitText as an error,
// carrying the exit status when there is one.
Status ExitStatus(int wstatus);

}  // namespace vennic::run
