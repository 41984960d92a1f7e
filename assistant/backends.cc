/*
 * Holds the process-wide list of assistant backends, with a constant price table and redaction
 * pattern beside it. Register and Backends both reach the list through TheRegistry, whose first
 * call adds the built-in backends, so those are in place before a caller's own is added. One mutex
 * guards the list, and readers get a copy of it.
 */
#include "assistant/backends.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/mutex.h"

namespace vennic::assistant {

namespace {

class StaticBackend : public Backend {
 public:
  // The check is a plain function pointer, so only a lambda without captures can be passed.
  StaticBackend(std::string name, bool (*configured)(const Credentials&), std::vector<Model> models)
      : name_(std::move(name)), configured_(configured), models_(std::move(models)) {}
  std::string Name() const override { return name_; }
  bool Configured(const Credentials& c) const override { return configured_(c); }
  std::vector<Model> Models() const override { return models_; }

 private:
  std::string name_;
  bool (*configured_)(const Credentials&);
  std::vector<Model> models_;
};

struct Registry {
  Mutex mu;
  std::vector<std::shared_ptr<const Backend>> backends GUARDED_BY(mu);

  void Add(std::shared_ptr<const Backend> b) {
    MutexLock lock(mu);
    backends.push_back(std::move(b));
    // The comparison holds just when x is named "claude" and y is not. Other pairs tie and keep
    // their order: claude, anthropic, zeta plus a second claude gives claude, claude, anthropic,
    // zeta.
    std::stable_sort(backends.begin(), backends.end(), [](const auto& x, const auto& y) {
      return x->Name() == "claude" && y->Name() != "claude";
    });
  }
};

Registry& TheRegistry() {
  // The registry is never deleted, so it stays usable while other statics are destroyed at exit.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->Add(std::make_shared<StaticBackend>(
        "claude", [](const Credentials& c) { return !c.claude_code_oauth_token.empty(); },
        std::vector<Model>{{"fable-5", "Fable 5", "claude-fable-5"},
                           {"opus-5", "Opus 5", "claude-opus-5"},
                           {"sonnet-5", "Sonnet 5", "claude-sonnet-5"}}));
    reg->Add(std::make_shared<StaticBackend>(
        "anthropic", [](const Credentials& c) { return !c.anthropic_api_key.empty(); },
        std::vector<Model>{{"opus-5", "Opus 5", "claude-opus-5"},
                           {"sonnet-5", "Sonnet 5", "claude-sonnet-5"},
                           {"haiku-4-5", "Haiku 4.5", "claude-haiku-4-5-20251001"}}));
    return reg;
  }();
  return *r;
}

}  // namespace

void Register(std::shared_ptr<const Backend> backend) { TheRegistry().Add(std::move(backend)); }

std::vector<std::shared_ptr<const Backend>> Backends() {
  Registry& r = TheRegistry();
  MutexLock lock(r.mu);
  return r.backends;
}

const std::map<std::string, Price>& Prices() {
  static const std::map<std::string, Price> prices = {
      {"claude-sonnet-5", {3.0, 15.0, 3.75, 0.3}},
  };
  return prices;
}

const re2::RE2& TokenValuePattern() {
  // The raw string needs its own delimiter because the pattern itself contains )".
  static const re2::RE2 re(R"re(("(?:access_token|refresh_token)"\s*:\s*")[^"]*("))re");
  return re;
}

}  // namespace vennic::assistant
