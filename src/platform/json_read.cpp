/*
 * Builds the error texts that Reader reports, with one phrasing per Wording, so that all failures
 * of a record share the same form.
 */
#include "platform/json_read.hpp"

namespace lumora::json {

Error WrongType(const Record& record, std::string_view key, std::string_view found,
                std::string_view want) {
  const std::string k(key);
  const std::string f(found);
  const std::string w(want);
  switch (record.wording) {
    case Wording::kMember:
      return Error(std::string("cannot read ") + record.name + ": member \"" + k + "\" is " + f +
                   ", expected " + w);
    case Wording::kInto:
      return Error("json: cannot read " + f + " into \"" + k + "\" (want " + w + ")");
    case Wording::kIntoRecord:
      return Error("json: cannot read " + f + " into member \"" + k + "\" of " + record.name +
                   " (want " + w + ")");
    case Wording::kAsThe:
      // In kAsThe wording a wanted "string" is called a "text".
      return Error("cannot read a JSON " + f + " as the " + (w == "string" ? "text" : w) + " \"" +
                   k + "\"");
  }
  // Reached only when wording holds a value outside the four enumerators.
  return Error("cannot read " + k);
}

Error NotAnObject(const Record& record, std::string_view found) {
  const std::string f(found);
  switch (record.wording) {
    case Wording::kMember:
      return Error(std::string("cannot read ") + record.name + ": the answer is " + f +
                   ", expected object");
    case Wording::kInto:
      // kInto has no member key here, so the record's name is passed where WrongType puts the key,
      // for example: json: cannot read array into "<name>" (want object).
      return WrongType(record, record.name, found, "object");
    case Wording::kIntoRecord:
      return Error("json: cannot read " + f + " into " + record.name);
    case Wording::kAsThe:
      return Error("cannot read a JSON " + f + " as an object");
  }
  return Error(std::string("cannot read ") + record.name);
}

Error TooDeep(const Record& record, std::string_view key) {
  const std::string depth = std::to_string(kMaxKeptDepth);
  // kIntoRecord has its own phrasing; every other wording uses the "cannot read <record>" form
  // below.
  if (record.wording == Wording::kIntoRecord) {
    return Error("json: member \"" + std::string(key) + "\" of " + record.name +
                 " nests deeper than " + depth + " levels");
  }
  return Error(std::string("cannot read ") + record.name + ": member \"" + std::string(key) +
               "\" nests deeper than " + depth + " levels");
}

}  // namespace lumora::json
