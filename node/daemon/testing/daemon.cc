// Use in tests of the daemon and its sockets, and in e2e: control's end of the link, a client.

#include "node/daemon/testing/daemon.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "base/mutex.h"
#include "cluster/conn.h"

namespace vennic::node::testing {

namespace {
// A failed listen yields a Listener over descriptor -1, since the constructor has no way to return
// the error.
cluster::Listener MustListen(const std::string& path) {
  auto l = cluster::ListenSocket(path, 0600);
  if (!l.ok()) return cluster::Listener(-1);
  return std::move(*l);
}
}  // namespace

FakeControl::FakeControl(const std::string& socket_path, cluster::Handler handler)
    : listener_(MustListen(socket_path)), handler_(std::move(handler)) {
  // Started in the body, once every member is initialised, because the loop uses them at once.
  accept_ = std::thread([this] { AcceptLoop(); });
}

FakeControl::~FakeControl() {
  // The accept thread is joined first, so no new entry can reach threads_ while it is emptied
  // below.
  listener_.Close();
  accept_.join();
  // Handle takes mu_ on its way out, so the threads are swapped out and joined without the lock;
  // joining under it would deadlock.
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    for (auto& s : sessions_) s->Close();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeControl::AcceptLoop() {
  for (;;) {
    auto fd = listener_.Accept();
    if (!fd.ok()) return;
    MutexLock lock(mu_);
    threads_.emplace_back([this, c = *fd] { Handle(c); });
  }
}

void FakeControl::Handle(int fd) {
  std::string request;
  // One byte per read, so nothing after the blank line is consumed: those bytes belong to the
  // session that takes over the same descriptor.
  char c;
  while (request.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) request += c;
  bool refuse;
  {
    MutexLock lock(mu_);
    refuse = refuse_;
    last_connect_ = request;
  }
  if (refuse) {
    std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, no.data(), no.size());
    ::close(fd);
    MutexLock lock(mu_);
    ++attempts_;
    cv_.notify_all();
    return;
  }
  std::string yes = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  (void)!::write(fd, yes.data(), yes.size());
  auto session = cluster::Session::Server(cluster::AdoptSocket(fd));
  {
    // The session is listed under the same lock that raises attempts_, so a test woken by
    // WaitAttempts can already find it for Post.
    MutexLock lock(mu_);
    sessions_.push_back(session);
    ++attempts_;
    ++live_;
    cv_.notify_all();
  }
  // Streams are served on their own thread because this one is occupied by Run until the link
  // ends.
  std::thread streams([this, session] { cluster::ServeStreams(session, handler_); });
  session->Run();
  session->Close();
  streams.join();
  // live_ falls only after the stream thread has been joined, so WaitNoLink does not return true
  // while one still runs.
  MutexLock lock(mu_);
  --live_;
  std::erase(sessions_, session);
  cv_.notify_all();
}

void FakeControl::Refuse(bool on) {
  MutexLock lock(mu_);
  refuse_ = on;
}

int FakeControl::Attempts() {
  MutexLock lock(mu_);
  return attempts_;
}

// The count never falls, so n is a total since construction: after two attempts, waiting for the
// next one takes n = 3.
bool FakeControl::WaitAttempts(int n, std::chrono::seconds limit) {
  MutexLock lock(mu_);
  return cv_.wait_for(lock, limit, [&]() REQUIRES(mu_) { return attempts_ >= n; });
}

std::string FakeControl::LastConnect() {
  MutexLock lock(mu_);
  return last_connect_;
}

Result<std::string> FakeControl::Post(const std::string& target, const std::string& body) {
  // The newest link is used. The shared pointer keeps the session alive without mu_, so Handle can
  // still erase it during the request.
  std::shared_ptr<cluster::Session> session;
  {
    MutexLock lock(mu_);
    if (sessions_.empty()) return Error::New("no link");
    session = sessions_.back();
  }
  cluster::DuplexClient client(session);
  cluster::ClientRequest req;
  req.method = "POST";
  req.url = "http://node" + target;
  req.body = body;
  VN_ASSIGN_OR_RETURN(cluster::ClientResponse resp, client.Do(std::move(req)));
  return resp.ReadBody();
}

// Only closes the sessions; each Handle thread removes its own, so call WaitNoLink before relying
// on the link being gone.
void FakeControl::Drop() {
  MutexLock lock(mu_);
  for (auto& s : sessions_) s->Close();
}

// Also true at once when no link has ever come up.
bool FakeControl::WaitNoLink(std::chrono::seconds limit) {
  MutexLock lock(mu_);
  return cv_.wait_for(lock, limit, [&]() REQUIRES(mu_) { return live_ == 0; });
}

std::string CurlAs(uid_t uid, const std::string& socket, const std::string& target,
                   const std::string& extra) {
  // The shell splits extra into arguments, while socket and target are single-quoted and must not
  // contain a single quote. Error text joins the output.
  std::string cmd = fmt::format(
      "setpriv --reuid={0} --regid={0} --clear-groups curl -s -i --max-time 20 --unix-socket '{1}' "
      "{2} 'http://app{3}' 2>&1",
      uid, socket, extra, target);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Names match regardless of case and the first match wins; a missing header and an empty one both
// give "".
std::string CurlAnswer::Header(const std::string& name) const {
  std::string lower_name;
  for (char c : name) lower_name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find('\n', pos);
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key;
      for (char c : line.substr(0, colon)) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == lower_name) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
      }
    }
    pos = end + 1;
  }
  return "";
}

CurlAnswer ParseCurl(const std::string& out) {
  CurlAnswer a;
  size_t split = out.find("\r\n\r\n");
  // Without a blank line, as when curl printed only an error, status stays 0.
  if (split == std::string::npos) return a;
  std::string head = out.substr(0, split);
  std::string lf;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] != '\r') lf += head[i];
  }
  a.headers = lf;
  a.body = out.substr(split + 4);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, giving 200.
  if (lf.size() > 12) a.status = std::atoi(lf.substr(9, 3).c_str());
  return a;
}

}  // namespace vennic::node::testing
