#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "images/client.hpp"
#include "platform/result.hpp"

namespace lumora::images {

// Reads the proxy's answer strictly (unknown members ignored, a member of
// another JSON type fails the read) as it arrives in pieces. The pictures
// (the b64_json texts of `data`) are set aside as they stream in, decoded in
// place, and either kept or, for a reader that does not keep them, only
// measured (ImageData::b64_json_size); the rest of the answer is small and is
// read once it is complete.
class GenerateResponseReader {
 public:
  explicit GenerateResponseReader(bool keep_pictures = true);
  ~GenerateResponseReader();
  GenerateResponseReader(const GenerateResponseReader&) = delete;
  GenerateResponseReader& operator=(const GenerateResponseReader&) = delete;

  // The size of the whole answer when known, so that a picture is stored in
  // one allocation.
  void ExpectSize(std::int64_t bytes);
  void Feed(std::string_view piece);
  // The record; or the first syntax error in the answer's order, else the
  // first member of the wrong type.
  Result<GenerateResponse> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads a whole answer at once.
Result<GenerateResponse> ReadGenerateResponse(std::string_view body);

}  // namespace lumora::images
