// Provisioning and deprovisioning of apps.
#include <filesystem>
#include <thread>

#include "base/confined.h"
#include "base/log.h"
#include "base/quote.h"
#include "node/machine.h"
#include "node/skeleton.h"
#include "snapshot/id.h"
#include "store/store.h"
#include "workspace/fsutil.h"
#include "workspace/recipe.h"

namespace vennic::node {

namespace {

// The home of an account that must not own a directory (Debian's own).
constexpr const char* kNoHome = "/nonexistent";

// What the README of a new app says the workspace offers.
constexpr std::string_view kWorkspaceTools =
    "python3 with venv, pip, Flask, requests and gunicorn preinstalled; the Go toolchain (builds "
    "work, but its compiler is memory-hungry); Node.js with npm; PHP (php-cli); sqlite3 for "
    "persistent data; plus git, curl, jq, file, unzip, rsync, htop, vim and nano; anything else "
    "can be installed with apt-get.";

}  // namespace

bool Machine::isAppID(std::string_view id) {
  if (id.size() != 12) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

vennic::Status Machine::checkAppID(std::string_view id, std::string_view what) {
  if (isAppID(id)) return Ok();
  return Detailf(api::ErrInvalidRequest, "{} {} is not 12 lowercase hexadecimal digits", what,
                 Quote(id));
}

vennic::Status Machine::Provision(const api::ProvisionSpec& spec) {
  HeldAppLock lock(*this, spec.name);
  VN_TRY(awaitTeardown(spec.name));
  // The account is the last thing a provisioning makes (after the budget,
  // the subvolume, its access list, the skeleton and the keys): an app with
  // its account is complete, and one without is what a provisioning cut
  // short left, which this one finishes. So any account of the name is
  // refused, the app's own included, and nothing is changed.
  if (UserExists(spec.name)) {
    return Detailf(api::ErrAppExists, "a unix account named {} already exists on this node",
                   Quote(spec.name));
  }
  if (spec.kind == "chat") return Ok();  // made on first use

  // Checked before anything is made: the identifiers become paths, and a
  // port below the first app port gives no uid of an app's range.
  VN_TRY(checkAppID(spec.id));
  const bool seeded = !spec.seed_app_id.empty();
  if (seeded) {
    VN_TRY(checkAppID(spec.seed_app_id, "seed app identifier"));
    if (!spec.seed_snapshot_id.empty() && !snapshot::ValidSnapshotID(spec.seed_snapshot_id)) {
      return Detailf(api::ErrInvalidRequest, "seed snapshot {} is not a snapshot identifier",
                     Quote(spec.seed_snapshot_id));
    }
  }
  if (spec.port < kFirstAppPort) {
    return Detailf(api::ErrInvalidRequest, "port {} of {} is below {}", spec.port, spec.name,
                   kFirstAppPort);
  }
  VN_TRY(api::DiskBytes(spec.disk_mb));

  const int64_t uid = workspace::UIDFor(spec.port);
  VN_TRY(checkAppUID(spec.name, spec.kind, spec.port, uid));
  const std::string group = BudgetGroup(uid);
  HeldBudget claim(claimBudget(group));
  if (auto st = createBudget(group, spec.disk_mb); !st.ok()) {
    log::Warn("Cannot cap the new app's disk budget", {{"app", spec.name}, {"error", st.error()}});
  }

  // A subvolume already in place (an app whose account went missing) holds
  // the app's data: a failure below removes only what this call made.
  const std::string subvolume = config_->apps_dir + "/" + spec.id;
  const bool had_subvolume = workspace::PathExists(subvolume);
  if (seeded) {
    std::string seed = config_->apps_dir + "/" + spec.seed_app_id;
    if (!spec.seed_snapshot_id.empty()) {
      seed = snapshotsRootByID(spec.seed_app_id) + "/" + spec.seed_snapshot_id;
    }
    if (auto st = workspace_->ForkAppSubvolume(seed, spec.id, group); !st.ok()) {
      return Wrapf(st.error(), "cannot seed {}", spec.name);
    }
  } else {
    store::App rec;
    rec.id = spec.id;
    rec.name = spec.name;
    rec.image_tag = workspace::ImageTag();
    if (auto st = workspace_->EnsureAppSubvolume(rec, group); !st.ok()) {
      return Wrapf(st.error(), "cannot create app subvolume for {}", spec.name);
    }
  }
  log::Info("Creating app", {{"app", spec.name}, {"port", spec.port}, {"forked", seeded}});

  auto undo = [&] {
    if (!had_subvolume) return provisionRollback(spec);
    // Deleting an account removes its home, which holds the app's data
    // here: the account is pointed away from it first.
    if (services_.User->SetHome(spec.name, kNoHome).ok()) (void)services_.User->Delete(spec.name);
  };
  // A fork carries its seed's list, which lets the seed's account in.
  if (auto st = guardAppRoot(spec.id, uid); !st.ok()) {
    undo();
    return Wrapf(st.error(), "cannot close {} to other apps", spec.name);
  }
  if (!seeded) {
    auto files = skeletonFiles(spec.name, spec.url, kWorkspaceTools, spec.kind);
    if (auto st = services_.User->WriteSkeleton(appFilesByID(spec.id).Path(), files); !st.ok()) {
      undo();
      return Wrapf(st.error(), "cannot write skeleton for {}", spec.name);
    }
  }
  if (auto st = createUserAndKeys(spec); !st.ok()) {
    undo();
    return st;
  }
  PortRuleChanged(spec.name, workspace::UIDFor(spec.port));
  return Ok();
}

vennic::Status Machine::createUserAndKeys(const api::ProvisionSpec& spec) {
  const homefs::Dir home = appFilesByID(spec.id);
  // The keys go in before the account, which marks the app complete.
  if (auto st = writeKeysIn(home, spec.name, spec.Keys()); !st.ok()) {
    return Wrapf(st.error(), "cannot write authorized keys for {}", spec.name);
  }
  if (auto st = services_.User->Create(spec.name, home.Path(), workspace::UIDFor(spec.port)); !st.ok()) {
    return Wrapf(st.error(), "cannot create user {}", spec.name);
  }
  return Ok();
}

void Machine::provisionRollback(const api::ProvisionSpec& spec) {
  (void)services_.User->Delete(spec.name);
  // Never the apps directory itself or a path outside it.
  if (isAppID(spec.id)) (void)services_.Btrfs->DeleteSubvolume(config_->apps_dir + "/" + spec.id);
}

vennic::Status Machine::awaitTeardown(const std::string& name) {
  const BudgetTiming timing = budgetTiming();
  const auto deadline = std::chrono::steady_clock::now() + timing.teardown_limit;
  for (;;) {
    if (!IsTearingDown(name)) return Ok();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(timing.teardown_pause);
  }
  // The teardown still deletes the subvolume, the account and the home by
  // name and identifier: what the caller made now would go with them.
  log::Warn("Timed out waiting for a same-name teardown; not going ahead", {{"app", name}});
  return Errorf("a teardown of {} is still under way on this node; try again once it has ended",
                Quote(name));
}

void Machine::Deprovision(const api::DeprovisionSpec& spec) {
  SetTearingDown(spec.name, true);
  // An account left in place keeps its port rule; one whose deletion failed
  // may be gone or not, which only a whole reload tells.
  enum class Rules { kKeep, kRemove, kReload } rules = Rules::kKeep;
  // Claims on the budget from here on are a new owner's: the gentle destroy
  // below leaves the group to it.
  const uint64_t claims_before = spec.uid_known ? budgetClaims(BudgetGroup(spec.uid)) : 0;
  {
    Defer clear([&] { SetTearingDown(spec.name, false); });

    // Only what is this node's own for the app is touched: control's names
    // are checked against the node's naming of the identifier, the
    // identifier against the store and the accounts, the account against
    // its home and the app range. Anything else is skipped; the rest goes on.
    const std::optional<std::string> id_foreign = foreignID(spec.name, spec.id);
    const bool id_ok = !id_foreign;
    if (!id_ok) {
      log::Warn("Skipping the files, unit and container of an identifier that is not the app's own",
                {{"app", spec.name}, {"id", spec.id}, {"reason", *id_foreign}});
    }
    const bool unit_ok = id_ok && (spec.unit == workspace::UnitName(spec.id) ||
                                   spec.unit == workspace::UnitName(spec.id) + ".service");
    if (id_ok && !unit_ok) {
      log::Warn("Skipping a unit that is not the app's own", {{"app", spec.name}, {"unit", spec.unit}});
    }
    const bool container_ok = id_ok && spec.container == workspace::ContainerName(spec.id);
    if (id_ok && !container_ok) {
      log::Warn("Skipping a container that is not the app's own",
                {{"app", spec.name}, {"container", spec.container}});
    }
    std::optional<std::string> account_foreign = foreignAccount(spec.name, spec.id);
    if (!account_foreign && id_foreign && services_.User->Home(spec.name)) account_foreign = id_foreign;
    if (account_foreign) {
      log::Warn("Skipping an account that is not an app account of this node",
                {{"app", spec.name}, {"user", spec.name}, {"reason", *account_foreign}});
    }

    if (unit_ok) {
      if (auto st = services_.Systemd->DisableNow(spec.unit); !st.ok()) {
        log::Warn("Cannot disable the app's unit; reconciling at next start",
                  {{"app", spec.name}, {"error", st.error()}});
      }
      (void)services_.Systemd->ResetFailed(spec.unit);
    }
    if (container_ok) (void)services_.Container->RemoveForce(spec.container);

    const std::string subvolume = config_->apps_dir + "/" + spec.id;
    if (id_ok) {
      const std::string snaps = snapshotsRootByID(spec.id);
      if (auto names = workspace::ReadDirNames(snaps); names.ok()) {
        for (const auto& n : *names) (void)services_.Btrfs->DeleteSubvolume(snaps + "/" + n);
      }
      (void)RemoveTree(snaps);
      (void)services_.Btrfs->DeleteSubvolume(subvolume);
    }
    // An account that is gone already is handed on all the same: its
    // deletion finds nothing.
    if (!account_foreign) {
      if (auto st = services_.User->Delete(spec.name); !st.ok()) {
        log::Warn("Cannot delete the app's unix user; a later create at this uid cleans up",
                  {{"app", spec.name}, {"error", st.error()}});
        rules = Rules::kReload;
      } else {
        rules = Rules::kRemove;
      }
    }
    if (id_ok) {
      if (auto st = RemoveTree(subvolume); !st.ok()) {
        log::Warn("Could not remove leftover app directory after deleting app",
                  {{"app", spec.name},
                   {"path", subvolume},
                   {"error", Error::Sys("remove " + subvolume, st.error().Errno().value_or(EIO))}});
      }
    }
  }
  if (rules == Rules::kRemove) PortRuleChanged(spec.name, std::nullopt);
  if (rules == Rules::kReload) ReconcilePortRules();
  if (spec.uid_known && spec.uid < kFirstAppUID) {
    log::Warn("Skipping a budget group that is not an app's", {{"app", spec.name}, {"uid", spec.uid}});
  } else if (spec.uid_known) {
    const int64_t uid = spec.uid;
    StartBackground([this, uid, claims_before] { destroyBudgetGently(uid, claims_before); });
  }
  log::Info("App teardown complete", {{"app", spec.name}});
}

}  // namespace vennic::node
