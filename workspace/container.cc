/*
 * Composes the podman arguments for an app's container and fingerprints them. CreateArgs builds
 * the list in a fixed order, with optional parts left out entirely rather than passed empty, so
 * equal inputs give equal lists. ConfigHash depends on that order, and WithConfigLabel depends on
 * the list's last four elements. The label is itself an argument: hashing a list that already
 * carries it gives a different value.
 */
#include "workspace/container.h"

#include <fmt/format.h>

#include "base/path.h"
#include "workspace/recipe.h"

namespace vennic::workspace {

void AppendCommonMounts(std::vector<std::string>& args, std::string_view tool_path,
                        std::string_view socket_file) {
  args.push_back("--volume");
  args.push_back(std::string(tool_path) + ":/usr/bin/vennic:ro");
  args.push_back("--volume");
  // The directory is mounted rather than the socket: a bind of the file alone would stay on the
  // old socket after it is made anew.
  args.push_back(DirOf(socket_file) + ":/run/vennic:ro");
}

std::vector<std::string> CreateArgs(const app::Config* cfg, const store::App& app,
                                    std::string_view subvolume, std::string_view socket_file,
                                    std::string_view tool_path, int64_t memory_mb,
                                    std::string_view version, int64_t cpu_milli, const IDs& ids,
                                    std::string_view bind_address, bool ipv6) {
  // The id maps read container start, host start, count: 0:1065536:65536 makes container root host
  // id 1065536 and ends at 1131071.
  std::vector<std::string> a = {
      "create",
      "--name", ContainerName(app.id),
      "--hostname", app.name,
      "--sdnotify", "conmon",
      "--label", "vennic.version=" + std::string(version),
      "--uidmap", fmt::format("0:{}:{}", ids.UID, ids.Count),
      "--gidmap", fmt::format("0:{}:{}", ids.GID, ids.Count),
      "--network", ipv6 ? "slirp4netns:enable_ipv6=true" : "slirp4netns",
  };
  if (cpu_milli > 0) {
    a.push_back("--cpus");
    // Thousandths of a CPU: 250 gives 0.25 and 1500 gives 1.50.
    a.push_back(fmt::format("{:.2f}", static_cast<double>(cpu_milli) / 1000.0));
  }
  if (memory_mb > 0) {
    std::string m = fmt::format("{}m", memory_mb);
    // --memory-swap counts memory and swap together, so the same figure in both leaves no swap.
    a.insert(a.end(), {"--memory", m, "--memory-swap", m});
  }
  a.insert(a.end(), {
                        "--pids-limit", "512",
                        "--security-opt", "no-new-privileges",
                        "--security-opt", "apparmor=unconfined",
                        "--env", fmt::format("PORT={}", 80),
                        "--env", "HOME=/home/app",
                        "--workdir", "/home/app",
                    });
  if (app.port != 0) {
    std::string host = bind_address.empty() ? "127.0.0.1" : std::string(bind_address);
    // An IPv6 address needs brackets to keep its colons apart from the port separators:
    // [::1]:10001:80.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    a.push_back("--publish");
    a.push_back(fmt::format("{}:{}:80", host, app.port));
  }
  if (cfg != nullptr) {
    // std::map orders its keys by unsigned byte value.
    for (const auto& [k, v] : cfg->env) {
      a.push_back("--env");
      a.push_back(k + "=" + v);
    }
  }
  AppendCommonMounts(a, tool_path, socket_file);
  a.push_back("--rootfs");
  a.push_back(std::string(subvolume) + ":idmap");
  a.push_back("/usr/bin/vennic");
  a.push_back("agent");
  return a;
}

std::string ConfigHash(const std::vector<std::string>& args) {
  std::string joined;
  bool first = true;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--hostname" && i + 1 < args.size()) {
      i++;
      continue;
    }
    // The separator keeps {"ab", "c"} and {"a", "bc"} apart. A flag rather than joined.empty()
    // decides, so a leading empty argument still gets its separator.
    if (!first) joined.push_back('\0');
    joined += args[i];
    first = false;
  }
  return Sha256Hex(joined).substr(0, 16);
}

std::vector<std::string> WithConfigLabel(std::vector<std::string> args, std::string_view hash) {
  // The four are --rootfs, its value, the program and "agent"; adding anything after --rootfs in
  // CreateArgs means changing this count. A shorter list gets the label at its front.
  size_t at = args.size() >= 4 ? args.size() - 4 : 0;
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(at),
              {"--label", "vennic.config=" + std::string(hash)});
  return args;
}

}  // namespace vennic::workspace
