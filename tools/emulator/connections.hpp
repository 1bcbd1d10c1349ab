#pragma once

#include <string>

namespace lumora::emulator {

// Ends the server's connection to the client at `remote_addr`:`remote_port`
// on the server's `port` without an answer: both directions are shut down, so
// the client reads the end of the stream where it waits for an answer. The
// server goes on to close the socket as usual. Returns false when no such
// connection was found.
bool DropConnection(int port, const std::string& remote_addr, int remote_port);

// Shuts down every accepted connection on the server's `port`, so that
// workers waiting on idle kept-alive connections end at once.
void ShutDownConnections(int port);

}  // namespace lumora::emulator
