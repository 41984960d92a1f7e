// The leftover pass by kind. Each kind of thing the node makes on the host
// (a unit, a container, a subvolume, an account, ...) is one small object
// that lists what the host holds of it, recognises what a deleted app or a
// step cut short left, and removes that; Machine::removeLeftovers runs the
// kinds in order over one LeftoverPass. A thing goes only when two
// consecutive passes found it orphaned. A new kind of thing the node makes
// gets its rule in leftovers.cc.
//
// Not thread-safe: one pass runs at a time, under the machine's pass lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/machine.h"
#include "store/app.h"
#include "system/run/process.h"
#include "system/unixuser/unixuser.h"

namespace vennic::node {

// What one pass reads once and its kinds share; the kinds reach the machine
// only through it.
class LeftoverPass {
 public:
  // keep: the ids and things never touched, or none to keep the store's apps.
  LeftoverPass(Machine& m, std::optional<Machine::KeepSet> keep);

  // Reads the app units, then the app rows; false (logged) when either
  // read failed, and the pass then removes nothing.
  bool Start();

  const std::string& AppsDir() const;
  Services& Host();
  workspace::Service& Workspace();
  store::Store& Store();
  // Start's: what the caller gave, or the store's apps; with the apps
  // being torn down either way.
  const Machine::KeepSet& Keep() const { return *keep_; }
  const std::vector<store::App>& Apps() const { return apps_; }
  // The unit list Start read.
  const std::string& UnitList() const { return units_.out; }
  // The host's accounts and groups, read at most once a pass.
  const unixuser::PassView& Accounts() const { return accounts_; }
  // The container names, read at the first ask; none (logged) when the
  // read failed.
  const std::optional<std::string>& ContainerNames();
  // The budget groups of the apps kept, which are named by their uids.
  const std::set<std::string>& KnownBudgets() const { return known_budgets_; }

  // Whether the id's host things stay.
  bool Kept(const std::string& id) const { return keep_->ids.contains(id); }
  // Whether a teardown of the app account of this name is under way.
  bool TearingDown(const std::string& name) const { return tearing_.contains(name); }
  // Whether the app container of id mounts nothing under apps-dir: it is
  // another installation's. Asked of podman once a pass per id.
  bool Foreign(const std::string& id);
  // Records key in this pass; whether the last pass had it.
  bool Confirm(const std::string& key);
  // The app id of an account home in the apps pool; "" for none.
  std::string IDFromPoolHome(const std::string& home);
  // Runs drop, holding the budget claims, when no claim holds budget and
  // the last pass too recorded key (recorded now).
  void DropUnclaimed(const std::string& budget, const std::string& key, const std::function<void()>& drop);
  // A move's staging directory: see Machine::cleanMoveStaging and
  // Machine::dropUnlessMoving.
  void CleanMoveStaging(const std::string& dir);
  bool DropUnlessMoving(const std::string& id, bool receive, const std::string& key,
                        const std::function<void()>& drop);

  // What the pass removed, by app id or account name.
  std::vector<std::string> removed;

 private:
  Machine& m_;
  std::optional<Machine::KeepSet> keep_;
  run::Output units_;
  std::vector<store::App> apps_;
  std::set<std::string> tearing_;
  std::set<std::string> known_budgets_;
  const unixuser::PassView accounts_;
  std::optional<std::optional<std::string>> container_names_;
  std::map<std::string, bool> foreign_ids_;
};

// One kind of leftover.
class Leftover {
 public:
  virtual ~Leftover() = default;
  virtual void Sweep(LeftoverPass& pass) = 0;
};

// A kind whose things are Items.
template <typename Item>
class LeftoverKind : public Leftover {
 public:
  void Sweep(LeftoverPass& pass) final {
    auto items = List(pass);
    if (!items) return;
    for (const Item& item : *items) {
      if (Recognise(pass, item)) Remove(pass, item);
    }
  }

 protected:
  // What the host holds of the kind; none when it cannot be read (logged).
  virtual std::optional<std::vector<Item>> List(LeftoverPass& pass) = 0;
  // Whether item is a leftover to remove now.
  virtual bool Recognise(LeftoverPass& pass, const Item& item) = 0;
  virtual void Remove(LeftoverPass& pass, const Item& item) = 0;
};

// The kinds, in the order a pass runs them.
std::vector<std::unique_ptr<Leftover>> LeftoverKinds();

}  // namespace vennic::node
