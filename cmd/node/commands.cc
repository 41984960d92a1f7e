/*
 * Turns the arguments of vennic-node into an action, and fetches and formats the daemon's status.
 * The subcommand callbacks in Main only store a closure in action; cmdline::Run calls it after
 * parsing, so nothing is served or fetched while arguments are still being read. For status,
 * RunStatus takes the body from FetchStatus and either prints it raw or decodes it for Report,
 * which does no I/O and returns text. Failures travel up as Result or Status values for Run to
 * print.
 */
#include "cmd/node/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fmt/format.h>
#include <functional>

#include "base/strings.h"
#include "cluster/http.h"
#include "cluster/socket.h"
#include "cluster/socket_server.h"
#include "cmdline/cli.h"
#include "cmd/util/table.h"
#include "node/config/config.h"
#include "node/daemon/daemon.h"
#include "base/version.h"

namespace vennic::cmdnode {

namespace {

// The clock starts before the connect, so time spent connecting is taken from the ten seconds left
// for the request and its reply.
constexpr auto kStatusLimit = std::chrono::seconds(10);

// Trims as well as lowercases: "  RAM " becomes "ram". The cast to unsigned char matters because
// std::tolower is undefined for negative values other than EOF, which a plain char can hold for
// non-ASCII bytes.
std::string Lower(std::string_view s) {
  std::string t(TrimSpace(s));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// Zero stands for no limit to show, so it prints as "-" and not as a size of 0.
std::string LimitCell(int64_t v) { return v == 0 ? "-" : std::to_string(v); }

}  // namespace

Result<std::string> FetchStatus(const std::string& path) {
  // Only asks whether the name exists, to give a clearer message than a failed connect. lstat does
  // not follow links, so a dangling symbolic link passes here and fails at the connect.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Errorf("vennic-node does not appear to be running on this host (no socket at {})", path);
  }
  auto deadline = std::chrono::steady_clock::now() + kStatusLimit;
  VN_ASSIGN_OR_RETURN(int fd, cluster::ConnectSocket(path));
  auto conn = std::make_shared<cluster::SocketStream>(fd);
  conn->SetDeadline(deadline);
  cluster::ClientRequest req;
  req.url = "http://vennic-node/v1/status";
  VN_ASSIGN_OR_RETURN(cluster::ClientResponse resp, cluster::RoundTrip(conn, std::move(req)));
  // The body is read before the status is checked because the error text quotes it.
  VN_ASSIGN_OR_RETURN(std::string body, resp.ReadBody());
  if (resp.status != 200) return Errorf("the daemon answered {}: {}", resp.StatusText(), body);
  return body;
}

std::string Report(const node::status::Status& status, const std::string& sort_key, bool deleted,
                   bool styled) {
  cmdutil::Styles st{styled};
  std::string out = st.Bold("NODE " + status.node_id) + "\n";
  out += "  version  " + status.version + "\n";
  out += fmt::format("  control  {} ({})\n\n", status.control_url,
                     status.connected ? "connected" : "NOT CONNECTED");
  // A filtered copy, since status is const and the sort below reorders in place.
  std::vector<node::status::StatusApp> apps;
  for (const auto& a : status.apps) {
    if (deleted || !a.deleted) apps.push_back(a);
  }
  // A key that matches none of the names, such as "size", is no error: it falls through to
  // ordering by name.
  std::string key = Lower(sort_key);
  std::function<bool(const node::status::StatusApp&, const node::status::StatusApp&)> less;
  if (key == "ram") {
    less = [](const auto& a, const auto& b) { return a.memory_mb < b.memory_mb; };
  } else if (key == "disk") {
    less = [](const auto& a, const auto& b) { return a.disk_mb < b.disk_mb; };
  } else if (key == "kind") {
    less = [](const auto& a, const auto& b) { return a.kind < b.kind; };
  } else if (key == "port") {
    less = [](const auto& a, const auto& b) { return a.port < b.port; };
  } else {
    less = [](const auto& a, const auto& b) { return a.name < b.name; };
  }
  // Stable, so apps with equal keys keep the order the daemon sent. By disk, values 4096, 0, 1024,
  // 0 come out as the two zeros in their received order, then 1024, then 4096; apps shown as "-"
  // therefore lead.
  std::stable_sort(apps.begin(), apps.end(), less);
  out += st.Bold(fmt::format("APPS ({})", apps.size())) + "\n";
  if (apps.empty()) {
    out += "  none placed on this node\n";
    return out;
  }
  std::vector<std::string> headers = {"APP ID", "NAME", "KIND", "UID", "PORT", "RAM", "DISK"};
  if (deleted) headers.push_back("STATUS");
  std::vector<std::vector<std::string>> rows;
  for (const auto& a : apps) {
    std::vector<std::string> r = {a.id, a.name, a.kind.empty() ? "app" : a.kind,
                                  std::to_string(a.uid), std::to_string(a.port),
                                  LimitCell(a.memory_mb), LimitCell(a.disk_mb)};
    // Must be added under the same condition as the STATUS header, or rows and headers would
    // differ in length.
    if (deleted) r.push_back(a.deleted ? "deleted" : "");
    rows.push_back(std::move(r));
  }
  out += cmdutil::Render(headers, rows, st) + "\n";
  return out;
}

Status RunStatus(const std::string& path, bool json, const std::string& sort_key, bool deleted) {
  VN_ASSIGN_OR_RETURN(std::string body, FetchStatus(path));
  // The raw body goes out before any parsing, so --json works even for an answer that FromJSON
  // would reject.
  if (json) {
    cmdline::Print(body);
    return Ok();
  }
  VN_ASSIGN_OR_RETURN(Json j, ParseJSON(body));
  VN_ASSIGN_OR_RETURN(node::status::Status s, node::status::FromJSON(j));
  cmdline::Print(Report(s, sort_key, deleted, cmdutil::StylesFor(stdout).on));
  return Ok();
}

int Main(int argc, char** argv) {
  std::string version = BuildVersion();

  CLI::App cli("vennic's machine half: runs apps on this host and serves control's node RPC",
               "vennic-node");
  cli.set_version_flag("-v,--version", "vennic-node version " + version);
  cli.require_subcommand(0, 1);
  // Stays empty when no subcommand is given, which Run answers with the help text. The closures
  // capture the locals of Main by reference; that holds because Run calls action before Main
  // returns.
  std::function<Status()> action;

  std::string serve_config = nodeconfig::kDefaultPath;
  CLI::App* serve = cli.add_subcommand("serve", "Run the node daemon (requires root)");
  serve->add_option("-c,--config", serve_config, "node config file")->capture_default_str();
  serve->callback([&] { action = [&] { return node::Serve(serve_config, version); }; });

  std::string status_config = nodeconfig::kDefaultPath;
  bool json = false;
  bool deleted = false;
  std::string sort_key = "name";
  CLI::App* status = cli.add_subcommand(
      "status", "Show this node: identity, control link, and the apps placed here (--sort, --deleted)");
  status->add_option("-c,--config", status_config, "node config file")->capture_default_str();
  status->add_flag("--json", json, "print the raw status as JSON");
  status->add_option("--sort", sort_key, "sort apps by: name, kind, ram, disk, port")
      ->capture_default_str();
  status->add_flag("--deleted", deleted, "include soft-deleted apps pending reap");
  status->callback([&] {
    action = [&] { return RunStatus(node::kStatusSocket, json, sort_key, deleted); };
  });

  return cmdline::Run(cli, argc, argv, action);
}

}  // namespace vennic::cmdnode
