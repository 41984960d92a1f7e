/*
 * Turns each container operation into one argument list for the runner and picks how it runs: Run
 * where the status is enough, RunSplit through Data where the text is the result, and the timeout
 * variants for exec and export. Reads bounded by a caller pass through Limited first, which turns
 * down a spent limit. The text from Stats goes to ParseStats, whose helpers give 0 for a field
 * they cannot read.
 */
#include "system/podman/podman.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"

namespace vennic::podman {
namespace {


const RE2& NamePattern() {
  // Compiled on first use and never deleted, so no destructor runs at exit while another thread
  // may still match.
  static const RE2* re = new RE2("^[a-z0-9][a-z0-9-]{0,63}$");
  return *re;
}

// A decimal floating-point number, the whole text; nullopt otherwise.
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x"; from_chars also accepts "inf" and "nan",
  // which isfinite turns away.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The whole part of v, or 0 for a value no int64_t holds (the cast would be
// undefined).
int64_t WholeOrZero(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Written as a negated range so that NaN, which fails both comparisons, gives 0 too.
  if (!(v > -kLimit && v < kLimit)) return 0;
  return static_cast<int64_t>(v);
}

// Takes the part before the slash, or the whole text without one, and scales it to MiB, dropping
// the fraction: "1.5GB / 4GB" gives 1536, "512kB / 1GB" is 0.5 and gives 0.
int64_t MemoryMB(std::string_view usage) {
  std::string_view used = TrimSpace(usage.substr(0, usage.find('/')));
  double factor = 1;
  auto strip = [&](std::string_view suffix, double f) {
    if (!used.ends_with(suffix)) return false;
    used.remove_suffix(suffix.size());
    factor = f;
    return true;
  };
  // The first match ends the chain. "B" must come last, because it also ends the other three; a
  // number without a unit keeps factor 1 and counts as MiB.
  if (!strip("GB", 1024) && !strip("MB", 1) && !strip("kB", 1.0 / 1024)) {
    strip("B", 1.0 / 1048576);
  }
  auto v = ParseFloat(TrimSpace(used));
  if (!v) return 0;
  return WholeOrZero(*v * factor);
}

int64_t CPUPercent(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.ends_with('%')) s.remove_suffix(1);
  auto v = ParseFloat(TrimSpace(s));
  if (!v) return 0;
  // Adding a half before the cut rounds: 12.5 becomes 13, 0.49 becomes 0.
  return WholeOrZero(*v + 0.5);
}

}  // namespace

Result<std::vector<Stat>> ParseStats(std::string_view text) {
  VN_ASSIGN_OR_RETURN(Json doc, ParseJSON(text));
  if (!doc.is_array()) return Error::New("podman stats: not a JSON array");
  std::vector<Stat> out;
  for (const auto& item : doc) {
    if (!item.is_object()) return Error::New("podman stats: an element is not an object");
    auto text_of = [&](const char* key) -> std::string {
      // A missing or non-string member reads as empty text, which the field parsers turn into 0.
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return "";
      return it->get<std::string>();
    };
    Stat st;
    st.name = text_of("name");
    st.memory_mb = MemoryMB(text_of("mem_usage"));
    st.cpu_percent = CPUPercent(text_of("cpu_percent"));
    auto d = ParseDuration(TrimSpace(text_of("cpu_time")));
    // CPU time is never negative; one that says so would wrap the meter's
    // difference of two samples.
    st.cpu_time = d.ok() && *d > Duration::zero() ? *d : Duration::zero();
    out.push_back(std::move(st));
  }
  return out;
}

bool ValidName(std::string_view name) { return RE2::FullMatch(name, NamePattern()); }

run::Args ExportCommand(const std::string& id, const std::string& dir) {
  // "vennic-export" fills $0, so id becomes $1 and dir $2. Without pipefail, tar's status alone
  // would decide, and a failed export could pass.
  return {"bash", "-c",
          "set -o pipefail; podman export \"$1\" | tar -xpf - --xattrs --xattrs-include='*' -C \"$2\"",
          "vennic-export", id, dir};
}

// Calls without a limit of their own pass zero here; Limited keeps a caller's zero from being
// taken for that.
Result<std::string> Service::Data(Duration limit, const run::Args& args) {
  run::Output o = runner_.RunSplit(limit, args);
  if (!o.ok()) return o.status.error();
  return std::move(o.out);
}

Result<std::string> Service::Inspect(const std::string& name, const std::string& format) {
  return Data(Duration::zero(), {"podman", "container", "inspect", name, "--format", format});
}

Status Service::RemoveForce(const std::string& name) {
  return runner_.Run({"podman", "rm", "--force", name}).status;
}

Status Service::Kill(const std::string& name, const std::string& signal) {
  return runner_.Run({"podman", "kill", "--signal", signal, name}).status;
}

Status Service::Create(const run::Args& args) {
  run::Args full = {"podman"};
  full.insert(full.end(), args.begin(), args.end());
  return runner_.Run(full).status;
}

Result<std::string> Service::CreateFrom(const std::string& image, const run::Args& args) {
  run::Args full = {"podman", "create", image};
  full.insert(full.end(), args.begin(), args.end());
  VN_ASSIGN_OR_RETURN(std::string out, Data(Duration::zero(), full));
  // Podman ends the id with a newline, which must go before the id can serve as an argument.
  return std::string(TrimSpace(out));
}

Result<std::string> Service::Names(bool all) {
  run::Args args = {"podman", "ps"};
  if (all) args.push_back("--all");
  args.insert(args.end(), {"--format", "{{.Names}}"});
  return Data(Duration::zero(), args);
}

Result<std::string> Service::Limited(Duration limit, const run::Args& args) {
  // A limit that has already passed starts nothing, as with RunTimeout.
  if (limit <= Duration::zero()) return run::CommandError(args, ErrDeadlineExceeded, "");
  return Data(limit, args);
}

Result<std::string> Service::RunningStartTimes(Duration limit) {
  return Limited(limit, {"podman", "ps", "--format", std::string(kStartTimeFormat)});
}

Result<std::string> Service::Stats(Duration limit) {
  return Limited(limit, {"podman", "stats", "--no-stream", "--format", "json"});
}

// Service overrides this as well as Exec. It has to, since its Exec calls ExecTail, and with this
// default the two would call each other without end.
run::Output Interface::ExecTail(const Context&, Duration limit, size_t keep, const std::string& name,
                                const std::string& workdir, const run::Args& command) {
  run::Output out = Exec(limit, name, workdir, command);
  run::KeepTail(&out.text, keep);
  return out;
}

run::Output Service::Exec(Duration limit, const std::string& name, const std::string& workdir,
                          const run::Args& command) {
  return ExecTail(Context(), limit, 0, name, workdir, command);
}

run::Output Service::ExecTail(const Context& ctx, Duration limit, size_t keep, const std::string& name,
                              const std::string& workdir, const run::Args& command) {
  run::Args args = {"podman", "exec", "--workdir", workdir, name};
  // The command follows the container name, so its flags reach the program and are not read as
  // podman's.
  args.insert(args.end(), command.begin(), command.end());
  return runner_.RunTimeoutTail(ctx, limit, keep, args);
}

Result<std::string> Service::Images() {
  return Data(Duration::zero(), {"podman", "images", "--format", "{{.Repository}}:{{.Tag}}"});
}

Status Service::RemoveImage(const std::string& ref) { return runner_.Run({"podman", "rmi", ref}).status; }

bool Service::ImageExists(const std::string& ref) {
  // Any failure reads as false, also when podman could not be started.
  return runner_.Run({"podman", "image", "exists", ref}).ok();
}

Status Service::ExportRootfs(Duration limit, const std::string& id, const std::string& dir) {
  return runner_.RunTimeout(limit, ExportCommand(id, dir)).status;
}

Status Service::Build(const std::string& tag, const std::string& dir) {
  return runner_.Run({"podman", "build", "--tag", tag, dir}).status;
}

}  // namespace vennic::podman
