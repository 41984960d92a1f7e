// Use in tests on either side of node/api/agent.h: the router's, the machine's, the terminal's.

#include "node/api/testing/mock.h"

namespace vennic::api {

// Out of line, so that the large generated bodies are compiled once.
MockNodeAgent::MockNodeAgent() = default;
MockNodeAgent::~MockNodeAgent() = default;
MockControlSink::MockControlSink() = default;
MockControlSink::~MockControlSink() = default;
MockTerminalSession::MockTerminalSession() = default;
MockTerminalSession::~MockTerminalSession() = default;

}  // namespace vennic::api
