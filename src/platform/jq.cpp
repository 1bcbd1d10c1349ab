/*
 * Runs jq expressions through libjq, which is opened at run time and whose functions are looked up
 * into one table on first use. Compile creates a jq state, collects the library's compile messages
 * into error text through a callback, then swaps in a callback that only frees messages. Run
 * parses the input, pulls results one at a time and hands each to the caller: strings as plain
 * text, other values as compact JSON written without recursion. Values follow the library's
 * reference counting, so a value still needed after a call that consumes its argument is passed as
 * a copy. Program owns its state and tears it down through the loaded table.
 */
#include "platform/jq.hpp"

#include <jq.h>
#include <cfloat>
#include <climits>
#include <cmath>
#include <vector>

#include "platform/dynlib.hpp"
#include "platform/json.hpp"

namespace lumora::jq {
namespace {

// libjq and its regular-expression library are loaded only when a command is
// given an expression.
struct Libjq {
  // Each pointer takes its type from the library's own declaration in jq.h, so a signature
  // mismatch fails to compile; all stay null when the library cannot be opened.
  decltype(&jq_init) init = nullptr;
  decltype(&jq_set_error_cb) set_error_cb = nullptr;
  decltype(&jq_set_attr) set_attr = nullptr;
  decltype(&jq_compile) compile = nullptr;
  decltype(&jq_start) start = nullptr;
  decltype(&jq_next) next = nullptr;
  decltype(&jq_halted) halted = nullptr;
  decltype(&jq_get_exit_code) get_exit_code = nullptr;
  decltype(&jq_get_error_message) get_error_message = nullptr;
  decltype(&jq_teardown) teardown = nullptr;
  decltype(&jv_get_kind) get_kind = nullptr;
  decltype(&jv_copy) copy = nullptr;
  decltype(&jv_free) free = nullptr;
  decltype(&jv_string) string = nullptr;
  decltype(&jv_array) array = nullptr;
  decltype(&jv_array_append) array_append = nullptr;
  decltype(&jv_array_length) array_length = nullptr;
  decltype(&jv_array_get) array_get = nullptr;
  decltype(&jv_object_iter) object_iter = nullptr;
  decltype(&jv_object_iter_next) object_iter_next = nullptr;
  decltype(&jv_object_iter_valid) object_iter_valid = nullptr;
  decltype(&jv_object_iter_key) object_iter_key = nullptr;
  decltype(&jv_object_iter_value) object_iter_value = nullptr;
  decltype(&jv_string_value) string_value = nullptr;
  decltype(&jv_string_length_bytes) string_length_bytes = nullptr;
  decltype(&jv_number_value) number_value = nullptr;
  decltype(&jv_invalid_get_msg) invalid_get_msg = nullptr;
  decltype(&jv_parse_sized) parse_sized = nullptr;
  decltype(&jv_dump_string) dump_string = nullptr;
  // Empty when every function was found; Load and Compile check it before any pointer is used.
  std::string load_error;
};

const Libjq& libjq() {
  // A function-local static, so the library is opened and resolved once, on the first call, and
  // the outcome, failure included, is kept for every later call.
  static const Libjq loaded = [] {
    Libjq q;
    const Result<void*> opened = dynlib::Open(dynlib::kJq);
    if (!opened) {
      q.load_error = opened.error().text();
      return q;
    }
    void* lib = *opened;
    // The && chain stops at the first missing symbol and leaves the rest null; the error text then
    // names the library, not the symbol.
    const bool ok = dynlib::LoadSymbol(lib, "jq_init", q.init) &&
                    dynlib::LoadSymbol(lib, "jq_set_error_cb", q.set_error_cb) &&
                    dynlib::LoadSymbol(lib, "jq_set_attr", q.set_attr) &&
                    dynlib::LoadSymbol(lib, "jq_compile", q.compile) &&
                    dynlib::LoadSymbol(lib, "jq_start", q.start) &&
                    dynlib::LoadSymbol(lib, "jq_next", q.next) &&
                    dynlib::LoadSymbol(lib, "jq_halted", q.halted) &&
                    dynlib::LoadSymbol(lib, "jq_get_exit_code", q.get_exit_code) &&
                    dynlib::LoadSymbol(lib, "jq_get_error_message", q.get_error_message) &&
                    dynlib::LoadSymbol(lib, "jq_teardown", q.teardown) &&
                    dynlib::LoadSymbol(lib, "jv_get_kind", q.get_kind) &&
                    dynlib::LoadSymbol(lib, "jv_copy", q.copy) &&
                    dynlib::LoadSymbol(lib, "jv_free", q.free) &&
                    dynlib::LoadSymbol(lib, "jv_string", q.string) &&
                    dynlib::LoadSymbol(lib, "jv_array", q.array) &&
                    dynlib::LoadSymbol(lib, "jv_array_append", q.array_append) &&
                    dynlib::LoadSymbol(lib, "jv_array_length", q.array_length) &&
                    dynlib::LoadSymbol(lib, "jv_array_get", q.array_get) &&
                    dynlib::LoadSymbol(lib, "jv_object_iter", q.object_iter) &&
                    dynlib::LoadSymbol(lib, "jv_object_iter_next", q.object_iter_next) &&
                    dynlib::LoadSymbol(lib, "jv_object_iter_valid", q.object_iter_valid) &&
                    dynlib::LoadSymbol(lib, "jv_object_iter_key", q.object_iter_key) &&
                    dynlib::LoadSymbol(lib, "jv_object_iter_value", q.object_iter_value) &&
                    dynlib::LoadSymbol(lib, "jv_string_value", q.string_value) &&
                    dynlib::LoadSymbol(lib, "jv_string_length_bytes", q.string_length_bytes) &&
                    dynlib::LoadSymbol(lib, "jv_number_value", q.number_value) &&
                    dynlib::LoadSymbol(lib, "jv_invalid_get_msg", q.invalid_get_msg) &&
                    dynlib::LoadSymbol(lib, "jv_parse_sized", q.parse_sized) &&
                    dynlib::LoadSymbol(lib, "jv_dump_string", q.dump_string);
    if (!ok) q.load_error = dynlib::MissingSymbolText(dynlib::kJq);
    return q;
  }();
  return loaded;
}

// The text of a string value (taken, not freed).
std::string textOf(const Libjq& q, jv value) {
  const char* text = q.string_value(value);
  // The length call consumes its argument while the value call does not, so the length gets a copy
  // and `value` stays with the caller; a negative length gives the empty text.
  const int length = q.string_length_bytes(q.copy(value));
  return std::string(text, static_cast<std::size_t>(length < 0 ? 0 : length));
}

// A message value as text: a string as it is, anything else as JSON. Frees it.
std::string messageText(const Libjq& q, jv message) {
  if (q.get_kind(message) == JV_KIND_STRING) {
    std::string text = textOf(q, message);
    q.free(message);
    return text;
  }
  // Dumping with no flags gives compact JSON and consumes the message, so only the dumped string
  // is freed here.
  jv dumped = q.dump_string(message, 0);
  std::string text = textOf(q, dumped);
  q.free(dumped);
  return text;
}

// What the library reports while compiling: "jq: error: <what> at
// <top-level>, line 1:\n<the expression>" for each error, then a count.
struct CompileMessages {
  const Libjq* q = nullptr;
  std::vector<std::string> errors;
};

void collectMessage(void* data, jv message) {
  auto* messages = static_cast<CompileMessages*>(data);
  std::string text = messageText(*messages->q, message);
  constexpr std::string_view kLead = "jq: error: ";
  if (!text.starts_with(kLead)) return;  // the count, "jq: N compile error(s)"
  text.erase(0, kLead.size());
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
  messages->errors.push_back(std::move(text));
}

// Once compiled, nothing is reported through the callback that the results
// do not carry.
void dropMessage(void* data, jv message) { static_cast<const Libjq*>(data)->free(message); }

void writeNumber(json::Writer& writer, double number) {
  // The library's own forms for what JSON cannot hold.
  if (std::isnan(number)) {
    writer.Null();
  } else if (std::isinf(number)) {
    // Infinities become the largest finite double with their sign, so +inf writes DBL_MAX and -inf
    // writes -DBL_MAX.
    writer.Double(number > 0 ? DBL_MAX : -DBL_MAX);
  } else {
    writer.Double(number);
  }
}

// Writes `root` as compact JSON, without recursion: a result can nest as deep
// as the expression builds it. Frees `root`.
std::string compactJSON(const Libjq& q, jv root) {
  // The frames are the containers still open, innermost last; each frame owns its container until
  // its end is written, and it is freed then.
  struct Frame {
    jv container;
    bool object;
    int next;  // the array index, or the object iterator
  };
  json::Writer writer(/*indent=*/false);
  std::vector<Frame> open;
  // Writes a scalar, or opens a container; takes `value`.
  auto begin = [&](jv value) {
    switch (q.get_kind(value)) {
      case JV_KIND_NULL:
        writer.Null();
        break;
      case JV_KIND_FALSE:
        writer.Bool(false);
        break;
      case JV_KIND_TRUE:
        writer.Bool(true);
        break;
      case JV_KIND_NUMBER:
        writeNumber(writer, q.number_value(value));
        break;
      case JV_KIND_STRING:
        writer.String(textOf(q, value));
        break;
      case JV_KIND_ARRAY:
        writer.BeginArray();
        // The array is not freed here: the frame keeps it until its last item is written.
        open.push_back({value, false, 0});
        return;
      case JV_KIND_OBJECT:
        writer.BeginObject();
        open.push_back({value, true, q.object_iter(value)});
        return;
      default:
        writer.Null();
        break;
    }
    q.free(value);
  };
  begin(root);
  while (!open.empty()) {
    // `top` refers into `open`, which begin may grow; so the index or iterator is advanced before
    // begin runs, and the loop takes the back frame afresh after each continue.
    Frame& top = open.back();
    if (!top.object) {
      // Both the length and the item calls consume the array, so each gets a copy and the frame
      // keeps its own reference.
      if (top.next < q.array_length(q.copy(top.container))) {
        jv item = q.array_get(q.copy(top.container), top.next++);
        begin(item);
        continue;
      }
      writer.EndArray();
    } else {
      if (q.object_iter_valid(top.container, top.next)) {
        const int at = top.next;
        top.next = q.object_iter_next(top.container, at);
        jv key = q.object_iter_key(top.container, at);
        writer.Key(textOf(q, key));
        q.free(key);
        begin(q.object_iter_value(top.container, at));
        continue;
      }
      writer.EndObject();
    }
    q.free(top.container);
    open.pop_back();
  }
  // When the writer yields no text, the result reads "null".
  auto text = std::move(writer).Finish();
  return text ? std::move(*text) : std::string("null");
}

}  // namespace

Status Load() {
  if (const std::string& error = libjq().load_error; !error.empty()) return Fail(error);
  return {};
}

// The library's teardown takes the address of a pointer, so a local copy is handed over instead of
// the deleter's argument.
void Program::Teardown::operator()(jq_state* state) const {
  jq_state* doomed = state;
  libjq().teardown(&doomed);
}

Program::~Program() = default;

Result<Program> Program::Compile(std::string_view expression) {
  const Libjq& q = libjq();
  if (!q.load_error.empty()) return Fail(q.load_error);
  jq_state* state = q.init();
  if (state == nullptr) return Fail("cannot start libjq");
  // Wrapped at once, so that every failing return below tears the state down.
  Program program(state);
  CompileMessages messages{&q, {}};
  q.set_error_cb(state, collectMessage, &messages);
  // Modules are looked for in ~/.jq, as the library's own program does; without
  // a search path an import makes the library abort.
  q.set_attr(state, q.string("JQ_LIBRARY_PATH"),
             q.array_append(q.array(), q.string("~/.jq")));
  q.set_attr(state, q.string("JQ_ORIGIN"), q.string(""));
  const std::string text(expression);
  const int compiled = q.compile(state, text.c_str());
  // `messages` lives on this stack frame, so the collecting callback is replaced before returning;
  // whatever the library reports later is only freed.
  q.set_error_cb(state, dropMessage, const_cast<Libjq*>(&q));
  if (!compiled) {
    std::string joined;
    // Messages are joined with "; ", so errors A and B read "A; B".
    for (const auto& error : messages.errors) joined += (joined.empty() ? "" : "; ") + error;
    return Fail(joined.empty() ? std::string("the expression does not compile") : joined);
  }
  return program;
}

Status Program::Run(std::string_view json, const std::function<void(const Output&)>& emit) const {
  const Libjq& q = libjq();
  // The parser takes an int length, so larger texts are refused before the cast.
  if (json.size() > static_cast<std::size_t>(INT_MAX)) return Fail("the JSON is too large");
  jv input = q.parse_sized(json.data(), static_cast<int>(json.size()));
  if (q.get_kind(input) == JV_KIND_INVALID) {
    return Fail("cannot read the JSON: " + messageText(q, q.invalid_get_msg(input)));
  }
  jq_state* state = state_.get();
  // The parsed input is handed to the state, which then owns it.
  q.start(state, input, 0);
  for (;;) {
    jv result = q.next(state);
    const jv_kind kind = q.get_kind(result);
    // An invalid result ends the stream: with a message it is a raised error, returned at once
    // after the results already emitted; with a null message it is the normal end.
    if (kind == JV_KIND_INVALID) {
      jv message = q.invalid_get_msg(result);
      if (q.get_kind(message) != JV_KIND_NULL) return Fail(messageText(q, message));
      q.free(message);
      break;
    }
    Output output;
    if (kind == JV_KIND_STRING) {
      output.is_string = true;
      output.text = textOf(q, result);
      q.free(result);
    } else if (kind == JV_KIND_NULL) {
      q.free(result);
    } else {
      output.text = compactJSON(q, result);
    }
    emit(output);
  }
  // After a halt, the exit code decides: zero or a non-number is success even with a message; a
  // nonzero number fails, naming the message when it is neither invalid nor null.
  if (q.halted(state)) {
    jv code = q.get_exit_code(state);
    const bool failed = q.get_kind(code) == JV_KIND_NUMBER && q.number_value(code) != 0;
    q.free(code);
    jv message = q.get_error_message(state);
    const jv_kind message_kind = q.get_kind(message);
    if (!failed || message_kind == JV_KIND_INVALID || message_kind == JV_KIND_NULL) {
      q.free(message);
      if (failed) return Fail("stopped by halt_error");
    } else {
      return Fail("stopped by halt_error: " + messageText(q, message));
    }
  }
  return {};
}

}  // namespace lumora::jq
