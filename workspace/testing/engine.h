// Use in tests of the workspace service that run no container engine.
//
// A container engine for the workspace tests: images in a set, containers
// made by CreateFrom or a named create, an export that writes a small root file system, every
// call recorded, and chosen calls made to fail.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "system/podman/podman.h"

namespace vennic::workspace {

class FakeEngine final : public podman::Interface {
 public:
  void AddImage(const std::string& ref) {
    MutexLock g(mu_);
    images_.insert(ref);
  }
  // Fails the next call whose text ("<op> <args...>") begins with what.
  void Fail(const std::string& what) {
    MutexLock g(mu_);
    fail_.push_back(what);
  }
  std::vector<std::string> TakeCalls() {
    MutexLock g(mu_);
    return std::exchange(calls_, {});
  }
  std::set<std::string> Containers() const {
    MutexLock g(mu_);
    return containers_;
  }

  // Scripted behaviour; set before the calls.
  std::string images_text;          // what Images prints
  bool export_mtab = false;         // the exported tree brings its own etc/mtab
  bool etc_is_a_file = false;       // the exported tree has a file at etc
  std::chrono::milliseconds build_delay{0};
  std::chrono::milliseconds export_delay{0};

  Status Build(const std::string& tag, const std::string& dir) override {
    VN_TRY(Enter("Build " + tag + " " + dir));
    std::this_thread::sleep_for(build_delay);
    if (!std::filesystem::exists(dir + "/Containerfile")) return Error::New("no Containerfile");
    AddImage(tag);
    return Ok();
  }
  // "create" with a --name makes a container of that name.
  Status Create(const run::Args& args) override {
    std::string c = "Create";
    for (const auto& a : args) c += " " + a;
    VN_TRY(Enter(c));
    MutexLock g(mu_);
    for (size_t i = 0; !args.empty() && args[0] == "create" && i + 1 < args.size(); ++i) {
      if (args[i] == "--name") containers_.insert(args[i + 1]);
    }
    return Ok();
  }
  // Puts a container in place without recording a call.
  void AddContainer(const std::string& name) {
    MutexLock g(mu_);
    containers_.insert(name);
  }
  Result<std::string> CreateFrom(const std::string& image, const run::Args& args) override {
    std::string c = "CreateFrom " + image;
    for (const auto& a : args) c += " " + a;
    VN_TRY(Enter(c));
    MutexLock g(mu_);
    std::string id = "c" + std::to_string(++next_);
    containers_.insert(id);
    return id;
  }
  run::Output Exec(Duration, const std::string&, const std::string&,
                   const run::Args&) override {
    return run::Output{"", "", Enter("Exec")};
  }
  Status ExportRootfs(Duration limit, const std::string& id, const std::string& dir) override {
    VN_TRY(Enter("ExportRootfs " + FormatDuration(limit) + " " + id + " " + dir));
    std::this_thread::sleep_for(export_delay);
    namespace fs = std::filesystem;
    if (etc_is_a_file) {
      std::ofstream(dir + "/etc") << "not a directory";
      return Ok();
    }
    fs::create_directories(dir + "/etc");
    fs::create_directories(dir + "/home");
    std::ofstream(dir + "/etc/os-release") << "debian\n";
    if (export_mtab) fs::create_symlink("/proc/mounts", dir + "/etc/mtab");
    return Ok();
  }
  bool ImageExists(const std::string& ref) override {
    if (!Enter("ImageExists " + ref).ok()) return false;
    MutexLock g(mu_);
    return images_.count(ref) > 0;
  }
  Result<std::string> Images() override {
    VN_TRY(Enter("Images"));
    return images_text;
  }
  Result<std::string> Inspect(const std::string&, const std::string&) override {
    VN_TRY(Enter("Inspect"));
    return std::string();
  }
  Status Kill(const std::string&, const std::string&) override { return Enter("Kill"); }
  Result<std::string> Names(bool) override {
    VN_TRY(Enter("Names"));
    return std::string();
  }
  Status RemoveForce(const std::string& name) override {
    VN_TRY(Enter("RemoveForce " + name));
    MutexLock g(mu_);
    containers_.erase(name);
    return Ok();
  }
  Status RemoveImage(const std::string& ref) override { return Enter("RemoveImage " + ref); }
  Result<std::string> RunningStartTimes(Duration) override {
    VN_TRY(Enter("RunningStartTimes"));
    return std::string();
  }
  Result<std::string> Stats(Duration) override {
    VN_TRY(Enter("Stats"));
    return std::string("[]");
  }

 private:
  Status Enter(const std::string& call) {
    MutexLock g(mu_);
    calls_.push_back(call);
    for (auto it = fail_.begin(); it != fail_.end(); ++it) {
      if (call.rfind(*it, 0) == 0) {
        fail_.erase(it);
        return Errorf("{} failed: injected", call);
      }
    }
    return Ok();
  }

  mutable Mutex mu_;
  std::set<std::string> images_ GUARDED_BY(mu_);
  std::set<std::string> containers_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::vector<std::string> fail_ GUARDED_BY(mu_);
  int next_ GUARDED_BY(mu_) = 0;
};

}  // namespace vennic::workspace
