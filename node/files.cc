// Files, archives and snapshots of an app, renames and the engines' glue.
#include "base/log.h"
#include "node/machine.h"

namespace vennic::node {

namespace {
const Error ErrNotBuilt = Error::Shared("not available yet");
}  // namespace

Result<homefs::Listing> Machine::ListFiles(const std::string& name, const std::string& path) {
  (void)name;
  (void)path;
  return ErrNotBuilt;
}

Result<homefs::FileInfo> Machine::StatFile(const std::string& name, const std::string& path) {
  (void)name;
  (void)path;
  return ErrNotBuilt;
}

bool Machine::FileExists(const std::string& name, const std::string& path) {
  (void)name;
  (void)path;
  return false;
}

Result<std::string> Machine::ReadFile(const std::string& name, const std::string& path) {
  (void)name;
  (void)path;
  return ErrNotBuilt;
}

Result<std::string> Machine::ReadFileMax(const std::string& name, const std::string& path, int64_t max_bytes) {
  (void)name;
  (void)path;
  (void)max_bytes;
  return ErrNotBuilt;
}

vennic::Status Machine::WriteFile(const std::string& name, const std::string& path, std::string_view data, uint32_t mode) {
  (void)name;
  (void)path;
  (void)data;
  (void)mode;
  return ErrNotBuilt;
}

vennic::Status Machine::WriteFileFrom(const std::string& name, const std::string& path, Reader& in, uint32_t mode) {
  (void)name;
  (void)path;
  (void)in;
  (void)mode;
  return ErrNotBuilt;
}

vennic::Status Machine::MakeDir(const std::string& name, const std::string& path) {
  (void)name;
  (void)path;
  return ErrNotBuilt;
}

vennic::Status Machine::MoveFile(const std::string& name, const std::string& path, const std::string& new_path) {
  (void)name;
  (void)path;
  (void)new_path;
  return ErrNotBuilt;
}

vennic::Status Machine::DeleteFile(const std::string& name, const std::string& path) {
  (void)name;
  (void)path;
  return ErrNotBuilt;
}

Result<std::vector<std::string>> Machine::ExtractTar(const std::string& name, Reader& tar) {
  (void)name;
  (void)tar;
  return ErrNotBuilt;
}

Result<std::unique_ptr<api::ReadCloser>> Machine::ArchiveWorkspace(const std::string& name, const archive::Format& format) {
  (void)name;
  (void)format;
  return ErrNotBuilt;
}

Result<std::unique_ptr<api::ReadCloser>> Machine::ArchiveSnapshot(const std::string& name, const std::string& snapshot_id, const archive::Format& format) {
  (void)name;
  (void)snapshot_id;
  (void)format;
  return ErrNotBuilt;
}

Result<store::Snapshot> Machine::TakeSnapshot(const std::string& name, const std::string& label, bool automatic) {
  (void)name;
  (void)label;
  (void)automatic;
  return ErrNotBuilt;
}

vennic::Status Machine::DeleteSnapshot(const std::string& name, const std::string& snapshot_id) {
  (void)name;
  (void)snapshot_id;
  return ErrNotBuilt;
}

vennic::Status Machine::Rollback(const std::string& name, const std::string& snapshot_id) {
  (void)name;
  (void)snapshot_id;
  return ErrNotBuilt;
}

Result<std::vector<store::Snapshot>> Machine::Snapshots() {
  return ErrNotBuilt;
}

vennic::Status Machine::Rename(const std::string& name, const std::string& new_name, const std::string& id) {
  (void)name;
  (void)new_name;
  (void)id;
  return ErrNotBuilt;
}

Result<api::AssistantAnswer> Machine::AnswerAssistant(const Context& ctx, const api::AssistantAnswerSpec& spec) {
  (void)ctx;
  (void)spec;
  return ErrNotBuilt;
}

vennic::Status Machine::RunAssistantTurn(const Context& ctx, const api::AssistantTurnSpec& spec, const api::AssistantEventFn& emit) {
  (void)ctx;
  (void)spec;
  (void)emit;
  return ErrNotBuilt;
}

Result<std::string> Machine::Screenshot(const api::ScreenshotSpec& spec) {
  (void)spec;
  return ErrNotBuilt;
}

}  // namespace vennic::node
