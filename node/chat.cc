// Chat workspaces: made on first use, released on request or at start-up,
// readied to be served as an app.

#include "app/config.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "node/machine.h"
#include "node/skeleton.h"
#include "store/store.h"
#include "workspace/fsutil.h"
#include "workspace/recipe.h"

namespace vennic::node {

namespace {

// The README of a chat that becomes an app (209 bytes).
constexpr std::string_view kConvertedReadme =
    "# About this app\n"
    "\n"
    "This app started as a conversation and was converted into an app. Please describe what it "
    "does and how it works, so that anyone (the owner, a teammate or the assistant) can pick it "
    "up later.\n";

}  // namespace

vennic::Status Machine::ensureChatWorkspace(const std::string& name) {
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  if (app.kind != "chat") return Ok();
  // Checked before the path is looked at: "." or "../x" names something
  // that exists but is not this chat's subvolume.
  if (!isAppID(app.id)) {
    return Detailf(api::ErrInvalidRequest,
                   "the identifier {} of {} is not 12 lowercase hexadecimal digits", Quote(app.id),
                   name);
  }
  const std::string subvolume = config_->apps_dir + "/" + app.id;
  // Made by this process, or found complete and its port rules written:
  // until then a subvolume alone does not make a chat (its account or
  // rules may be missing after a first use that was cut off).
  auto ready = [&] {
    MutexLock hold(marks_mu_);
    return chats_ready_.contains(name);
  };
  // The fast path takes no lock: file operations on a made chat never wait.
  if (ready() && workspace::PathExists(subvolume)) return Ok();

  HeldAppLock lock(*this, name);
  if (ready() && workspace::PathExists(subvolume)) return Ok();  // made while we waited
  if (app.uid == 0) return Errorf("app {} has no uid recorded", Quote(name));
  VN_TRY(checkAppUID(name, app.kind, app.port, app.uid));
  const AccountKind account = accountOf(name, app.id, app.uid);
  if (account == AccountKind::kForeign) {
    return Detailf(api::ErrAppExists, "a unix account named {} already exists on this node",
                   Quote(name));
  }

  const std::string group = BudgetGroup(app.uid);
  HeldBudget claim(claimBudget(group));
  if (auto st = services_.Btrfs->EnsureSimpleQuota(config_->apps_dir); !st.ok()) {
    log::Warn("Cannot enable simple quota for the chat pool", {{"app", name}, {"error", st.error()}});
  }
  if (auto st = createBudget(group, DiskLimit(name)); !st.ok()) {
    log::Warn("Cannot cap the chat's disk budget", {{"app", name}, {"error", st.error()}});
  }
  const bool had_subvolume = workspace::PathExists(subvolume);
  if (!had_subvolume) {
    store::App rec;
    rec.id = app.id;
    rec.name = app.name;
    rec.image_tag = workspace::ImageTag();
    if (auto st = workspace_->EnsureAppSubvolume(rec, group); !st.ok()) {
      return Wrapf(st.error(), "cannot create chat subvolume for {}", name);
    }
  }
  if (auto st = guardAppRoot(app.id, app.uid); !st.ok()) {
    if (!had_subvolume) (void)services_.Btrfs->DeleteSubvolume(subvolume);
    return Wrapf(st.error(), "cannot close chat {} to other apps", name);
  }
  if (account == AccountKind::kNone) {
    auto st = services_.User->Create(name, appFilesByID(app.id).Path(), app.uid);
    if (!st.ok()) {
      if (!had_subvolume) (void)services_.Btrfs->DeleteSubvolume(subvolume);
      return Wrapf(st.error(), "cannot create user {}", name);
    }
  }
  PortRuleChanged(name, app.uid);
  MutexLock hold(marks_mu_);
  chats_ready_.insert(name);
  return Ok();
}

vennic::Status Machine::PrepareServing(const std::string& name) {
  VN_TRY(ensureChatWorkspace(name));
  const std::pair<std::string_view, std::string_view> files[] = {
      {app::kConfigFile, app::ConfigStub()},
      {"public/index.html", PlaceholderPage()},
      {"README.md", kConvertedReadme},
  };
  for (const auto& [path, content] : files) {
    const std::string file(path);
    if (FileExists(name, file)) continue;
    VN_TRY(WriteFile(name, file, content, 0));  // mode 0: the default
  }
  return Ok();
}

vennic::Status Machine::ReleaseChatRuntime(const std::string& name) {
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  if (app.kind != "chat") return Ok();
  (void)services_.Systemd->DisableNow(workspace::UnitName(IDOrName(app)));
  (void)services_.Container->RemoveForce(workspace::ContainerName(IDOrName(app)));
  stateChanged(name);
  return Ok();
}

Result<std::vector<std::string>> Machine::ReleaseLeakedChatRuntimes() {
  VN_ASSIGN_OR_RETURN(std::vector<store::App> apps, store_->Apps());
  std::vector<std::string> chats;
  for (const auto& a : apps) {
    if (a.kind == "chat") chats.push_back(a.name);
  }
  std::vector<std::string> released;
  if (chats.empty()) return released;
  auto states = measureStates(chats);
  for (const auto& name : chats) {
    auto it = states.find(name);
    if (it == states.end() || !it->second.running) continue;
    log::Info("Releasing leaked chat container left running at startup", {{"app", name}});
    if (auto st = ReleaseChatRuntime(name); !st.ok()) {
      log::Warn("Cannot release leaked chat container", {{"app", name}, {"error", st.error()}});
      continue;
    }
    released.push_back(name);
  }
  return released;
}

}  // namespace vennic::node
