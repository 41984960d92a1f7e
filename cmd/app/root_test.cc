// vennic-app as the package ships it, in a root that holds nothing but the
// program at /usr/bin/vennic (where containers mount it) and what it reads:
// the app home, the app socket's directory at /run/vennic, /dev/null and a
// /proc of its own. No shared library, not even glibc's, so a program that
// needs one cannot start. Each case runs in private mount and network
// namespaces with the program as process 1 of a PID namespace of its own,
// as in a container.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "agent/testing/process.h"
#include "appctl/testing/socket.h"
#include "base/json_read.h"
#include "base/version.h"
#include "testsupport/namespaces.h"

namespace {

using namespace vennic::agent::testing;
namespace fs = std::filesystem;

class Root {
 public:
  // Inside the case's mount namespace. shell: Debian's static busybox at
  // /bin/sh, for the app command that the supervisor starts through it.
  Root(const vennic::appctl::FakeAppSocket& socket, bool shell) {
    for (const char* d : {"usr/bin", "dev", "proc", "home/app", "run/vennic"}) fs::create_directories(dir_.Join(d));
    fs::copy_file(VENNIC_STATIC_APP, dir_.Join("usr/bin/vennic"));
    WriteFile(dir_.Join("dev/null"), "");
    Bind("/dev/null", dir_.Join("dev/null"));
    Bind(socket.dir(), dir_.Join("run/vennic"));
    if (shell && !fs::exists("/bin/busybox")) {
      ADD_FAILURE() << "the app's shell is Debian's busybox-static: bash scripts/install-deps.sh test";
    } else if (shell) {
      fs::create_directories(dir_.Join("bin"));
      fs::copy_file("/bin/busybox", dir_.Join("bin/sh"));
    }
  }
  // Its mounts go before its files.
  ~Root() {
    for (const char* m : {"run/vennic", "dev/null"}) ::umount2(dir_.Join(m).c_str(), MNT_DETACH);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string Join(std::string_view rel) const { return dir_.Join(rel); }
  // The shell line that runs the program in the root with args, as process
  // 1 of a new PID namespace whose /proc is mounted in the root; the host's
  // tools that get it there run before the chroot.
  std::string Run(const std::string& args) const {
    return "exec /usr/bin/unshare --pid --fork --mount-proc=" + path() +
           "/proc /usr/bin/env -i HOME=/home/app PORT=80 PATH=/usr/bin:/bin /usr/sbin/chroot " + path() +
           " /usr/bin/vennic " + args;
  }

 private:
  static void Bind(const std::string& from, const std::string& to) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "bind " << from << " to " << to << ": " << std::strerror(errno);
    }
  }

  vennic::testsupport::TempDir dir_;
};

// Runs fn in fresh namespaces with loopback up; skips where they cannot be made.
void InNamespaces(const std::function<void()>& fn) {
  bool up = false;
  auto st = vennic::testsupport::RunInNamespaces(CLONE_NEWNS | CLONE_NEWNET, [&] {
    up = vennic::testsupport::LoopbackUp().ok();
    if (up) fn();
  });
  if (!st.ok()) GTEST_SKIP() << "no private namespaces here: " << st.error().message();
  ASSERT_TRUE(up) << "cannot bring loopback up";
}

// One HTTP/1.0 GET on 127.0.0.1; the whole answer, "" when nobody listens.
std::string Get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: app\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The one child of parent (unshare's: the program), 0 when there is none.
pid_t ChildOf(pid_t parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = ReadFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      return std::stoi(e.path().filename().string());
    }
  }
  return 0;
}

const std::string kSelf = R"({"name":"shop","url":"https://shop.example.com","port":10042})";

// The supervisor as the container's process 1: it starts a static app
// through /bin/sh, which serves the page on $PORT, writes its state file,
// forwards its loopback port to the app socket and ends on SIGTERM.
TEST(VennicAppInAnEmptyRoot, SupervisesAStaticApp) {
  vennic::appctl::FakeAppSocket socket({{"GET /v1/self", {200, kSelf}}});
  InNamespaces([&] {
    Root root(socket, true);
    fs::create_directories(root.Join("home/app/public"));
    WriteFile(root.Join("home/app/vennic.yml"), "mode: static\n");
    WriteFile(root.Join("home/app/public/index.html"), "<p>served from an empty root</p>\n");

    Process agent({"/bin/sh", "-c", root.Run("agent")});
    bool running = Eventually([&] { return ReadFile(root.Join("home/app/log/state")) == "running"; });
    ASSERT_TRUE(running) << agent.Stderr();
    std::string page;
    Eventually([&] { return (page = Get(80, "/")).find("served from an empty root") != std::string::npos; });
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page << agent.Stderr();
    EXPECT_NE(page.find("<p>served from an empty root</p>"), std::string::npos) << page;
    std::string self;
    Eventually([&] { return !(self = Get(2586, "/v1/self")).empty(); });
    EXPECT_NE(self.find(kSelf), std::string::npos) << self << agent.Stderr();
    EXPECT_TRUE(Eventually([&] {
      return ReadFile(root.Join("home/app/log/app.log")).find("Serving /home/app/public on 0.0.0.0:80") !=
             std::string::npos;
    }));

    pid_t supervisor = ChildOf(agent.pid());
    ASSERT_GT(supervisor, 0);
    ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
    int st = agent.Wait();
    ASSERT_TRUE(WIFEXITED(st)) << agent.Stderr();
    EXPECT_EQ(WEXITSTATUS(st), 0) << agent.Stderr();
  });
}

// An owner command reaches the node through the app socket.
TEST(VennicAppInAnEmptyRoot, AnswersAnOwnerCommand) {
  vennic::appctl::FakeAppSocket socket({{"GET /v1/self/status", {200, R"({"output":"running"})"}}});
  InNamespaces([&] {
    Root root(socket, false);
    Process status({"/bin/sh", "-c", root.Run("status")});
    int st = status.Wait();
    ASSERT_TRUE(WIFEXITED(st)) << status.Stderr();
    EXPECT_EQ(WEXITSTATUS(st), 0) << status.Stderr();
    EXPECT_EQ(status.Stdout(), "running") << status.Stderr();
    EXPECT_EQ(socket.asked(), std::vector<std::string>{"GET /v1/self/status"});
  });
}

// The MCP server of the assistant's sandbox, over its standard input and output.
TEST(VennicAppInAnEmptyRoot, ServesMcp) {
  vennic::appctl::FakeAppSocket socket(vennic::appctl::FakeAppSocket::Routes{});
  InNamespaces([&] {
    Root root(socket, false);
    std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n";
    TempDir scratch;
    WriteFile(scratch.Join("input"), input);
    Process mcp({"/bin/sh", "-c", root.Run("mcp --socket /run/vennic/vennic.sock") + " < " + scratch.Join("input")});
    int st = mcp.Wait();
    ASSERT_TRUE(WIFEXITED(st)) << mcp.Stderr();
    EXPECT_EQ(WEXITSTATUS(st), 0) << mcp.Stderr();
    std::string out = mcp.Stdout();
    std::string first = out.substr(0, out.find('\n'));
    EXPECT_EQ(first, std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
                                 R"("capabilities":{"tools":{}},"serverInfo":{"name":"vennic","version":")") +
                         vennic::kRelease + "\"}}}");
    auto list = vennic::ParseJSON(out.substr(first.size() + 1));
    ASSERT_TRUE(list.ok()) << out;
    std::vector<std::string> names;
    for (const auto& t : (*list)["result"]["tools"]) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "write_file", "run_command", "read_logs",
                                               "deploy", "snapshot", "list_snapshots", "rollback"}));
  });
}

}  // namespace
