// Use in tests above the podman adapter that run no containers.

#include "system/podman/testing/fake.h"

#include <fmt/format.h>

#include "base/mutex.h"

namespace vennic::podman {
namespace {

// Shared by Create (start and stop) and Kill; Inspect words its own error for an unknown
// container.
Error NoSuchContainer(const std::string& name) {
  return Errorf("Error: no container with name or ID \"{}\" found: no such container", name);
}

// The value after flag in args ("--name" x), if any.
std::string FlagValue(const run::Args& args, const std::string& flag) {
  // The bound is i + 1 < size() because size() - 1 would wrap around on an empty list; it also
  // keeps args[i + 1] in range.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
    // The joined form: for "--name=web" the flag has 6 characters, so substr(7) skips the "=" and
    // leaves "web".
    if (args[i].starts_with(flag + "=")) return args[i].substr(flag.size() + 1);
  }
  return "";
}

}  // namespace


// Records the call and, if a failure was queued for op, returns it from the enclosing method. It
// is used before mu_ is taken, so a call that fails this way leaves the images and containers
// untouched. It fits only methods whose return type can be made from an Error; Exec and
// ImageExists spell the step out for that reason.
#define FAKE_ENTER(op, ...) \
  if (auto injected = log_.Enter(op, {__VA_ARGS__})) return *injected

// Pads the counter to 64 hex digits: the first ID is 63 zeros and a 1, the tenth ends in "a".
// Callers must hold mu_, since the counter is read and advanced here.
std::string FakePodman::NewID() { return fmt::format("{:064x}", next_id_++); }

std::vector<std::string> FakePodman::Calls() const { return log_.Calls(); }

void FakePodman::FailNext(const std::string& op, Error err) { log_.FailNext(op, std::move(err)); }

void FakePodman::AddImage(const std::string& ref) {
  MutexLock lock(mu_);
  images_.insert(ref);
}

std::set<std::string> FakePodman::ImageRefs() const {
  MutexLock lock(mu_);
  return images_;
}

// Replaces a container already held under the name. An ID given by the test is kept, and only an
// empty one draws on the counter.
void FakePodman::AddContainer(const std::string& name, Container c) {
  MutexLock lock(mu_);
  if (c.id.empty()) c.id = NewID();
  containers_[name] = std::move(c);
}

std::optional<FakePodman::Container> FakePodman::Get(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = containers_.find(name);
  if (it == containers_.end()) return std::nullopt;
  // A copy, so a test must call Get again to see later changes.
  return it->second;
}

void FakePodman::SetRunning(const std::string& name, bool running) {
  MutexLock lock(mu_);
  // An unknown name is added here as a container without ID, image or arguments.
  containers_[name].running = running;
}

void FakePodman::SetInspect(const std::string& name, const std::string& format, std::string output) {
  MutexLock lock(mu_);
  // Answers are kept apart from the containers: they may be set before the container exists and
  // outlast its removal, but Inspect consults them only while the container is there.
  inspect_[{name, format}] = std::move(output);
}

void FakePodman::SetStats(std::string json) {
  MutexLock lock(mu_);
  stats_ = std::move(json);
}

void FakePodman::SetStartTimes(std::string text) {
  MutexLock lock(mu_);
  start_times_ = std::move(text);
}

void FakePodman::SetExec(std::function<run::Output(const std::string&, const std::string&,
                                                   const run::Args&)>
                             fn) {
  MutexLock lock(mu_);
  exec_ = std::move(fn);
}

void FakePodman::SetExport(std::function<Status(const std::string&, const std::string&)> fn) {
  MutexLock lock(mu_);
  export_ = std::move(fn);
}

Status FakePodman::Build(const std::string& tag, const std::string& dir) {
  FAKE_ENTER("Build", tag, dir);
  MutexLock lock(mu_);
  // Nothing is read from dir; it appears only in the call log.
  images_.insert(tag);
  return Ok();
}

// Acts on the first argument alone: start, stop, create and run change the containers, and any
// other command succeeds without effect.
Status FakePodman::Create(const run::Args& args) {
  FAKE_ENTER("Create", run::JoinArgs(args));
  MutexLock lock(mu_);
  if (args.empty()) return Ok();
  if (args[0] == "start" || args[0] == "stop") {
    // Names are handled in order, without rollback: if "a" exists and "x" does not, {"start", "a",
    // "x"} leaves "a" running and then fails on "x".
    for (size_t i = 1; i < args.size(); ++i) {
      auto it = containers_.find(args[i]);
      if (it == containers_.end()) return NoSuchContainer(args[i]);
      it->second.running = args[0] == "start";
    }
    return Ok();
  }
  if (args[0] != "create" && args[0] != "run") return Ok();
  std::string name = FlagValue(args, "--name");
  // Only peeks at the counter; NewID below then uses the same number, so a first unnamed container
  // is "container-1" with the ID ending in 1.
  if (name.empty()) name = "container-" + std::to_string(next_id_);
  // Checked before NewID, so a refused duplicate uses up no ID and leaves the existing container
  // as it was.
  if (containers_.count(name) > 0) {
    return Errorf("Error: creating container storage: the container name \"{}\" is already in use", name);
  }
  // The image field stays empty here, so RemoveImage does not count this container as a user of
  // its image.
  containers_[name] = Container{.id = NewID(), .args = args, .running = args[0] == "run"};
  return Ok();
}

Result<std::string> FakePodman::CreateFrom(const std::string& image, const run::Args& args) {
  FAKE_ENTER("CreateFrom", image, run::JoinArgs(args));
  MutexLock lock(mu_);
  if (images_.count(image) == 0) {
    return Errorf("Error: {}: image not known", image);
  }
  std::string id = NewID();
  // The ID doubles as the map key, so the returned string works as the name in Get, Kill or
  // RemoveForce. The container starts out stopped.
  containers_[id] = Container{.id = id, .image = image, .args = args};
  return id;
}

run::Output FakePodman::Exec(Duration limit, const std::string& name, const std::string& workdir,
                             const run::Args& command) {
  if (auto injected = log_.Enter("Exec", {name, workdir, run::JoinArgs(command)})) {
    return {.status = *injected};
  }
  std::function<run::Output(const std::string&, const std::string&, const run::Args&)> fn;
  {
    MutexLock lock(mu_);
    auto it = containers_.find(name);
    // An unknown container and a stopped one get the same error.
    if (it == containers_.end() || !it->second.running) {
      return {.status = Errorf("Error: can only create exec sessions on running containers: container state improper")};
    }
    // The handler is copied under the lock and called after it is released, so it may itself call
    // methods of this fake or take its time without blocking other threads.
    fn = exec_;
  }
  (void)limit;
  if (fn) return fn(name, workdir, command);
  return {};
}

Status FakePodman::ExportRootfs(Duration limit, const std::string& id, const std::string& dir) {
  (void)limit;
  FAKE_ENTER("ExportRootfs", id, dir);
  std::function<Status(const std::string&, const std::string&)> fn;
  {
    MutexLock lock(mu_);
    fn = export_;
  }
  // The ID is not looked up among the containers; a test that cares must check it in its own
  // handler.
  return fn ? fn(id, dir) : Ok();
}

bool FakePodman::ImageExists(const std::string& ref) {
  // A bool has no room for an error, so an injected failure reads as a missing image.
  if (log_.Enter("ImageExists", {ref})) return false;
  MutexLock lock(mu_);
  return images_.count(ref) > 0;
}

Result<std::string> FakePodman::Images() {
  FAKE_ENTER("Images");
  MutexLock lock(mu_);
  std::string out;
  // One reference per line in the set's sorted order, not the order of adding; no images give an
  // empty string.
  for (const auto& ref : images_) out += ref + "\n";
  return out;
}

Result<std::string> FakePodman::Inspect(const std::string& name, const std::string& format) {
  FAKE_ENTER("Inspect", name, format);
  MutexLock lock(mu_);
  if (containers_.count(name) == 0) {
    return Errorf("Error: inspecting object: no such container {}", name);
  }
  auto it = inspect_.find({name, format});
  // A format nobody scripted yields an empty line rather than an error.
  return it == inspect_.end() ? std::string("\n") : it->second;
}

Status FakePodman::Kill(const std::string& name, const std::string& signal) {
  FAKE_ENTER("Kill", name, signal);
  MutexLock lock(mu_);
  auto it = containers_.find(name);
  if (it == containers_.end()) return NoSuchContainer(name);
  if (!it->second.running) return Errorf("Error: can only kill running containers. {} is in state stopped: container state improper", name);
  // Only these four spellings stop the container. Another signal, such as SIGHUP, succeeds and
  // leaves it running.
  if (signal == "KILL" || signal == "SIGKILL" || signal == "TERM" || signal == "SIGTERM") {
    it->second.running = false;
  }
  return Ok();
}

Result<std::string> FakePodman::Names(bool all) {
  FAKE_ENTER("Names", all ? "all" : "running");
  MutexLock lock(mu_);
  std::string out;
  for (const auto& [name, c] : containers_) {
    if (all || c.running) out += name + "\n";
  }
  return out;
}

Status FakePodman::RemoveForce(const std::string& name) {
  FAKE_ENTER("RemoveForce", name);
  MutexLock lock(mu_);
  // Erasing an unknown name is no error, and a running container goes without being stopped first.
  containers_.erase(name);
  return Ok();
}

Status FakePodman::RemoveImage(const std::string& ref) {
  FAKE_ENTER("RemoveImage", ref);
  MutexLock lock(mu_);
  // The users are checked before the image itself, so a reference still named by a container
  // reports "in use" even if it was never added. Stopped containers count too.
  for (const auto& [_, c] : containers_) {
    if (c.image == ref) return Errorf("Error: image used by {}: image is in use by a container", c.id);
  }
  if (images_.erase(ref) == 0) return Errorf("Error: {}: image not known", ref);
  return Ok();
}

Result<std::string> FakePodman::RunningStartTimes(Duration limit) {
  (void)limit;
  FAKE_ENTER("RunningStartTimes");
  MutexLock lock(mu_);
  return start_times_;
}

Result<std::string> FakePodman::Stats(Duration limit) {
  (void)limit;
  FAKE_ENTER("Stats");
  MutexLock lock(mu_);
  return stats_;
}

}  // namespace vennic::podman
