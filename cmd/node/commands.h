// The command line of vennic-node: "serve" runs the daemon, "status" asks
// the running daemon about this node over its status socket.
#pragma once

#include <string>

#include "base/error.h"
#include "node/daemon/statussocket.h"

namespace vennic::cmdnode {

// Runs the program; the exit status. An error is printed on standard error
// as "error: " and its text, with status 1.
int Main(int argc, char** argv);

// The daemon's answer to GET "/v1/status" on the socket at path, as received.
Result<std::string> FetchStatus(const std::string& path);

// The status report: the node, its link to control and a table of the apps
// to show (soft-deleted ones only with deleted), ordered by sort_key.
std::string Report(const node::status::Status& status, const std::string& sort_key, bool deleted,
                   bool styled);

// The status command: fetches from the socket at path and prints the JSON
// or the report on standard output.
Status RunStatus(const std::string& path, bool json, const std::string& sort_key, bool deleted);

}  // namespace vennic::cmdnode
