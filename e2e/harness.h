// The end-to-end harness: the real vennic-node program in namespaces of
// the test's own, driven by a stand-in control over the real link.
//
// The test process leaves the host's mount and network namespaces before
// anything else runs (EnterPrivateNamespaces, from main). Inside them the
// harness mounts a btrfs file system on a loop file as the apps directory,
// a copy of /etc, a fresh /run with /run/vennic/node from the test's
// directory and /usr/lib under an overlay whose upper layer holds the
// in-container tool and the app login shell; it writes stand-ins for the
// programs this machine cannot run here (podman, crun, systemctl,
// journalctl), each recording its argument lists; it makes the
// certificates with openssl, starts the Go control and then the daemon in a
// PID namespace of its own (with its own /proc, so pkill sees only its
// processes). Everything is gone when the test process ends: the mounts
// with its namespace, the loop device with its last mount.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"

namespace vennic::e2e {

// Moves the calling (still single-threaded) process into new mount and
// network namespaces with loopback up. Empty on success, else why not.
std::string EnterPrivateNamespaces();

// A shell command's exit status (already decoded: 0..255, or 128+signal)
// and its standard output and error together.
struct ShellResult {
  int status = -1;
  std::string out;
};
ShellResult Sh(const std::string& cmd);

// Whether the named set of `nft list table` output holds element (as nft
// prints it: "10001 . 1065536" for a pair).
bool NftSetHas(const std::string& table, const std::string& set, const std::string& element);

// Single-quoted for /bin/sh.
std::string ShQuote(const std::string& s);

// The prefix that runs a command as uid with that uid as its group and the
// groups the account database gives it, as a login would.
std::string AsUser(int uid);

std::string Base64(const std::string& bytes);
std::string Unbase64(const std::string& text);

// The answer of one request that control sent to the node.
struct Answer {
  int status = 0;
  Json headers;  // canonical name -> list of values
  std::string body;
  std::string error;  // of control's side: no link, stream failed
  std::string Header(const std::string& name) const;
  Json JSON() const;  // the body decoded; null when it is not JSON
};

// The Go control, driven over its standard input and output.
class Control {
 public:
  ~Control();
  // Starts the program listening at addr; empty on success, else why not.
  std::string Start(const std::string& bin, const std::string& addr, const std::string& cert,
                    const std::string& key, const std::string& ca, const std::string& log);
  void Stop();

  Json Call(Json cmd);
  Answer Request(const std::string& method, const std::string& path, const std::string& body,
                 const Json& headers = Json::object(), int timeout_ms = 60000);
  Answer Post(const std::string& route, const Json& body) {
    return Request("POST", route, body.dump());
  }

 private:
  Mutex mu_;
  pid_t pid_ = -1;
  FILE* in_ = nullptr;   // its standard input
  FILE* out_ = nullptr;  // its standard output
};

// A listener on an app's published port on loopback, standing in for the
// app, so that a deploy's wait for the port ends at once.
class PortListener {
 public:
  explicit PortListener(int port);
  ~PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One argument list recorded by a stand-in.
using Call = std::vector<std::string>;

class Harness {
 public:
  // Builds everything and starts the daemon; empty when the node is up and
  // linked, else why the suite must skip (a machine that lacks a feature)
  // or fail (prefixed "FAIL: ").
  std::string Start();
  // Kills whatever still runs and takes the mounts down.
  void Teardown();

  Control& control() { return control_; }

  const std::string& dir() const { return dir_; }
  const std::string& apps() const { return apps_; }
  const std::string& image_tag() const { return image_tag_; }
  pid_t daemon_pid() const { return daemon_; }
  int proxy_uid() const { return proxy_uid_; }

  // A shell command run in the daemon's mount namespace (where the raw
  // apps view is), its standard error with its output.
  ShellResult OnHost(const std::string& cmd) const;

  // The daemon's standard error so far.
  std::string Log() const;
  // Waits until the log holds text at least n times; false on time-out.
  bool WaitLog(const std::string& text, int n = 1,
               std::chrono::seconds limit = std::chrono::seconds(30)) const;
  size_t CountLog(const std::string& text) const;

  // The argument lists a stand-in recorded since the last Take of it.
  std::vector<Call> Take(const std::string& program);

  // The daemon's open descriptors and threads at this moment.
  int Fds() const;
  int Threads() const;

  // Sends SIGTERM to the daemon and waits for the program to end; its exit
  // status, or -1 when it did not end within the limit.
  int Terminate(std::chrono::seconds limit);
  // Starts the daemon again after Terminate, over the same host; empty
  // once it has linked to control (or, without wait_for_link, once it
  // runs).
  std::string Restart(bool wait_for_link = true);
  // The processes still in the PID or mount namespace the daemon had at
  // its start, one "<pid> <name> <kind>" line each; empty when none is.
  std::string LeftInDaemonNamespaces() const;
  // The processes of the daemon's PID namespace whose effective uid is uid,
  // one "<pid> <name>" line each; empty when none is. Processes of that uid
  // elsewhere on the machine are not counted.
  std::string DaemonProcessesOf(uid_t uid) const;

  // SIGKILLs the daemon (its PID namespace goes with it) and waits for it;
  // Restart starts it again.
  void Kill();

 private:
  std::string setUp();
  std::string writeStandIns();
  std::string makeCerts();
  std::string startDaemon(bool wait_for_link = true);

  std::string dir_;
  std::string image_;
  std::string btrfs_;
  std::string apps_;
  std::string image_tag_;
  std::vector<std::string> mounts_;  // made by the harness, innermost last
  Control control_;
  pid_t unshare_ = -1;  // the unshare program that holds the PID namespace
  pid_t daemon_ = -1;   // the daemon, as this namespace sees it
  int proxy_uid_ = -1;
  // A namespace of the daemon's. The kernel hands a freed namespace's
  // inode number to the next namespace made anywhere on the host, so the
  // id that is never reused is what tells it apart where the kernel has it.
  struct Namespace {
    std::string kind;  // "pid", "mnt"
    ino_t inode = 0;
    uint64_t id = 0;   // 0 where the kernel has no namespace ids
  };
  std::vector<Namespace> namespaces_;
  bool inDaemonNamespace(const std::string& pid, const Namespace& ns) const;
  Mutex mu_;
  std::map<std::string, size_t> taken_ GUARDED_BY(mu_);  // records already taken
};

// The harness the suite's environment started, or null with why (a
// machine that lacks a feature, or a harness that did not come up) when the
// suite cannot run. Defined by the suite's main file.
Harness* Suite(std::string* why);
// The same without the reason, for cases in files of their own.
inline Harness* RunningHarness() {
  std::string why;
  return Suite(&why);
}

}  // namespace vennic::e2e
