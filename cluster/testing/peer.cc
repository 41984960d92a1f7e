// Use in tests and benchmarks of the link: certificates, the reference yamux peer, socket pairs.

#include "cluster/testing/peer.h"

#include "cluster/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>

extern char** environ;

namespace vennic::cluster::testing {

// The join orders the thread's write to fd before the return reads it. Taking another uid needs
// the privilege to do so; without it the thread leaves early and fd stays -1.
int ConnectAs(uid_t euid, const std::string& path) {
  int fd = -1;
  std::thread([&] {
    // The raw call changes this thread's credentials only, unlike glibc's.
    if (::syscall(SYS_setresuid, -1, euid, -1) != 0) return;
    auto c = ConnectSocket(path);
    if (c.ok()) fd = *c;
    (void)!::syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  return fd;
}

// Returns at the first event rather than after the whole limit. If data is waiting the answer is
// false, and one byte of it has been consumed.
bool EndedByPeer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The text after the colon starts with white space, which stoi skips.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A command ended by a signal counts as failed, like one with a non-zero exit status.
bool Sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// dir is put between single quotes in the script, so it must not contain one itself. Both
// authorities are made before the leaves, which are signed with their keys, and set -e ends the
// script at the first step that fails.
bool MakeCerts(const std::string& dir) {
  std::string script = "set -e; cd '" + dir + "'\n" + R"(
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() { key "$1.key"; openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$1" 2>/dev/null; }
leaf() { # name cn san ca usage
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\n' "$3" "$5" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext" 2>/dev/null
}
ca ca
ca other-ca
leaf server control DNS:control ca serverAuth
leaf wrong-name elsewhere DNS:elsewhere ca serverAuth
leaf other-server control DNS:control other-ca serverAuth
leaf node node-1 DNS:node-1 ca clientAuth
)";
  return Sh("command -v openssl >/dev/null") && Sh(script);
}

std::string PeerBinary() {
#ifdef VENNIC_PEER_BIN
  std::string p = VENNIC_PEER_BIN;
  if (!p.empty() && ::access(p.c_str(), X_OK) == 0) return p;
#endif
  return "";
}

// Only the child's standard output goes to the pipe: dup2 clears close-on-exec on descriptor 1,
// while the pipe's own descriptors close at exec. The parent closes its write end, so that its
// reads end when the child's output does.
std::unique_ptr<Peer> Peer::Start(const std::vector<std::string>& args) {
  std::string bin = PeerBinary();
  if (bin.empty()) return nullptr;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  std::vector<std::string> argv_s = {bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argv_s is complete, as a growing vector would move its strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto p = std::unique_ptr<Peer>(new Peer());
  int rc = ::posix_spawn(&p->pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  p->out_ = pipefd[0];
  if (rc != 0) {
    // The pid is unspecified after a failed spawn, and the destructor must not kill or wait for
    // whatever it holds.
    p->pid_ = -1;
    return nullptr;
  }
  // Read up to the LISTEN line.
  std::string line;
  char c;
  while (::read(p->out_, &c, 1) == 1) {
    if (c == '\n') {
      if (line.rfind("LISTEN ", 0) == 0) {
        p->addr_ = line.substr(7);
        return p;
      }
      p->output_ += line + "\n";
      line.clear();
      continue;
    }
    line += c;
  }
  return nullptr;
}

// Drains the pipe before waitpid, since a child blocked on a full pipe would never exit. An exit
// code is passed on as it is, and a signal becomes 128 plus its number, so SIGKILL (9) gives 137.
// Clearing pid_ keeps the destructor from signalling a pid that is already reaped.
std::string Peer::Wait(int* status) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
  int st = 0;
  if (pid_ > 0) ::waitpid(pid_, &st, 0);
  pid_ = -1;
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return output_;
}

Peer::~Peer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::string Pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  // The cast keeps the low 8 bits: with seed 3 the bytes run 3, 10, 17, and byte 37 is 262 - 256 =
  // 6.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + seed);
  return s;
}

std::string Sum(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high half comes first, so a byte of 10 gives "0a" and the 32 bytes give 64 digits.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Result<std::string> ReadLine(Reader& r) {
  std::string line;
  char c;
  for (;;) {
    VN_ASSIGN_OR_RETURN(size_t n, r.Read(std::span<char>(&c, 1)));
    // The end of the stream also ends a line, so an empty result may be a blank line or the end.
    if (n == 0 || c == '\n') return line;
    line += c;
  }
}

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> ConnPair() {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  return {AdoptSocket(sv[0]), AdoptSocket(sv[1])};
}

std::shared_ptr<boost::asio::ssl::context> ServerContext(const std::string& cert,
                                                         const std::string& key,
                                                         const std::string& ca,
                                                         int max_version) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  if (max_version != 0) {
    // A minimum of 0 means the lowest version the library supports, so that a low max_version
    // still leaves a usable range.
    SSL_CTX_set_min_proto_version(c, 0);
    SSL_CTX_set_max_proto_version(c, max_version);
  }
  ctx->use_certificate_chain_file(cert);
  ctx->use_private_key_file(key, boost::asio::ssl::context::pem);
  if (!ca.empty()) {
    ctx->load_verify_file(ca);
    // verify_peer alone would let in a client that sends no certificate; the second flag makes the
    // handshake fail then.
    ctx->set_verify_mode(boost::asio::ssl::verify_peer |
                         boost::asio::ssl::verify_fail_if_no_peer_cert);
  }
  return ctx;
}

// The port is left at 0, so the kernel picks a free one at bind, and getsockname reads it back for
// addr. Clients can connect as soon as listen returns, before Accept is called.
TcpListener::TcpListener() {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TcpListener::~TcpListener() {
  if (fd >= 0) ::close(fd);
}

// The caller owns the descriptor returned; -1 means that accept failed.
int TcpListener::Accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

}  // namespace vennic::cluster::testing
