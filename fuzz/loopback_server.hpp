#pragma once

#include <string>

// A server on 127.0.0.1 that answers every request with the body set last,
// so that a fuzz target can feed an input through a real client.
namespace lumora::fuzz {

// Starts the server once; returns its "http://127.0.0.1:PORT".
std::string StartLoopbackServer();

// The body (status 200, application/json) of every following answer.
void SetAnswer(std::string body);

}  // namespace lumora::fuzz
