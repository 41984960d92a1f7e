#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/mutex.h"
#include "testsupport/namespaces.h"
#include "workspace/recipe.h"

namespace vennic::e2e {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as "", the same as an empty one. The callers that poll /proc
// or look at a process that may have ended rely on this instead of an error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The namespace behind a /proc/<pid>/ns/<kind> link: its inode, and its
// id where the kernel gives namespaces ids (0 otherwise). False when the
// process is gone.
bool ReadNamespace(const std::string& path, ino_t* inode, uint64_t* id) {
  constexpr unsigned long kNsGetId = _IOR(0xb7, 0xd, uint64_t);
  // Opening the link follows it to the namespace itself, so fstat gives the namespace's inode and
  // not that of the link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  *inode = st.st_ino;
  // A kernel that does not know this request fails the ioctl; the 0 then tells inDaemonNamespace
  // to compare inodes instead.
  if (::ioctl(fd, kNsGetId, id) != 0) *id = 0;
  ::close(fd);
  return ok;
}

// Makes missing parent directories. The inner block closes the stream before chmod, so the text is
// flushed and a script can be run as soon as this returns; the separate chmod sets the exact mode
// whatever the umask is.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ::chmod(path.c_str(), mode);
}

// Starts argv with its standard input from in_fd (or /dev/null), its
// standard output to out_fd and its standard error to the file err (both
// appended to err when out_fd is -1). The child dies with this process.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd,
            int out_fd, const std::string& err) {
  // The pointer arrays borrow from argv and env and are built before the fork, so the child
  // allocates nothing between fork and execve. Both must end in a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // These descriptors close on exec, but the copies dup2 makes on 0, 1 and 2 do not, so the new
  // program inherits just those three from here.
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before the fork: if the parent dies before the child has asked for its death signal,
  // that signal never comes, and the changed parent id is the only sign of it.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : err_fd, 1);
    ::dup2(err_fd, 2);
    // A blocked signal stays blocked across execve, so the mask is emptied; otherwise a SIGTERM
    // blocked in the test process would be blocked in the program too.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_fd);
  ::close(null_fd);
  // This is -1 when the fork failed. A failed execve is not seen here: the child just exits with
  // 127.
  return pid;
}

// A small fixed environment rather than the caller's, so that results do not depend on who runs
// the test. The sanitizer options and TMPDIR pass through when they are set.
std::vector<std::string> Environ(const std::string& path) {
  std::vector<std::string> env = {"PATH=" + path, "HOME=/root", "LANG=C"};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
    if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  return env;
}

constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace

std::string EnterPrivateNamespaces() {
  if (::geteuid() != 0) return "needs root for namespaces, mounts and loop devices";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return std::string("cannot make mount and network namespaces: ") + std::strerror(errno);
  }
  // The new mount namespace starts with the propagation of the old one, so on a host with shared
  // mounts each later mount would show up there too. This must therefore come before the first
  // mount.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  }
  // A new network namespace starts with its loopback interface down, and control, the daemon and
  // PortListener all use loopback.
  if (auto st = testsupport::LoopbackUp(); !st.ok()) return st.error().message();
  return "";
}

// Matches whole elements, not parts of them. With the body " 110001, 10001 " and element "10001",
// the first hit is at 2, where the character before is '1', so it is passed over; the next is at
// 9, between two spaces, and counts. A space is a boundary as well as a comma, so for a set of
// pairs pass the whole pair.
bool NftSetHas(const std::string& table, const std::string& set, const std::string& element) {
  const size_t start = table.find("set " + set + " {");
  if (start == std::string::npos) return false;
  const size_t open = table.find("elements = {", start);
  // A set without elements has no "elements" line of its own, so the search for one may land in a
  // later set. That hit lies past this set's closing brace, and open > end turns it down.
  const size_t end = table.find("}\n", start);
  if (open == std::string::npos || end == std::string::npos || open > end) return false;
  // Elements are separated by ", " and may wrap over lines.
  const std::string body = table.substr(open + 12, table.find('}', open) - open - 12);
  for (size_t at = 0; (at = body.find(element, at)) != std::string::npos; at += element.size()) {
    const bool starts = at == 0 || std::string_view(" ,\t\n").find(body[at - 1]) != std::string_view::npos;
    const size_t after = at + element.size();
    const bool ends = after == body.size() || std::string_view(" ,\t\n").find(body[after]) != std::string_view::npos;
    if (starts && ends) return true;
  }
  return false;
}

ShellResult Sh(const std::string& cmd) {
  ShellResult r;
  // The exec redirects the whole shell, so the errors of every command in a compound cmd are
  // caught, not just those of the last one.
  std::string full = "exec 2>&1; " + cmd;
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int rc = ::pclose(p);
  // Until here status is still -1, which therefore means that the shell could not be started or
  // waited for. A shell killed by signal 9 gives 128 + 9 = 137.
  if (WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
  else if (WIFSIGNALED(rc)) r.status = 128 + WTERMSIG(rc);
  return r;
}

// Nothing is special between single quotes except the quote itself, so each one closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Ends in a space so that the command can be appended directly.
std::string AsUser(int uid) {
  return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --init-groups ";
}

std::string Base64(const std::string& bytes) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock adds: 4 bytes
  // need 4 * 2 + 1 = 9. The resize below drops the NUL, leaving 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

// Malformed text gives "", the same as empty text, so a caller cannot tell the two apart.
std::string Unbase64(const std::string& text) {
  if (text.empty()) return "";
  std::string out(3 * text.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off by hand: "QQ==" decodes to n
  // = 3 with pad = 2, which leaves the one byte "A".
  size_t pad = 0;
  if (text.size() >= 1 && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Gives the first value when a header was sent more than once, and "" when it is absent. The name
// is compared as it stands, so pass its canonical spelling.
std::string Answer::Header(const std::string& name) const {
  if (!headers.is_object()) return "";
  auto it = headers.find(name);
  if (it == headers.end() || !it->is_array() || it->empty()) return "";
  return (*it)[0].get<std::string>();
}

Json Answer::JSON() const {
  // The false turns parse errors into a discarded value instead of an exception; it is then mapped
  // to null.
  Json j = Json::parse(body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// ---- Control ----

Control::~Control() { Stop(); }

std::string Control::Start(const std::string& bin, const std::string& addr, const std::string& cert,
                           const std::string& key, const std::string& ca, const std::string& log) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the child from inheriting the write end of its own input pipe, which would
  // stop it from ever seeing end of file there.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    return "FAIL: pipe";
  }
  // The child's ends are closed here right after the spawn. If the parent kept the write end of
  // the output pipe, reading from a control that has exited would block instead of giving end of
  // file.
  pid_ = Spawn({bin, addr, cert, key, ca}, Environ(kSystemPath), to_child[0], from_child[1], log);
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = ::fdopen(to_child[1], "w");
  out_ = ::fdopen(from_child[0], "r");
  Json ready = Call(Json());  // the first line is its greeting
  if (!ready.is_object() || !ready.value("ready", false)) {
    return "FAIL: the Go control did not start: " + ReadFile(log);
  }
  return "";
}

// Can be called again, as Teardown and the destructor both do, because each field is reset once it
// is released. It takes the lock, so it waits for a Call in progress to finish.
void Control::Stop() {
  MutexLock lock(mu_);
  if (in_ != nullptr) ::fclose(in_);
  in_ = nullptr;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  if (out_ != nullptr) ::fclose(out_);
  out_ = nullptr;
}

// One line of JSON out, one line back. The lock covers both, so that threads calling at once each
// get the answer to their own command. The result is null when control is not running, ends
// without answering or sends something that is not JSON.
Json Control::Call(Json cmd) {
  MutexLock lock(mu_);
  if (in_ == nullptr || out_ == nullptr) return Json();
  // A null command sends nothing and just reads a line, which is how Start picks up the greeting.
  if (!cmd.is_null()) {
    // dump() escapes line breaks inside strings, so the newline added here is the only one and
    // marks the end of the command.
    std::string line = cmd.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), in_);
    std::fflush(in_);
  }
  std::string answer;
  // An int, because a char could not tell EOF from the byte 0xff.
  int c;
  while ((c = std::fgetc(out_)) != EOF && c != '\n') answer += static_cast<char>(c);
  Json j = Json::parse(answer, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

Answer Control::Request(const std::string& method, const std::string& path,
                        const std::string& body, const Json& headers, int timeout_ms) {
  // The body travels as base64 because JSON strings must be valid UTF-8 and a request body may be
  // any bytes.
  Json cmd = {{"op", "request"}, {"method", method}, {"path", path}, {"body", Base64(body)},
              {"headers", headers}, {"timeout_ms", timeout_ms}};
  Json j = Call(cmd);
  Answer a;
  if (!j.is_object()) {
    a.error = "no answer from control";
    return a;
  }
  a.error = j.value("error", "");
  a.status = j.value("status", 0);
  a.headers = j.value("headers", Json::object());
  a.body = Unbase64(j.value("body", ""));
  // The status and headers can have arrived before the body broke off. They are kept along with
  // whatever body came, so check error even when status looks right.
  if (j.contains("body_error")) a.error = j["body_error"].get<std::string>();
  return a;
}

// ---- Harness ----

std::string Harness::Log() const { return ReadFile(dir_ + "/daemon.log"); }

// Enters the mount namespace alone; the command keeps the test's own network and PID namespaces.
// Quoting passes cmd as one argument, so that its variables and pipes are handled by the inner
// shell. It needs a running daemon, whose pid names the namespace.
ShellResult Harness::OnHost(const std::string& cmd) const {
  return Sh("nsenter --mount --target " + std::to_string(daemon_) + " -- sh -c " + ShQuote(cmd) + " 2>&1");
}

// Moves on by one character after a hit, so overlapping hits count: "aa" is found twice in "aaa".
size_t Harness::CountLog(const std::string& text) const {
  std::string all = Log();
  size_t n = 0;
  for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
  return n;
}

// Counts from the start of the log, and the log is appended to across restarts. To wait for a new
// occurrence of a text that was logged before, pass CountLog(text) + 1 taken beforehand.
bool Harness::WaitLog(const std::string& text, int n, std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CountLog(text) >= static_cast<size_t>(n)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Reads the record format that writeStandIns makes: each argument ends in 0x1f, and each record in
// 0x1e and a newline. A call "rm x" is the 7 bytes rm 0x1f x 0x1f 0x1e newline: end is 5, the loop
// yields {"rm", "x"}, and pos moves to 7, where the next Take begins. Empty arguments are kept,
// and a call without arguments gives an empty list.
std::vector<Call> Harness::Take(const std::string& program) {
  MutexLock lock(mu_);
  std::string all = ReadFile(dir_ + "/calls/" + program + ".log");
  size_t& from = taken_[program];
  std::vector<Call> calls;
  size_t pos = from;
  for (;;) {
    size_t end = all.find("\x1e\n", pos);
    // A record still being written has no terminator yet. It is left in place, and as pos stays
    // before it, the next Take reads it whole.
    if (end == std::string::npos) break;
    Call call;
    std::string rec = all.substr(pos, end - pos);
    size_t a = 0;
    for (size_t b; (b = rec.find('\x1f', a)) != std::string::npos; a = b + 1) {
      call.push_back(rec.substr(a, b - a));
    }
    calls.push_back(std::move(call));
    pos = end + 2;
  }
  from = pos;
  return calls;
}

namespace {

// The number of entries in a directory of /proc, -1 when it cannot be read.
int CountEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  // An error halfway through the walk also gives -1, rather than a count that is too low.
  return ec ? -1 : n;
}

}  // namespace

int Harness::Fds() const { return CountEntries("/proc/" + std::to_string(daemon_) + "/fd"); }

int Harness::Threads() const { return CountEntries("/proc/" + std::to_string(daemon_) + "/task"); }

// Teardown removes the directory with the logs in it, which is why the reasons setUp returns carry
// the log text themselves.
std::string Harness::Start() {
  std::string why = setUp();
  if (!why.empty()) Teardown();
  return why;
}

// Each mount is added to mounts_ only once it has succeeded, so after a failure at any step
// Teardown undoes just what was made. A reason without "FAIL: " means that the machine lacks a
// feature and the suite should be skipped; keep that split when adding steps.
std::string Harness::setUp() {
  char tmpl[] = "/tmp/vennic-e2e.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "FAIL: mkdtemp";
  dir_ = tmpl;
  // Everything of the test lives on a tmpfs of this mount namespace, so
  // that even a killed test leaves only the empty directory behind.
  if (auto st = testsupport::MountTmpfs(dir_, 1L << 30); !st.ok()) return "FAIL: " + st.error().message();
  mounts_.push_back(dir_);
  ::chmod(dir_.c_str(), 0755);
  for (const char* d : {"calls", "state/podman", "state/units", "bin", "run-node", "data",
                        "rootfs/etc", "rootfs/bin", "rootfs/tmp", "certs", "btrfs", "usrlib-up",
                        "usrlib-work"}) {
    fs::create_directories(dir_ + "/" + d);
  }
  ::chmod((dir_ + "/run-node").c_str(), 0755);
  WriteFile(dir_ + "/rootfs/etc/os-release", "ID=e2e\n");

  // The apps directory: btrfs on a loop file. "-o loop" clears the loop
  // device when the last mount of it goes, also when this process dies.
  if (::access("/dev/loop-control", F_OK) != 0) {
    return "no loop devices on this machine (/dev/loop-control missing)";
  }
  image_ = dir_ + "/disk.img";
  btrfs_ = dir_ + "/btrfs";
  // truncate makes a sparse file, so the image takes memory from the tmpfs only for the blocks
  // that are really written.
  if (auto r = Sh("truncate -s 512M " + image_ + " && mkfs.btrfs -q " + image_); r.status != 0) {
    return "cannot make a btrfs file system: " + r.out;
  }
  if (auto r = Sh("mount -o loop " + image_ + " " + btrfs_); r.status != 0) {
    return "cannot mount btrfs on a loop device: " + r.out;
  }
  mounts_.push_back(btrfs_);
  apps_ = btrfs_ + "/apps";
  fs::create_directories(apps_);

  // The accounts, over a copy of /etc: the apps group and the proxy's account.
  auto copy = testsupport::OverlayCopy("/etc", dir_);
  if (!copy.ok()) return "FAIL: " + copy.error().message();
  mounts_.push_back("/etc");
  // Must follow the overlay on /etc, since groupadd and useradd write there; without it they would
  // change the accounts of the machine itself.
  if (auto r = Sh("groupadd vennic-apps && useradd --system --no-create-home --shell /usr/sbin/nologin "
                  "vennic-proxy");
      r.status != 0) {
    return "FAIL: cannot add the fixed accounts: " + r.out;
  }
  if (struct passwd* pw = ::getpwnam("vennic-proxy")) proxy_uid_ = static_cast<int>(pw->pw_uid);

  // A fresh /run with /run/vennic/node from the test's directory.
  if (auto st = testsupport::MountTmpfs("/run", 16 << 20); !st.ok()) {
    return "FAIL: " + st.error().message();
  }
  mounts_.push_back("/run");
  // Made after the mount on /run, which would otherwise hide it. The bind makes this path and
  // run-node in the test's directory the same files.
  fs::create_directories("/run/vennic/node");
  if (::mount((dir_ + "/run-node").c_str(), "/run/vennic/node", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("FAIL: bind /run/vennic/node: ") + std::strerror(errno);
  }
  mounts_.push_back("/run/vennic/node");

  // /usr/lib/vennic/bin under an overlay of /usr/lib whose upper layer is
  // the test's: the in-container tool (only its presence counts) and the
  // login shell of app accounts, which lies outside this system.
  std::string opts = "lowerdir=/usr/lib,upperdir=" + dir_ + "/usrlib-up,workdir=" + dir_ + "/usrlib-work";
  if (::mount("overlay", "/usr/lib", "overlay", 0, opts.c_str()) != 0) {
    return std::string("no overlay file system for /usr/lib/vennic: ") + std::strerror(errno);
  }
  mounts_.push_back("/usr/lib");
  WriteFile("/usr/lib/vennic/bin/vennic-app", "#!/bin/sh\nexit 0\n", 0755);
  WriteFile("/usr/lib/vennic/bin/vennic-shell", "#!/bin/sh\nexec /bin/sh -i\n", 0755);

  // Needed before writeStandIns, which puts the tag into the text of the podman script.
  image_tag_ = workspace::ImageTag();
  if (auto why = writeStandIns(); !why.empty()) return why;
  if (auto why = makeCerts(); !why.empty()) return why;

  std::string c = dir_ + "/certs/";
  WriteFile(dir_ + "/node.yml",
            "node-id: e2e-1\n"
            "control-url: https://127.0.0.1:2930/\n"
            "cluster-cert-file: " + c + "node.crt\n"
            "cluster-key-file: " + c + "node.key\n"
            "cluster-ca-cert-file: " + c + "ca.crt\n"
            "listen-metrics: 127.0.0.1:9464\n"
            "outbound-allow-private-cidrs: [10.9.0.0/16]\n"
            "data-dir: " + dir_ + "/data\n"
            "apps-dir: " + apps_ + "\n");

  // Control has to be up before startDaemon, which first asks it for its number of links. Its port
  // must match control-url in node.yml above.
  if (auto why = control_.Start(E2E_CONTROL_BIN, "127.0.0.1:2930", c + "control.crt", c + "control.key",
                                c + "ca.crt", dir_ + "/control.log");
      !why.empty()) {
    return why;
  }
  return startDaemon();
}

// Nothing here accepts connections: the kernel completes the handshake for those waiting in the
// queue, which is enough for a check that only connects. SO_REUSEADDR lets a port be bound again
// while old connections to it are still in TIME_WAIT.
PortListener::PortListener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    // Makes ok() false and keeps the destructor from closing the same number again, which could by
    // then belong to another file.
    fd_ = -1;
  }
}

PortListener::~PortListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Harness::writeStandIns() {
  const std::string bin = dir_ + "/bin";
  const std::string record =
      "rec() { { for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036\\n'; } >> " + dir_ +
      "/calls/$(basename \"$0\").log; }\nrec \"$@\"\n";
  const std::string units = dir_ + "/state/units";
  // Each file in this directory is a container to "podman ps", so the mounts and the run-fails
  // text are kept beside it and not inside.
  const std::string containers = dir_ + "/state/podman";
  // podman: the versions the pre-flight wants, an image that exists, a
  // base export from a small root file system, containers as files that
  // hold their configuration label (their root file system and volume
  // sources beside, which inspect prints as podman does for the mounts
  // template); a container runs while its unit is active. exec runs the
  // command here; run (the assistant's sandbox) prints nothing, or fails
  // with the text of state/podman.run-fails.
  WriteFile(bin + "/podman",
            "#!/bin/bash\n" + record +
                "C=" + containers + "\nM=" + containers + ".mounts\nU=" + units + "\n"
                "running() { [ \"$(cat \"$U/vennic-app@${1#vennic-app-}\" 2>/dev/null)\" = active ]; }\n"
                "case \"$1\" in\n"
                "--version) echo 'podman version 4.9.3' ;;\n"
                "info) echo " + bin + "/crun ;;\n"
                "image) exit 0 ;;\n"
                "images) echo " + image_tag_ + " ;;\n"
                "create)\n"
                "  name=; label=; prev=; rootfs=; volumes=\n"
                "  for a in \"$@\"; do\n"
                "    [ \"$prev\" = --name ] && name=$a\n"
                "    [ \"$prev\" = --label ] && case $a in vennic.config=*) label=${a#vennic.config=} ;; esac\n"
                "    [ \"$prev\" = --rootfs ] && rootfs=$a\n"
                "    [ \"$prev\" = --volume ] && volumes=\"$volumes${a%%:*}\"$'\\n'\n"
                "    prev=$a\n"
                "  done\n"
                "  [ -n \"$name\" ] || name=export$$\n"
                "  printf '%s\\n' \"$label\" > \"$C/$name\"\n"
                "  mkdir -p \"$M\"; printf '%s\\n%s' \"$rootfs\" \"$volumes\" > \"$M/$name\"\n"
                "  echo \"$name\" ;;\n"
                "container) [ -f \"$C/$3\" ] || { echo \"Error: no such container $3\" >&2; exit 125; }\n"
                "  case \"$5\" in *Rootfs*) cat \"$M/$3\" 2>/dev/null || echo ;; *) cat \"$C/$3\" ;; esac ;;\n"
                "rm) rm -f \"$C/$3\" \"$M/$3\" ;;\n"
                "kill) [ -f \"$C/$4\" ] && running \"$4\" || { echo \"Error: can only kill running containers\" >&2; exit 125; } ;;\n"
                "ps) all=; [ \"$2\" = --all ] && all=1\n"
                "  case \"$*\" in *Names*) for f in \"$C\"/*; do [ -f \"$f\" ] || continue; n=$(basename \"$f\");"
                " if [ -n \"$all\" ] || running \"$n\"; then echo \"$n\"; fi; done ;; esac ;;\n"
                "stats) echo '[]' ;;\n"
                "run) [ -f \"$C.run-fails\" ] && { cat \"$C.run-fails\" >&2; exit 125; } ;;\n"
                "export) tar -C " + dir_ + "/rootfs -cf - . ;;\n"
                "exec) shift; while [ \"${1#--}\" != \"$1\" ]; do shift 2; done; shift; exec \"$@\" ;;\n"
                "esac\n"
                "exit 0\n",
            0755);
  WriteFile(bin + "/crun", "#!/bin/bash\n" + record + "echo 'crun version 1.29'\necho 'commit: e2e'\n",
            0755);
  // systemctl: units as files holding "active" or "inactive", enabled
  // ones marked in a directory beside. As systemd does, list-units names
  // the loaded units (running or enabled ones; a stopped, disabled
  // instance is unloaded) with their ".service" and sub-state.
  WriteFile(bin + "/systemctl",
            "#!/bin/bash\n" + record + "U=" + units + "\nE=" + units + ".enabled\nmkdir -p \"$E\"\n"
                "case \"$1\" in\n"
                "enable) u=${3%.service}; echo active > \"$U/$u\"; touch \"$E/$u\" ;;\n"
                "disable) u=${3%.service}; echo inactive > \"$U/$u\"; rm -f \"$E/$u\" ;;\n"
                "start|restart) echo active > \"$U/${2%.service}\" ;;\n"
                "stop) echo inactive > \"$U/${2%.service}\" ;;\n"
                "is-active) shift; rc=3; for u in \"$@\"; do s=$(cat \"$U/${u%.service}\" 2>/dev/null || echo inactive);"
                " echo \"$s\"; [ \"$s\" = active ] && rc=0; done; exit $rc ;;\n"
                "is-enabled) [ -f \"$E/${2%.service}\" ] && echo enabled || { echo disabled; exit 1; } ;;\n"
                "status) u=${@: -1}; u=${u%.service}; s=$(cat \"$U/$u\" 2>/dev/null || echo inactive); echo \"* $u - vennic app\";"
                " echo \"     Active: $s\"; [ \"$s\" = active ] || exit 3 ;;\n"
                "list-units) for f in \"$U\"/*; do [ -f \"$f\" ] || continue; u=$(basename \"$f\"); s=$(cat \"$f\");"
                " [ \"$s\" = active ] && sub=running || sub=dead;"
                " [ \"$s\" = active ] || [ -f \"$E/$u\" ] && echo \"$u.service loaded $s $sub vennic app\"; done ;;\n"
                "esac\n"
                "exit 0\n",
            0755);
  // Prints the same two lines whatever it is asked; the arguments can be checked through Take.
  WriteFile(bin + "/journalctl",
            "#!/bin/bash\n" + record +
                "echo 'Dec 16 16:00:01 e2e vennic-node[1]: first line'\n"
                "echo 'Dec 16 16:00:02 e2e vennic-node[1]: second line'\n",
            0755);
  return "";
}

// Makes a certificate authority and signs one certificate for control as a server and one for the
// node as a client. The set -e ends the script at the first openssl that fails, so its message is
// the last thing in the output returned. With -nodes the keys are not encrypted, and the programs
// can load them without a passphrase.
std::string Harness::makeCerts() {
  const std::string c = dir_ + "/certs/";
  std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string script =
      "set -e; cd " + c + "\n"
      "openssl req -x509 " + ec + " -keyout ca.key -out ca.crt -days 2 -subj /CN=e2e-ca\n"
      "for who in control node; do\n"
      "  openssl req " + ec + " -keyout $who.key -out $who.csr -subj /CN=$who\n"
      "done\n"
      "printf 'subjectAltName=DNS:control\\nextendedKeyUsage=serverAuth\\n' > control.ext\n"
      "printf 'extendedKeyUsage=clientAuth\\n' > node.ext\n"
      "for who in control node; do\n"
      "  openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $who.crt -days 2"
      " -extfile $who.ext\n"
      "done\n";
  if (auto r = Sh(script); r.status != 0) return "FAIL: openssl: " + r.out;
  return "";
}

// Forgets the namespaces of the previous daemon, so ask LeftInDaemonNamespaces about it before
// calling this.
std::string Harness::Restart(bool wait_for_link) {
  if (daemon_ > 0) return "the daemon still runs";
  namespaces_.clear();
  return startDaemon(wait_for_link);
}

std::string Harness::startDaemon(bool wait_for_link) {
  // Read before the spawn, so that the wait below is for a new link: if control has counted 1 so
  // far, it waits for 2, and the old link cannot satisfy it.
  int links = control_.Call({{"op", "attempts"}}).value("links", 0);
  std::string path = dir_ + "/bin:" + kSystemPath;
  // A PID namespace of its own with its own /proc: the orders it must
  // refuse (a foreign account, another unit) can reach nothing outside.
  unshare_ = Spawn({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGKILL",
                    VENNIC_NODE_BIN, "serve", "-c", dir_ + "/node.yml"},
                   Environ(path), -1, -1, dir_ + "/daemon.log");
  if (unshare_ < 0) return "FAIL: cannot start the daemon";
  // The daemon is the child that unshare forks, and this file lists it by its number in the test's
  // own PID namespace. It is polled for about 5 seconds (500 times 10 ms), as the fork may not
  // have happened yet.
  std::string children = "/proc/" + std::to_string(unshare_) + "/task/" + std::to_string(unshare_) + "/children";
  for (int i = 0; i < 500 && daemon_ <= 0; ++i) {
    std::string kids = ReadFile(children);
    if (!kids.empty()) daemon_ = std::atoi(kids.c_str());
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (daemon_ <= 0) return "FAIL: the daemon did not start: " + Log();
  // Recorded while the daemon lives, because its /proc links go away with it and the checks for
  // leftovers run after it has ended.
  for (const char* kind : {"pid", "mnt"}) {
    Namespace ns{kind};
    if (!ReadNamespace("/proc/" + std::to_string(daemon_) + "/ns/" + kind, &ns.inode, &ns.id)) {
      return "FAIL: cannot read the daemon's " + ns.kind + " namespace";
    }
    namespaces_.push_back(ns);
  }
  if (!wait_for_link) return "";
  Json linked = control_.Call({{"op", "wait_links"}, {"n", links + 1}, {"timeout_ms", 60000}});
  if (!linked.value("ok", false)) return "FAIL: the daemon never linked to control:\n" + Log();
  return "";
}

// The signal goes to the daemon but the wait is on unshare, which is this process's child and
// passes on the daemon's exit status. The daemon is PID 1 of its namespace, so SIGTERM works only
// because it handles it. On a time-out both pids are kept, so Kill or Teardown can still end it.
int Harness::Terminate(std::chrono::seconds limit) {
  if (daemon_ <= 0) return -1;
  ::kill(daemon_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t got = ::waitpid(unshare_, &status, WNOHANG);
    if (got == unshare_) {
      unshare_ = -1;
      daemon_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

namespace {

// The process numbers in /proc, as this namespace sees them.
std::vector<std::string> ProcessNumbers() {
  std::vector<std::string> out;
  std::error_code ec;
  // This is a snapshot: a process may end before its files are read, and the readers then get an
  // empty text or false.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::move(pid));
  }
  return out;
}

// The kernel cuts this name to 15 characters, so compare long program names accordingly.
std::string ProcessName(const std::string& pid) {
  std::string name = ReadFile("/proc/" + pid + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

bool Harness::inDaemonNamespace(const std::string& pid, const Namespace& ns) const {
  ino_t inode = 0;
  uint64_t id = 0;
  if (!ReadNamespace("/proc/" + pid + "/ns/" + ns.kind, &inode, &id)) return false;  // gone
  return ns.id != 0 ? id == ns.id : inode == ns.inode;
}

// Works after the daemon has ended, as it uses the recorded namespaces. A process that is in both
// gets two lines, one for each kind.
std::string Harness::LeftInDaemonNamespaces() const {
  std::string left;
  for (const std::string& pid : ProcessNumbers()) {
    for (const Namespace& ns : namespaces_) {
      if (inDaemonNamespace(pid, ns)) left += pid + " " + ProcessName(pid) + " " + ns.kind + "\n";
    }
  }
  return left;
}

std::string Harness::DaemonProcessesOf(uid_t uid) const {
  auto pid_ns = std::find_if(namespaces_.begin(), namespaces_.end(),
                             [](const Namespace& ns) { return ns.kind == "pid"; });
  if (pid_ns == namespaces_.end()) return "";
  std::string found;
  for (const std::string& pid : ProcessNumbers()) {
    if (!inDaemonNamespace(pid, *pid_ns)) continue;
    // "Uid:" then the real, effective, saved and file-system ids.
    std::istringstream status(ReadFile("/proc/" + pid + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Uid:")) continue;
      std::istringstream ids(line.substr(4));
      // For "Uid: 0 10001 ..." real is 0 and effective 10001, and the second one decides. If the
      // line cannot be read the -1 remains, which equals no uid.
      long real = -1, effective = -1;
      ids >> real >> effective;
      if (effective == static_cast<long>(uid)) found += pid + " " + ProcessName(pid) + "\n";
      break;
    }
  }
  return found;
}

// The processes go first, since their open files would keep the mounts busy. Killing unshare takes
// the daemon along through --kill-child. The mounts then go in reverse, so the test's tmpfs, which
// holds the disk image and the overlay layers, is last; one that is still busy is detached
// instead. Only then is the directory empty enough for rmdir.
void Harness::Teardown() {
  if (unshare_ > 0) {
    ::kill(unshare_, SIGKILL);
    ::waitpid(unshare_, nullptr, 0);
    unshare_ = -1;
  }
  control_.Stop();
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    if (::umount2(it->c_str(), 0) != 0) ::umount2(it->c_str(), MNT_DETACH);
  }
  mounts_.clear();
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

// Killing PID 1 of a namespace makes the kernel kill everything else in it. Control and the mounts
// stay, so that Restart finds the same host.
void Harness::Kill() {
  if (unshare_ > 0) {
    ::kill(daemon_, SIGKILL);
    ::waitpid(unshare_, nullptr, 0);
  }
  unshare_ = -1;
  daemon_ = -1;
}

}  // namespace vennic::e2e
