// Helpers shared by the convolution, pooling, matrix product and padding ops
// (not part of the op API).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarlix/cmdlink/records.h"
#include "quarlix/ops/core/ops_base.h"

namespace quarlix::convops {

// Whether the op's data is model output data ("out" or "fake_out").
bool is_out_role(const OpsBase& op);

// Input `i` of `op`, or "[ERROR] <type> <name>: input <i> missing".
const OpPtr& input(const OpsBase& op, std::size_t i);
// The shape of `op` (a "[BUG]" naming `user` when it has none).
const Shape& need_shape(const OpsBase& user, const OpsBase& op);

// Node attribute readers; an absent attribute (or no attribute map) fails
// with a KeyError-kind failure naming the key, for the "parse error: " line.
std::string attr_bytes(const AttrMap* attrs, const char* key);
std::vector<int64_t> attr_ints(const AttrMap* attrs, const char* key);
// The attribute's int list / bool, or nothing when absent.
std::optional<std::vector<int64_t>> attr_ints_opt(const AttrMap* attrs, const char* key);
bool attr_bool_or_false(const AttrMap* attrs, const char* key);

// The four-entry NCHW view of an NHWC list: items 0, 3, 1, 2.
std::vector<int64_t> nhwc_to_nchw(const std::vector<int64_t>& v);

// A list of at most four entries as an int32[4] operand array (missing
// entries 0); a longer list or an entry beyond 32 bits fails.
void fill_dims(int32_t (&dims)[4], const std::vector<int64_t>& v, const std::string& what);

// The byte count a command writer returned, checked: no command written is
// a "[BUG]" naming the op and the command.
int64_t written(int32_t bytes, const OpsBase& op, const char* command);

// A 32-bit command field (offset, size) or "[ERROR] ... exceeds ...".
int32_t addr32(int64_t v, const char* what);

// Python's "b'NHWC'" of a byte string, "[1, 2, 2, 1]" of a list.
std::string bytes_text(const std::string& b);
std::string list_text(const std::vector<int64_t>& v);

}  // namespace quarlix::convops
