// Whole-program check of a compiled container: every op record, input slot
// and command operand against where the data it names really lies, and every
// byte read at run time against what was written before it.
//
// What it knows comes from the container alone: the header (model inputs and
// outputs, region lengths), the command stream, the prepared CPU image, the
// op records, and the op listing that travels as debug information (names,
// types, inputs, alias targets, addresses and sizes of every op). Without
// that listing only the record and command checks run.
//
// How: every op's data place (region, offset, length) is checked against
// the op it aliases or views; then the commands are walked in stream order,
// which is program order, with the bytes each one reads and writes (CPU ops:
// what their records name), remembering which op last wrote every byte. A
// read must lie inside its region, hit only bytes written before by the
// reader's inputs (through aliases and views) or by itself, and bytes
// nothing writes only as the zero margins of a plane its producer fills in
// part. At the end every model output must be written whole.
//
// What it does not know: the arithmetic, and the graph's ports (a consumer
// of port 1 of a one-output op that reads port 0 looks sound here). Control
// flow is not followed: the ops of loops and tensor arrays may read what a
// later command writes (the next iteration's value), and data routed
// through them is not traced to its writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode.h"

namespace qcheck {

// One op block of the op listing.
struct ListedOp {
  std::string name, type, device, io_type;
  int64_t index = -1;
  std::optional<std::vector<int64_t>> shape;
  bool content_prepared = false;
  std::string exe_info;
  std::string ref_name;  // alias target, empty for none
  int64_t ref_index = -1;
  std::vector<std::string> input_names;
  std::vector<int64_t> inputs;  // op indexes, in input order
  int64_t tail_cmd = -1, next_cmd = -1, npu_start = -1, npu_addr = -1;
  int64_t cpu_start = -1, cpu_addr = -1, size = 0, addr_type = -1;
};

// The op blocks of a group listing, in listing order. Throws
// std::runtime_error on text it cannot read.
std::vector<ListedOp> parse_listing(const std::string& listing);

struct Program {
  nlohmann::json head;
  std::string program_part;  // the container up to and including its check field
  std::vector<qxfile::Command> npu;
  std::vector<uint8_t> cpu;  // prepared CPU image
  qxfile::OpStream ops;
  std::string listing;  // inflated debug information; empty when absent
  std::vector<ListedOp> listed;
};

// Reads an "NPUB" container. Throws std::runtime_error on a malformed one.
Program read_container(const std::string& file);

// Every violation found, each naming the op (or command) concerned; empty
// for a sound program.
std::vector<std::string> check_program(const Program& program);

}  // namespace qcheck
