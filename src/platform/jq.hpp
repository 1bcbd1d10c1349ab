#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

struct jq_state;

// JSON expressions run by libjq, which is loaded on the first compilation:
// only the commands given an expression pay for it.
namespace lumora::jq {

// One result of an expression, as a command prints it: a string's text as
// it is, anything else as compact JSON (written by the program's own writer),
// and null as the empty text.
struct Output {
  bool is_string = false;
  std::string text;
};

// Loads the library; fails with a text naming it and its package when it
// cannot be loaded.
Status Load();

class Program {
 public:
  // Compiles `expression`. Fails with the library's own message (its first
  // line, without the "jq: error: " lead), or as Load does.
  static Result<Program> Compile(std::string_view expression);

  // Runs the expression over the JSON text `json`, handing each result to
  // `emit` as it is produced. Fails when `json` is not JSON the library reads
  // or when the expression fails; the results before the failure have been
  // handed over.
  Status Run(std::string_view json, const std::function<void(const Output&)>& emit) const;

  Program(Program&&) noexcept = default;
  Program& operator=(Program&&) noexcept = default;
  ~Program();

 private:
  struct Teardown {
    void operator()(jq_state* state) const;
  };
  explicit Program(jq_state* state) : state_(state) {}

  std::unique_ptr<jq_state, Teardown> state_;
};

}  // namespace lumora::jq
