/*
 * Builds a Command for Execute from each kind of call and turns the Outcome into a Status through
 * Failure, so errors read alike. Finish adds the captured text for calls that return Output;
 * Stream needs only the status. RunTimeout is RunTimeoutTail with a keep of 0 and a fresh context.
 */
#include "system/run/runner.h"

namespace vennic::run {
namespace {

Status Failure(const Args& args, const Outcome& o) {
  if (o.status.ok()) return Ok();
  if (o.status.error().Is(ErrNoCommand)) return o.status;
  return CommandError(args, o.status.error(), o.combined);
}

Output Finish(const Args& args, Outcome o, bool split) {
  Output out;
  // Failure reads o.combined for the error text, so it must run before the move below takes that
  // string away.
  out.status = Failure(args, o);
  out.text = std::move(o.combined);
  if (split) out.out = std::move(o.out);
  return out;
}

}  // namespace

Output RootRunner::Run(const Args& args) { return Finish(args, Execute({.args = args}), false); }

Output Runner::RunTimeoutTail(const Context&, Duration limit, size_t keep, const Args& args) {
  Output out = RunTimeout(limit, args);
  KeepTail(&out.text, keep);
  return out;
}

Output RootRunner::RunTimeout(Duration limit, const Args& args) { return RunTimeoutTail(Context(), limit, 0, args); }

Output RootRunner::RunTimeoutTail(const Context& ctx, Duration limit, size_t keep, const Args& args) {
  // Checked before the limit, so an empty list with a limit of 0 gives ErrNoCommand and not a
  // deadline error.
  if (args.empty()) return {.status = ErrNoCommand};
  if (limit <= Duration::zero()) {
    return {.status = CommandError(args, ErrDeadlineExceeded, "")};
  }
  return Finish(args, Execute({.args = args, .keep_last = keep, .timeout = limit, .context = &ctx}), false);
}

Output RootRunner::RunSplit(Duration limit, const Args& args) {
  Command cmd{.args = args, .capture = Capture::kSeparate};
  // Zero or less leaves cmd.timeout unset and the command still runs, unlike in RunTimeout.
  if (limit > Duration::zero()) cmd.timeout = limit;
  return Finish(args, Execute(cmd), true);
}

Status RootRunner::Stream(const Context& ctx, Reader* in, Writer* out, const Args& args) {
  Outcome o = Execute({.args = args,
                       .input = in,
                       .output = out,
                       .discard_output = out == nullptr,
                       .context = &ctx});
  return Failure(args, o);
}

}  // namespace vennic::run
