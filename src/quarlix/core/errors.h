// The one exception hierarchy of quarlix.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace quarlix {

// Base of every failure raised by quarlix; what() is the exact message.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
};

// A failure inside a compile ("[ERROR] ...", "[BUG] ...", "broadcasting error", ...).
class CompileError : public Error {
 public:
  using Error::Error;
};

// A configuration or model-file failure that ends the process with status 1
// after printing its text on stdout. Thrown inside the library; the public
// entry points turn it into print + exit (see exit_on_error).
class ExitError : public Error {
 public:
  using Error::Error;
};

// A missing mapping entry, as a caller sees it ("VERBOSE" absent from the
// caller's settings, ...). Reaches the caller.
class KeyError : public Error {
 public:
  using Error::Error;
};

// A value of the wrong type where the caller must give a certain type.
class TypeError : public Error {
 public:
  using Error::Error;
};

// The text a failure is reported with: its message, except for a failure to
// get memory, whose library text ("std::bad_alloc") tells a user nothing:
// that one reads "[ERROR] out of memory".
std::string failure_text(const std::exception& e);

// A refusal ("[ERROR] ...") that does not name `node` gets it appended as
// " (node <node>)", so that the one line a user sees says which node of the
// model it concerns. Other texts, and texts that already name the node (as a
// whole word), come back unchanged.
std::string name_the_node(const std::string& text, const std::string& node);

// Runs `step`, a stage of the compile working on the op of node `node`; a
// refusal it raises leaves with the node named (see name_the_node).
template <class Step>
decltype(auto) on_node(const std::string& node, Step&& step) {
  try {
    return step();
  } catch (const CompileError& e) {
    if (typeid(e) != typeid(CompileError)) throw;
    const std::string named = name_the_node(e.what(), node);
    if (named.size() == std::string(e.what()).size()) throw;
    throw CompileError(named);
  }
}

// Prints `text` and a newline on stdout, flushes and ends the process with
// status 1. Used only by public entry points.
[[noreturn]] void exit_with_message(const std::string& text);

}  // namespace quarlix
