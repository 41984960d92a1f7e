// Use in tests of adapters and layers above that must start no process.

#include "system/run/testing/fake.h"

#include <algorithm>

#include "base/mutex.h"

namespace vennic::run {
namespace {

// Tests whether args begins with prefix, element by element and with exact string equality. The
// size test must come first, since std::equal would otherwise read past the end of a shorter args.
// An empty prefix matches every call.
bool HasPrefix(const Args& args, const Args& prefix) {
  return prefix.size() <= args.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}

// Picks why a reply fails: an explicit cause hides the exit status, and with no cause and status 0
// there is no failure. The status is also attached to the error, so that ExitStatus() can give it
// back without parsing the message.
std::optional<Error> Cause(const Reply& r) {
  if (r.cause) return r.cause;
  if (r.exit_status != 0) {
    return Errorf("exit status {}", r.exit_status).WithExitStatus(r.exit_status);
  }
  return std::nullopt;
}

}  // namespace

Reply Printed(std::string text) { return Reply{.text = std::move(text)}; }

Reply Failed(int exit_status, std::string text) {
  return Reply{.text = std::move(text), .exit_status = exit_status};
}

Reply Killed(std::string text) {
  return Reply{.text = std::move(text),
               .cause = Error::WithCause("signal: killed", ErrDeadlineExceeded)};
}

FakeRunner& FakeRunner::On(Args prefix, Reply reply) {
  MutexLock lock(mu_);
  rules_.push_back({std::move(prefix), std::move(reply), false});
  return *this;
}

FakeRunner& FakeRunner::Always(Args prefix, Reply reply) {
  MutexLock lock(mu_);
  rules_.push_back({std::move(prefix), std::move(reply), true});
  return *this;
}

std::vector<Call> FakeRunner::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

std::vector<Args> FakeRunner::Commands() const {
  MutexLock lock(mu_);
  std::vector<Args> out;
  for (const auto& c : calls_) out.push_back(c.args);
  return out;
}

void FakeRunner::Clear() {
  MutexLock lock(mu_);
  rules_.clear();
  calls_.clear();
}

// Shared by the four ways to run a command: logs the call, then picks its reply. The call is
// logged before matching, so one without a rule still shows up in Calls().
Reply FakeRunner::Take(const Call& call) {
  Reply r;
  {
    MutexLock lock(mu_);
    calls_.push_back(call);
    auto match = [&](bool keep) REQUIRES(mu_) {
      return std::find_if(rules_.begin(), rules_.end(), [&](const Rule& rule) {
        return rule.keep == keep && HasPrefix(call.args, rule.prefix);
      });
    };
    // find_if takes the earliest added match, so one-shot rules with the same prefix play back in
    // order. A kept rule is looked at only when no one-shot rule fits.
    if (auto it = match(false); it != rules_.end()) {
      r = std::move(it->reply);
      rules_.erase(it);
    } else if (auto k = match(true); k != rules_.end()) {
      // Copied, not moved, because the rule stays for later calls.
      r = k->reply;
    }
  }
  // Runs after the lock is released, so an effect may block or use this runner again without a
  // deadlock.
  if (r.effect) r.effect(call);
  return r;
}

Output FakeRunner::Reply2Output(const Call& call, const Reply& r, bool split) {
  Output o;
  o.text = r.text;
  // An out that is set but empty stays empty; only an unset one falls back to text.
  if (split) o.out = r.out.value_or(r.text);
  if (auto cause = Cause(r)) o.status = CommandError(call.args, *cause, r.text);
  return o;
}

Output FakeRunner::Run(const Args& args) {
  // Returns before Take, so an empty command is neither recorded nor uses up a reply.
  if (args.empty()) return {.status = ErrNoCommand};
  Call call{.op = "Run", .args = args};
  return Reply2Output(call, Take(call), false);
}

Output FakeRunner::RunTimeout(Duration limit, const Args& args) {
  if (args.empty()) return {.status = ErrNoCommand};
  Call call{.op = "RunTimeout", .args = args, .limit = limit};
  return Reply2Output(call, Take(call), false);
}

Output FakeRunner::RunSplit(Duration limit, const Args& args) {
  if (args.empty()) return {.status = ErrNoCommand};
  Call call{.op = "RunSplit", .args = args, .limit = limit};
  return Reply2Output(call, Take(call), true);
}

Status FakeRunner::Stream(const Context& ctx, Reader* in, Writer* out, const Args& args) {
  if (args.empty()) return ErrNoCommand;
  Call call{.op = "Stream", .args = args, .has_input = in != nullptr, .has_output = out != nullptr};
  // The input is drained before Take, so both the log and the effect see it whole. If reading
  // fails, nothing is recorded and no reply is used.
  if (in != nullptr) {
    StringWriter got;
    if (auto n = Copy(got, *in); !n.ok()) return CommandError(args, n.error(), "");
    call.input = got.data();
  }
  Reply r = Take(call);
  // Checked after Take, so an effect can cancel ctx and make this same call fail; the reply is
  // used up even then.
  if (auto err = ctx.Err()) return CommandError(args, Error::WithCause("signal: killed", *err), r.text);
  // Written before the cause is looked at, so a reply with both stream and exit_status acts like a
  // command that fails after part of its output.
  if (out != nullptr && !r.stream.empty()) {
    if (auto st = out->Write(r.stream); !st.ok()) return CommandError(args, st.error(), r.text);
  }
  if (auto cause = Cause(r)) return CommandError(args, *cause, r.text);
  return Ok();
}

}  // namespace vennic::run
