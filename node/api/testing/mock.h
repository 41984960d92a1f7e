// Use in tests on either side of node/api/agent.h: the router's, the machine's, the terminal's.
//
// gmock stand-ins for the interfaces of node/api/agent.h, for the tests of
// the router (which calls a NodeAgent) and of the machine (which calls a
// ControlSink). Methods returning a Result have no default answer: give
// each expected call its action.
#pragma once

#include <gmock/gmock.h>

#include "node/api/agent.h"

namespace vennic::api {

// Its methods stand in the groups and order of NodeAgent, to read side by side.
class MockNodeAgent : public NodeAgent {
 public:
  MockNodeAgent();
  ~MockNodeAgent() override;

  // ---- the registry mirror, the heartbeat and reconciles ----
  MOCK_METHOD(vennic::Status, Sync, (const SyncState&), (override));
  // Qualified for the same reason: the method Heartbeat hides the type of that name here.
  MOCK_METHOD(api::Heartbeat, Heartbeat, (), (override));
  // The return type has its own parentheses because the macro would otherwise split it at the
  // comma inside std::map.
  MOCK_METHOD((std::map<std::string, State>), States, (const std::vector<std::string>&, Duration), (override));
  MOCK_METHOD(std::vector<std::string>, Reconcile, (const std::optional<DesiredState>&), (override));

  // ---- provisioning, renames and keys ----
  MOCK_METHOD(vennic::Status, Provision, (const ProvisionSpec&), (override));
  MOCK_METHOD(void, Deprovision, (const DeprovisionSpec&), (override));
  MOCK_METHOD(vennic::Status, Rename, (const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(vennic::Status, SetKeys,
              (const std::string&, const std::vector<std::string>&, const std::vector<std::string>&), (override));

  // ---- limits ----
  MOCK_METHOD(void, SetMemoryLimit, (const std::string&, int64_t), (override));
  MOCK_METHOD(void, SetCPULimit, (const std::string&, int64_t), (override));
  // The machine in node/budget.cc turns a limit of 0 or less into its default of 2048 MB. The mock
  // sees the raw argument, so a call with 0 is matched as 0.
  MOCK_METHOD(void, SetDiskLimit, (const std::string&, int64_t), (override));

  // ---- deploy, power and restart ----
  MOCK_METHOD(Result<std::string>, Up, (const std::string&), (override));
  MOCK_METHOD(Result<std::string>, PowerOn, (const std::string&), (override));
  MOCK_METHOD(Result<std::string>, Ensure, (const std::string&), (override));
  MOCK_METHOD(vennic::Status, Down, (const std::string&), (override));
  MOCK_METHOD(vennic::Status, Restart, (const std::string&), (override));
  MOCK_METHOD(vennic::Status, RestartApp, (const std::string&), (override));
  MOCK_METHOD(vennic::Status, StopApp, (const std::string&), (override));
  MOCK_METHOD(vennic::Status, StartApp, (const std::string&), (override));
  MOCK_METHOD(Result<std::string>, Status, (const std::string&), (override));

  // ---- exec, terminals and logs ----
  MOCK_METHOD(Result<ExecResult>, Exec, (const Context&, const std::string&, const std::string&, Duration),
              (override));
  // The session is held by unique_ptr, so the result can be moved but not copied.
  // Return(ByMove(...)) serves one call; for repeated calls use a lambda that makes a new session
  // each time.
  MOCK_METHOD(Result<std::unique_ptr<TerminalSession>>, Terminal, (const std::string&), (override));
  MOCK_METHOD(Result<std::string>, Logs, (const std::string&, int64_t), (override));

  // ---- files of the app home ----
  MOCK_METHOD(Result<homefs::Listing>, ListFiles, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<homefs::FileInfo>, StatFile, (const std::string&, const std::string&), (override));
  // A plain bool, not a Result, so without an action gmock answers false and the code under test
  // sees a missing file.
  MOCK_METHOD(bool, FileExists, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::string>, ReadFile, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::unique_ptr<ReadCloser>>, OpenFile, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::string>, ReadFileMax, (const std::string&, const std::string&, int64_t), (override));
  // The content arrives as a view of memory the mock does not own. An action that keeps it for
  // later checks must copy it into a std::string.
  MOCK_METHOD(vennic::Status, WriteFile, (const std::string&, const std::string&, std::string_view, uint32_t),
              (override));
  // Nothing reads the stream unless an action does. To check the content, drain the Reader inside
  // the action, as the reference may not outlive the call.
  MOCK_METHOD(vennic::Status, WriteFileFrom, (const std::string&, const std::string&, Reader&, uint32_t),
              (override));
  MOCK_METHOD(vennic::Status, MakeDir, (const std::string&, const std::string&), (override));
  MOCK_METHOD(vennic::Status, MoveFile, (const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(vennic::Status, DeleteFile, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, ExtractTar, (const std::string&, Reader&), (override));
  MOCK_METHOD((Result<std::unique_ptr<ReadCloser>>), ArchiveWorkspace, (const std::string&, const archive::Format&),
              (override));

  // ---- snapshots ----
  MOCK_METHOD(Result<store::Snapshot>, TakeSnapshot, (const std::string&, const std::string&, bool), (override));
  MOCK_METHOD(vennic::Status, DeleteSnapshot, (const std::string&, const std::string&), (override));
  MOCK_METHOD(vennic::Status, Rollback, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::vector<store::Snapshot>>, Snapshots, (), (override));
  MOCK_METHOD((Result<std::unique_ptr<ReadCloser>>), ArchiveSnapshot,
              (const std::string&, const std::string&, const archive::Format&), (override));

  // ---- chat workspaces and the engines ----
  MOCK_METHOD(vennic::Status, PrepareServing, (const std::string&), (override));
  MOCK_METHOD(vennic::Status, ReleaseChatRuntime, (const std::string&), (override));
  MOCK_METHOD(Result<AssistantAnswer>, AnswerAssistant, (const Context&, const AssistantAnswerSpec&), (override));
  // The mock does not call the event function by itself. An action has to invoke the third
  // argument for each event the caller should see, before it returns the status.
  MOCK_METHOD(vennic::Status, RunAssistantTurn, (const Context&, const AssistantTurnSpec&, const AssistantEventFn&),
              (override));
  MOCK_METHOD(Result<std::string>, Screenshot, (const ScreenshotSpec&), (override));

  // ---- moves between nodes ----
  MOCK_METHOD(Result<std::string>, AppBaseUUID, (const std::string&, const std::string&), (override));
  // Result<bool> keeps a failed check apart from a plain no, so false and an error are separate
  // cases to set up.
  MOCK_METHOD(Result<bool>, AppSubvolumeExists, (const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<bool>, BaseExists, (const std::string&), (override));
  // The Writer receives nothing unless an action writes to it; returning a status alone imitates a
  // send of no bytes.
  MOCK_METHOD(vennic::Status, SendAppSubvolume, (const Context&, const std::string&, const std::string&, Writer&),
              (override));
  MOCK_METHOD(vennic::Status, SendBaseSubvolume, (const Context&, const std::string&, Writer&), (override));
  MOCK_METHOD(vennic::Status, ReceiveApp, (const Context&, const ProvisionSpec&, Reader&), (override));
  MOCK_METHOD(vennic::Status, ReceiveBase, (const Context&, const std::string&, Reader&), (override));
};

// These methods all return void, so a call to one without an expectation does nothing and draws
// only a warning from gmock. NiceMock silences the warning; StrictMock makes it a failure.
class MockControlSink : public ControlSink {
 public:
  MockControlSink();
  ~MockControlSink() override;

  MOCK_METHOD(void, PowerChanged, (const std::string&, bool), (override));
  MOCK_METHOD(void, SnapshotsChanged, (const std::string&, const std::vector<store::Snapshot>&), (override));
  MOCK_METHOD(void, UsageChanged, (const std::string&, int64_t), (override));
};

// NodeAgent::Terminal hands its session over by unique_ptr, so the receiver ends up destroying
// this mock. Set the expectations before moving it into the result: gmock verifies them on
// destruction, and a raw pointer kept by the test is dead from then on.
class MockTerminalSession : public TerminalSession {
 public:
  MockTerminalSession();
  ~MockTerminalSession() override;

  MOCK_METHOD(vennic::Status, Close, (), (override));
  // An action has to fill the span as well as return the count, which must not exceed the span's
  // size: for "hi", copy two bytes and return 2.
  MOCK_METHOD(Result<size_t>, Read, (std::span<char>), (override));
  MOCK_METHOD(vennic::Status, Resize, (uint16_t, uint16_t), (override));
  MOCK_METHOD(Result<size_t>, Write, (std::string_view), (override));
};

}  // namespace vennic::api
