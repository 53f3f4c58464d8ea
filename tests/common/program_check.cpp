#include "program_check.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace qcheck {

namespace {

// ------------------------------------------------------------------ reading

[[noreturn]] void bad(const std::string& what) { throw std::runtime_error("program check: " + what); }

std::string inflate(const std::string& z) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) bad("zlib cannot start");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = ::inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  inflateEnd(&s);
  if (rc != Z_STREAM_END) bad("the debug information is no complete zlib stream");
  return out;
}

uint32_t be32(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) bad("container shorter than its header");
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

std::vector<uint8_t> slice(const std::string& s, std::size_t at, std::size_t n) {
  if (at > s.size() || n > s.size() - at) bad("a content runs past the end of the container");
  return std::vector<uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(at),
                              s.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// "0x1f" / "0x-1" as the listing prints addresses.
int64_t hex_number(const std::string& t) {
  if (t.rfind("0x", 0) != 0) bad("no hex number: " + t);
  std::size_t used = 0;
  const int64_t v = std::stoll(t.substr(2), &used, 16);
  if (used != t.size() - 2) bad("no hex number: " + t);
  return v;
}

int64_t dec_number(const std::string& t) {
  std::size_t used = 0;
  const int64_t v = std::stoll(t, &used, 10);
  if (used != t.size()) bad("no number: " + t);
  return v;
}

// The text after `key` up to `stop` (or the line end) in `line`.
std::string field(const std::string& line, const std::string& key, const std::string& stop = "") {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) bad("no \"" + key + "\" in: " + line);
  const std::size_t from = at + key.size();
  const std::size_t to = stop.empty() ? line.size() : line.find(stop, from);
  if (to == std::string::npos) bad("no \"" + stop + "\" in: " + line);
  return line.substr(from, to - from);
}

std::vector<std::string> split_on(const std::string& s, const std::string& sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, start)) {
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(s.substr(start));
  return parts;
}

// "name 12" -> (name, 12)
std::pair<std::string, int64_t> name_and_index(const std::string& t) {
  const std::size_t sp = t.rfind(' ');
  if (sp == std::string::npos) bad("no \"name index\": " + t);
  return {t.substr(0, sp), dec_number(t.substr(sp + 1))};
}

ListedOp parse_block(const std::vector<std::string>& lines) {
  ListedOp op;
  std::size_t i = 0;
  auto next = [&]() -> const std::string& {
    if (i >= lines.size()) bad("op block ends early");
    return lines[i++];
  };
  {
    const std::string& l = next();
    const std::size_t idx = l.rfind(", index: ");
    if (l.rfind("op_name: ", 0) != 0 || idx == std::string::npos) bad("no op head: " + l);
    op.name = l.substr(9, idx - 9);
    op.index = dec_number(field(l.substr(idx), ", index: ", ", type: "));
    op.type = field(l.substr(idx), ", type: ");
  }
  {
    const std::string& l = next();
    const std::string shape = field(l, "shape: ", ", device: ");
    if (shape != "None") {
      std::vector<int64_t> dims;
      const std::string inner = shape.substr(1, shape.size() - 2);
      if (!inner.empty())
        for (const std::string& d : split_on(inner, ", ")) dims.push_back(dec_number(d));
      op.shape = dims;
    }
    op.device = field(l, ", device: ", ", io_type: ");
    op.io_type = field(l, ", io_type: ");
  }
  {
    const std::string& l = next();
    op.content_prepared = field(l, "content_prepared: ", ", exe_info: ") == "True";
    op.exe_info = field(l, ", exe_info: ");
  }
  while (i < lines.size() && lines[i] != "input:") {
    const std::string& l = next();
    if (l.rfind("ref_op: ", 0) == 0) std::tie(op.ref_name, op.ref_index) = name_and_index(l.substr(8));
  }
  next();  // "input:"
  {
    const std::string& l = next();
    if (l.empty() || l[0] != '\t') bad("no input line in the block of " + op.name);
    for (const std::string& t : split_on(l.substr(1), ", ")) {
      if (t.empty()) continue;
      auto [name, index] = name_and_index(t);
      op.input_names.push_back(name);
      op.inputs.push_back(index);
    }
  }
  for (; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("self_last_npu_addr: ", 0) == 0) {
      op.tail_cmd = hex_number(field(l, "self_last_npu_addr: ", ", next_npu_addr: "));
      op.next_cmd = hex_number(field(l, ", next_npu_addr: "));
    } else if (l.rfind("npu_start_addr: ", 0) == 0) {
      op.npu_start = hex_number(field(l, "npu_start_addr: ", ", npu_addr: "));
      op.npu_addr = hex_number(field(l, ", npu_addr: ", ", "));
    } else if (l.rfind("cpu_start_addr: ", 0) == 0) {
      op.cpu_start = hex_number(field(l, "cpu_start_addr: ", ", cpu_addr: "));
      op.cpu_addr = hex_number(field(l, ", cpu_addr: ", ", size: "));
      op.size = hex_number(field(l, ", size: ", ", cpu_addr_type: "));
      op.addr_type = dec_number(field(l, ", cpu_addr_type: "));
    }
  }
  return op;
}

}  // namespace

std::vector<ListedOp> parse_listing(const std::string& listing) {
  const std::string rule(72, '=');
  std::vector<ListedOp> ops;
  std::vector<std::string> block;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (block.empty() && line.rfind("op_name: ", 0) != 0) continue;  // group heads, blank lines
    if (line == rule) {
      ops.push_back(parse_block(block));
      block.clear();
    } else {
      block.push_back(line);
    }
  }
  if (!block.empty()) bad("the listing ends inside the block of an op");
  return ops;
}

Program read_container(const std::string& file) {
  Program p;
  if (file.size() < 8 || file.compare(0, 4, "NPUB") != 0) bad("no NPUB container");
  const uint32_t json_len = be32(file, 4);
  if (8 + std::size_t(json_len) + 1 > file.size()) bad("header runs past the container");
  p.head = nlohmann::json::parse(file.substr(8, json_len));
  const std::size_t npu_len = p.head.at("npu_content_len"), cpu_len = p.head.at("cpu_prepared_len"),
                    ops_len = p.head.at("ops_content_len");
  const std::size_t at = 8 + json_len + 1;
  p.npu = qxfile::decode_npu(slice(file, at, npu_len));
  p.cpu = slice(file, at + npu_len, cpu_len);
  p.ops = qxfile::decode_ops(slice(file, at + npu_len + cpu_len, ops_len));
  const std::size_t end = at + npu_len + cpu_len + ops_len + 4;
  if (end > file.size()) bad("no check field");
  p.program_part = file.substr(0, end);
  if (end < file.size()) {
    p.listing = inflate(file.substr(end));
    p.listed = parse_listing(p.listing);
  }
  return p;
}

}  // namespace qcheck

namespace qcheck {

namespace {

constexpr int64_t kCommon = 1, kNpu = 2, kIn = 3, kOut = 4;
constexpr uint32_t kFirmwareKind = 18;  // the command kind
// Op type ids of the records: the loop wait, and the ops with a pre-pass
// (Conv2D, MaxPool, the convolution merged with its addition).
constexpr int32_t kLoopWaitType = 5011;
// A tensor-array read: the device picks the element at run time; its record
// names no memory of its own (address -1), and whoever reads it gets the
// element. The check does not follow tensor-array data.
constexpr int32_t kArrayReadType = 56;
// A tensor-array scatter: its value is the array's flow, and its record
// names no memory either (address -1); a Switch that takes the flow into a
// conditional's branch lists it as its input.
constexpr int32_t kArrayScatterType = 57;
// One row of a scatter: it writes the row into the array's element, and its
// record's place (where its size of nothing was booked, maybe the end of the
// region) is no data of its own; the next row lists it as its flow input.
constexpr int32_t kScatterRowType = 5009;
const std::set<int32_t> kPrepassTypes = {35, 36, 8001};

std::string region_name(int64_t t) {
  switch (t) {
    case kCommon: return "common";
    case kIn: return "input";
    case kOut: return "output";
    case kNpu: return "inline";
    default: return "type " + std::to_string(t);
  }
}

// A run of bytes in one region.
struct Extent {
  int64_t type = 0, offset = 0, bytes = 0;
};

std::string extent_text(const Extent& e) {
  return region_name(e.type) + " [" + std::to_string(e.offset) + ", " + std::to_string(e.offset + e.bytes) + ")";
}

int64_t count_of(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

class Checker {
 public:
  explicit Checker(const Program& p) : p_(p) {
    elem_ = p.ops.elem_bytes ? p.ops.elem_bytes : 4;
    region_len_[kCommon] = p.head.value("cpu_content_len", int64_t{0});
    region_len_[kIn] = p.head.value("cpu_in_len", int64_t{0});
    region_len_[kOut] = p.head.value("cpu_out_len", int64_t{0});
    for (const ListedOp& op : p.listed) by_index_[op.index] = &op;
    std::map<int64_t, const qxfile::Command*> command_at;
    for (const auto& c : p.npu) command_at[c.offset] = &c;
    for (const auto& rec : p.ops.records) {
      record_by_cmd_[rec.cmd_addr].push_back(&rec);
      // An op whose first command is its firmware command: its own commands
      // start where that one leads.
      auto it = command_at.find(int64_t(int32_t(rec.cmd_addr)));
      if (it != command_at.end() && it->second->kind == kFirmwareKind && it->second->next >= 0)
        record_by_cmd_[uint32_t(it->second->next)].push_back(&rec);
    }
  }

  std::vector<std::string> run() {
    check_records();
    if (!p_.listed.empty()) check_places();
    walk_commands();
    check_outputs();
    return std::move(faults_);
  }

 private:
  void fault(const std::string& s) {
    if (std::find(faults_.begin(), faults_.end(), s) == faults_.end()) faults_.push_back(s);
  }

  const ListedOp* listed(int64_t index) const {
    auto it = by_index_.find(index);
    return it == by_index_.end() ? nullptr : it->second;
  }

  static std::string who(const ListedOp& op) { return "op " + op.name + " (" + op.type + ")"; }

  int64_t data_bytes(const ListedOp& op) const { return op.shape ? count_of(*op.shape) * elem_ : 0; }

  Extent place(const ListedOp& op) const { return Extent{op.addr_type, op.cpu_addr, data_bytes(op)}; }

  static bool inside(const Extent& e, const Extent& outer) {
    return e.type == outer.type && e.offset >= outer.offset && e.offset + e.bytes <= outer.offset + outer.bytes;
  }

  bool has_commands(const ListedOp& op) const { return op.tail_cmd >= 0; }

  // --------------------------------------------------------- records

  void check_records() {
    for (const auto& rec : p_.ops.records) {
      const ListedOp* op = listed(rec.op_id);
      const std::string name = op ? who(*op) : "op record " + std::to_string(rec.op_id);
      for (std::size_t i = 0; i < rec.input_slots.size(); ++i) {
        const int32_t slot = rec.input_slots[i];
        const qxfile::OpRecord* in = p_.ops.at(slot);
        if (!in) {
          fault(name + ": input slot " + std::to_string(i) + " holds " + std::to_string(slot) +
                ", which starts no op record");
          continue;
        }
        if (op && i < op->inputs.size() && in->op_id != op->inputs[i])
          fault(name + ": input slot " + std::to_string(i) + " names the record of op " + std::to_string(in->op_id) +
                " where its input is " + op->input_names[i] + " (op " + std::to_string(op->inputs[i]) + ")");
      }
      if (!op) continue;
      if (op->inputs.size() != rec.input_slots.size())
        fault(name + ": its record has " + std::to_string(rec.input_slots.size()) + " input slots for " +
              std::to_string(op->inputs.size()) + " inputs");
      if (int64_t(rec.addr_type) != op->addr_type || int64_t(int32_t(rec.output_addr)) != op->cpu_addr)
        fault(name + ": its record says " + region_name(rec.addr_type) + " at " + std::to_string(int32_t(rec.output_addr)) +
              ", the op's data is in " + region_name(op->addr_type) + " at " + std::to_string(op->cpu_addr));
      if (op->shape && std::vector<int64_t>(rec.shape.begin(), rec.shape.end()) != *op->shape)
        fault(name + ": its record has another shape than the op");
    }
  }

  // --------------------------------------------------------- where data lies

  // The op whose memory `op` names without writing any of its own, and
  // whether it must name that memory exactly (an alias) or some part of it
  // (a view of one part). Null for an op that owns its data.
  std::pair<const ListedOp*, bool> source_of(const ListedOp& op) const {
    if (op.ref_index >= 0) return {listed(op.ref_index), true};
    if (has_commands(op) || op.content_prepared) return {nullptr, false};
    auto input = [&](std::size_t i) { return i < op.inputs.size() ? listed(op.inputs[i]) : nullptr; };
    if (op.type == "Transpose" || op.type == "Unpack") return {input(0), true};
    if (op.type == "Split") return {input(1), true};
    if (op.type == "Split_1" || op.type == "Unpack_1") return {input(0), false};
    return {nullptr, false};
  }

  void check_places() {
    for (const ListedOp& op : p_.listed) {
      if (!op.shape || op.addr_type < 0) continue;
      if (op.content_prepared && op.cpu_addr < 0) continue;  // a compile-time value nothing reads from memory
      // Tensor arrays: their elements are reached through the array by the
      // device at run time (a read names no memory of its own, a scatter
      // stands for the array), which this check does not follow.
      if (op.type.rfind("TensorArray", 0) == 0) continue;
      const auto [src, exact] = source_of(op);
      if (!src) {
        check_booking(op);
        continue;
      }
      if (src->type.rfind("TensorArray", 0) == 0) continue;
      const Extent mine = place(op), theirs = place(*src);
      if (mine.type != theirs.type || (exact && mine.offset != theirs.offset))
        fault(who(op) + " names " + extent_text(mine) + ", but the data of its target " + src->name + " lies at " +
              extent_text(theirs));
      else if (!inside(mine, theirs))
        fault(who(op) + " names " + extent_text(mine) + ", outside the data of " + src->name + " at " +
              extent_text(theirs));
    }
  }

  void check_booking(const ListedOp& op) {
    if (op.type == "LoopWait") return;  // a flag of the loop, without data
    const Extent e = place(op);
    if (e.bytes == 0 || (e.type != kCommon && e.type != kIn && e.type != kOut)) return;
    if (op.content_prepared && op.cpu_addr < 0) return;  // a compile-time value nothing reads from memory
    if (!within_region(e))
      fault(who(op) + ": its data " + extent_text(e) + " lies outside its region of " +
            std::to_string(region_len_.at(e.type)) + " bytes");
  }

  bool within_region(const Extent& e) const {
    auto it = region_len_.find(e.type);
    return it != region_len_.end() && e.offset >= 0 && e.bytes >= 0 && e.offset + e.bytes <= it->second;
  }

  // --------------------------------------------------------- the command walk

  struct Access {
    Extent e;
    bool write = false;
    std::string what;  // operand name
  };

  Extent operand_extent(const qxfile::Operand& o) const {
    int64_t n = 0;
    switch (o.form) {
      case qxfile::Operand::Form::Vector: n = o.length; break;
      case qxfile::Operand::Form::Matrix: n = int64_t(o.row) * o.col; break;
      case qxfile::Operand::Form::Array4D: {
        n = 1;
        for (int32_t d : o.dims)
          if (d != 0) n *= d;
        break;
      }
    }
    return Extent{o.addr_type, o.offset, n * elem_};
  }

  // Rows of a block inside a larger matrix: `rows` rows of `cols` elements
  // from (r0, c0) of a matrix `row_len` elements wide at `base`.
  std::vector<Extent> block(int64_t type, int64_t base, int64_t row_len, int64_t r0, int64_t c0, int64_t rows,
                            int64_t cols) const {
    std::vector<Extent> out;
    for (int64_t r = 0; r < rows; ++r) out.push_back(Extent{type, base + ((r0 + r) * row_len + c0) * elem_, cols * elem_});
    return out;
  }

  std::vector<Access> accesses(const qxfile::Command& c, const ListedOp* owner) const {
    std::vector<Access> a;
    auto rd = [&](std::size_t i, const char* what) {
      if (i < c.operands.size()) a.push_back(Access{operand_extent(c.operands[i]), false, what});
    };
    auto wr = [&](std::size_t i, const char* what) {
      if (i < c.operands.size()) a.push_back(Access{operand_extent(c.operands[i]), true, what});
    };
    switch (c.kind) {
      case 1: rd(0, "input"); rd(1, "weights"); wr(2, "output"); break;
      case 2: case 3: case 4: rd(0, "first operand"); rd(1, "second operand"); wr(2, "output"); break;
      case 6: rd(0, "input"); rd(1, "filter"); wr(2, "output"); break;
      case 7: rd(0, "input"); rd(1, "filter"); rd(2, "addend"); wr(3, "output"); break;
      case 8: {
        rd(0, "input");
        const auto& out = c.operands.at(1);
        const int32_t bias_row = c.ints.size() >= 12 ? c.ints[8] : 0;
        const int32_t bias_col = c.ints.size() >= 12 ? c.ints[9] : 0;
        if (bias_row <= 0 || bias_col <= 0) {
          wr(1, "output");
          break;
        }
        // Each pooled plane lands inside a larger plane at (offset_row, offset_col).
        const int64_t planes = int64_t(out.dims[0]) * out.dims[1];
        for (int64_t k = 0; k < planes; ++k)
          for (const Extent& e : block(out.addr_type, out.offset + k * bias_row * bias_col * elem_, bias_col,
                                       c.ints[10], c.ints[11], out.dims[2], out.dims[3]))
            a.push_back(Access{e, true, "output"});
        break;
      }
      case 12: {
        rd(0, "source");
        const auto& src = c.operands.at(0);
        const auto& dst = c.operands.at(1);
        const int32_t r0 = c.ints.size() >= 2 ? c.ints[0] : 0, c0 = c.ints.size() >= 2 ? c.ints[1] : 0;
        for (const Extent& e : block(dst.addr_type, dst.offset, dst.col, r0, c0, src.row, src.col))
          a.push_back(Access{e, true, "destination"});
        break;
      }
      case 5: case 9: case 10: case 11: case 13: case 14: case 15: case 16:
        rd(0, "input");
        wr(1, "output");
        break;
      case 17: mcu_accesses(c, owner, a); break;
      default: break;  // Firmware
    }
    return a;
  }

  // A CPU op: it reads what its record's input slots name and writes what
  // its own record names. Two kinds differ: the wait of a loop's switch is
  // a flag without data, and the pre-pass of a convolution or pooling
  // (records with six attribute words: layout, four pads, buffer) writes the
  // padded input plane into the buffer, the device command then the output.
  // Likewise the first command of an op that booked work space below its
  // data and has device commands after it (the broadcast of an addend)
  // fills that space.
  void mcu_accesses(const qxfile::Command& c, const ListedOp* owner, std::vector<Access>& a) const {
    auto it = record_by_cmd_.find(uint32_t(c.offset));
    if (it == record_by_cmd_.end()) return;
    for (const qxfile::OpRecord* rec : it->second) {
      if (rec->op_type_id != int32_t(c.aux) || rec->op_type_id == kLoopWaitType) continue;
      const bool array_read = rec->op_type_id == kArrayReadType && int32_t(rec->output_addr) < 0;
      for (int32_t slot : rec->input_slots) {
        const qxfile::OpRecord* in = p_.ops.at(slot);
        if (!in || in->op_type_id == kLoopWaitType) continue;
        if ((in->op_type_id == kArrayReadType || in->op_type_id == kArrayScatterType) &&
            int32_t(in->output_addr) < 0)
          continue;
        if (in->op_type_id == kScatterRowType) continue;
        // A compile-time value without data in memory reaches the CPU op
        // another way (its attribute words).
        const ListedOp* in_op = listed(in->op_id);
        if (in_op && in_op->content_prepared && int32_t(in->output_addr) < 0) continue;
        a.push_back(Access{record_extent(*in), false, "input record of op " + std::to_string(in->op_id)});
      }
      const bool prepass = kPrepassTypes.count(rec->op_type_id) && rec->attr.size() == 6 && !rec->input_slots.empty();
      if (array_read || rec->op_type_id == kScatterRowType) continue;
      if (!prepass) {
        if (const std::optional<Extent> space = work_space(owner, c.offset))
          a.push_back(Access{*space, true, "work space"});
        else
          a.push_back(Access{record_extent(*rec), true, "own record"});
        continue;
      }
      const qxfile::OpRecord* in = p_.ops.at(rec->input_slots[0]);
      if (!in || in->shape.size() != 4) continue;
      const auto& s = in->shape;
      const bool nhwc = rec->attr[0] != 0;
      const int64_t n = s[0], ch = nhwc ? s[3] : s[1], h = nhwc ? s[1] : s[2], w = nhwc ? s[2] : s[3];
      const int64_t padded = n * ch * (h + int32_t(rec->attr[1]) + int32_t(rec->attr[2])) *
                             (w + int32_t(rec->attr[3]) + int32_t(rec->attr[4]));
      a.push_back(Access{Extent{kCommon, int64_t(int32_t(rec->attr[5])), padded * elem_}, true, "padded input"});
    }
  }

  // The work space an op booked in the common region below its data, when
  // the command at `offset` is its first and more of its commands follow.
  static std::optional<Extent> work_space(const ListedOp* owner, int64_t offset) {
    if (!owner || owner->npu_start != offset || owner->tail_cmd <= offset) return std::nullopt;
    return booked_space(*owner);
  }

  // The common space an op booked below its data: for data in the common
  // region the space ends where the data starts; for data in the output
  // region it is a common block of the data's size.
  static std::optional<Extent> booked_space(const ListedOp& op) {
    if (op.cpu_start < 0) return std::nullopt;
    if (op.addr_type == kCommon && op.cpu_start < op.cpu_addr)
      return Extent{kCommon, op.cpu_start, op.cpu_addr - op.cpu_start};
    if (op.addr_type == kOut && op.size > 0) return Extent{kCommon, op.cpu_start, op.size};
    return std::nullopt;
  }

  Extent record_extent(const qxfile::OpRecord& r) const {
    return Extent{r.addr_type, int64_t(int32_t(r.output_addr)),
                  count_of(std::vector<int64_t>(r.shape.begin(), r.shape.end())) * elem_};
  }

  // The op whose commands include the one at `offset`.
  const ListedOp* owner_of(int32_t offset) const {
    for (const ListedOp& op : p_.listed)
      if (op.npu_start >= 0 && op.tail_cmd >= 0 && op.npu_start <= offset && offset <= op.tail_cmd) return &op;
    return nullptr;
  }

  // The ops whose writes a reader of `op`'s data may see: `op` and the ops
  // expanded from the same node, and, for an op that writes nothing itself
  // (an alias, a view, a merged op's part), the ops it names.
  void gather_producers(const ListedOp& op, std::set<int64_t>& out, bool part_of_merged = false) const {
    if (!out.insert(op.index).second) return;
    if (has_commands(op) && !part_of_merged) {
      for (const ListedOp& other : p_.listed)
        if (node_of(other.name) == node_of(op.name)) out.insert(other.index);
      return;
    }
    if (op.ref_index >= 0)
      if (const ListedOp* r = listed(op.ref_index)) gather_producers(*r, out);
    // The mean and variance of merged moments name the data the merged op
    // computed, or the mean it took as input.
    const bool merged_part = op.type == "MomentsMean" || op.type == "MomentsVariance";
    for (int64_t i : op.inputs)
      if (const ListedOp* in = listed(i)) gather_producers(*in, out, merged_part);
  }

  // The node an op comes from: a port companion "x:1" comes from "x".
  static std::string node_of(const std::string& name) {
    const std::size_t colon = name.rfind(':');
    if (colon == std::string::npos || colon + 1 == name.size() ||
        name.find_first_not_of("0123456789", colon + 1) != std::string::npos)
      return name;
    return name.substr(0, colon);
  }

  std::set<int64_t> allowed_writers(const ListedOp& reader) const {
    std::set<int64_t> out;
    for (const ListedOp& op : p_.listed)
      if (node_of(op.name) == node_of(reader.name)) {
        out.insert(op.index);
        for (int64_t i : op.inputs)
          if (const ListedOp* in = listed(i)) gather_producers(*in, out);
      }
    return out;
  }

  // The bytes an op's data may span: its shape's elements, or what it
  // booked, whichever is more (a padded plane holds more than its shape).
  Extent data_range(const ListedOp& op) const {
    return Extent{op.addr_type, op.cpu_addr, std::max(data_bytes(op), op.size)};
  }

  static constexpr int32_t kNever = -1, kUnknown = -2;

  void write(const Extent& e, int32_t who, std::map<int64_t, std::vector<int32_t>>& w) {
    auto& v = w[e.type];
    for (int64_t b = std::max<int64_t>(e.offset, 0); b < e.offset + e.bytes && b < int64_t(v.size()); ++b)
      v[std::size_t(b)] = who;
  }

  void prefill() {
    for (const auto& [t, len] : region_len_) writer_[t].assign(std::size_t(std::max<int64_t>(len, 0)), kNever);
    if (p_.listed.empty()) {
      for (const auto& io : p_.head.value("ops", nlohmann::json::array()))
        if (io.value("io_type", -1) == 0) {
          int64_t n = 1;
          for (const auto& d : io.at("shape")) n *= d.get<int64_t>();
          write(Extent{kIn, io.at("cpu_addr").get<int64_t>(), n * elem_}, kUnknown, writer_);
        }
      write(Extent{kCommon, 0, int64_t(p_.cpu.size())}, kUnknown, writer_);
      return;
    }
    const int64_t prepared = int64_t(p_.cpu.size());
    for (const ListedOp& op : p_.listed) {
      if (op.ref_index >= 0 || has_commands(op) || op.cpu_addr < 0) continue;
      if (op.io_type == "in" && op.addr_type == kIn) write(place(op), int32_t(op.index), writer_);
      if (op.content_prepared && op.addr_type == kCommon && op.cpu_addr < prepared)
        write(Extent{kCommon, op.cpu_addr, std::min(data_bytes(op), prepared - op.cpu_addr)}, int32_t(op.index),
              writer_);
    }
  }

  // Ops of loops and tensor arrays read what a later command writes (the
  // next iteration's value) or name a buffer they are about to fill.
  static bool control_op(const ListedOp* op) {
    static const std::set<std::string> kControl = {"Merge",  "Merge_1", "Enter",    "Exit",    "NextIteration",
                                                   "Switch", "Switch_1", "LoopCond", "LoopWait"};
    return op && (kControl.count(op->type) || op->type.rfind("TensorArray", 0) == 0);
  }

  void walk_commands() {
    prefill();
    std::vector<const ListedOp*> owners;
    for (const auto& c : p_.npu) owners.push_back(p_.listed.empty() ? nullptr : owner_of(c.offset));
    auto who_of = [](const ListedOp* o) { return o ? int32_t(o->index) : kUnknown; };
    // Everything any command writes, for telling "read too early" from "never written".
    auto ever = writer_;
    for (std::size_t k = 0; k < p_.npu.size(); ++k)
      for (const Access& x : accesses(p_.npu[k], owners[k]))
        if (x.write) write(x.e, who_of(owners[k]), ever);

    for (std::size_t k = 0; k < p_.npu.size(); ++k) {
      const auto& c = p_.npu[k];
      const ListedOp* owner = owners[k];
      const std::string name = (owner ? who(*owner) : "the command") + ": " + c.name + " at " + std::to_string(c.offset);
      const std::vector<Access> acc = accesses(c, owner);
      std::set<int64_t> allowed;
      if (owner) allowed = allowed_writers(*owner);
      for (const Access& x : acc) {
        if (x.e.type == kNpu || x.e.bytes == 0) continue;
        if (x.e.type != kCommon && x.e.type != kIn && x.e.type != kOut) {
          fault(name + ": its " + x.what + " names " + extent_text(x.e));
          continue;
        }
        if (!within_region(x.e)) {
          fault(name + ": its " + x.what + " " + extent_text(x.e) + " runs outside the region of " +
                std::to_string(region_len_.at(x.e.type)) + " bytes");
          continue;
        }
        if (x.write) continue;
        check_read(name, x, owner, allowed, ever);
      }
      for (const Access& x : acc)
        if (x.write && within_region(x.e)) write(x.e, who_of(owner), writer_);
    }
  }

  void check_read(const std::string& name, const Access& x, const ListedOp* owner, const std::set<int64_t>& allowed,
                  const std::map<int64_t, std::vector<int32_t>>& ever) {
    const auto& now = writer_.at(x.e.type);
    const auto& later = ever.at(x.e.type);
    bool unwritten = false, written_later = false;
    std::set<int32_t> strangers;
    for (int64_t b = x.e.offset; b < x.e.offset + x.e.bytes; ++b) {
      const int32_t w = now[std::size_t(b)];
      if (w == kNever) {
        unwritten = true;
        written_later = written_later || later[std::size_t(b)] != kNever;
      } else if (owner && w != kUnknown && !allowed.count(w) && !control_op(owner) && !control_op(listed(w))) {
        strangers.insert(w);
      }
    }
    // Data routed through loops and tensor arrays is not traced: their ops
    // may see what any of them wrote.
    const std::string at = "its " + x.what + " " + extent_text(x.e);
    for (int32_t w : strangers) {
      const ListedOp* op = listed(w);
      fault(name + ": " + at + " holds data of " + (op ? who(*op) : "op " + std::to_string(w)) +
            ", none of its inputs");
    }
    if (!unwritten || control_op(owner)) return;
    if (written_later) {
      fault(name + ": " + at + " is read before it is written");
      return;
    }
    // Bytes nothing writes read as zero: the margins of a padded plane its
    // producer fills in part, or the reader itself does (the padding copies
    // of a convolution into the space it booked below its data). Anywhere
    // else they are no data at all.
    if (owner && x.e.type == kCommon) {
      for (int64_t i : allowed)
        if (const ListedOp* op = listed(i); op && has_commands(*op) && inside(x.e, data_range(*op))) return;
      if (const std::optional<Extent> own = booked_space(*owner); own && has_commands(*owner) && inside(x.e, *own))
        return;
    }
    fault(name + ": " + at + " reads bytes nothing writes");
  }

  // The destinations of padded planes in the output region: the whole
  // destination of a matrix copy and the frames of a pooling command's
  // planes. Their margins hold the zeros the region started with.
  std::vector<Extent> output_frames() const {
    std::vector<Extent> frames;
    for (const auto& c : p_.npu) {
      if (c.kind == 12 && c.operands.size() >= 2 && c.operands[1].addr_type == kOut) {
        const auto& dst = c.operands[1];
        frames.push_back(Extent{kOut, dst.offset, int64_t(dst.row) * dst.col * elem_});
      } else if (c.kind == 8 && c.operands.size() >= 2 && c.operands[1].addr_type == kOut && c.ints.size() >= 12 &&
                 c.ints[8] > 0 && c.ints[9] > 0) {
        const auto& out = c.operands[1];
        const int64_t plane = int64_t(c.ints[8]) * c.ints[9] * elem_;
        frames.push_back(Extent{kOut, out.offset, int64_t(out.dims[0]) * out.dims[1] * plane});
      }
    }
    return frames;
  }

  // Every byte of `e` is written, or lies in one of `frames`.
  bool all_written_or_margin(const Extent& e, const std::vector<Extent>& frames) const {
    auto it = writer_.find(e.type);
    if (it == writer_.end()) return false;
    for (int64_t b = e.offset; b < e.offset + e.bytes; ++b) {
      if (b < 0 || b >= int64_t(it->second.size())) return false;
      if (it->second[std::size_t(b)] != kNever) continue;
      if (std::none_of(frames.begin(), frames.end(), [&](const Extent& f) { return inside(Extent{e.type, b, 1}, f); }))
        return false;
    }
    return true;
  }

  void check_outputs() {
    const std::vector<Extent> frames = output_frames();
    for (const auto& io : p_.head.value("ops", nlohmann::json::array())) {
      if (io.value("io_type", -1) != 1) continue;
      int64_t n = 1;
      for (const auto& d : io.at("shape")) n *= d.get<int64_t>();
      const Extent e{kOut, io.at("cpu_addr").get<int64_t>(), n * elem_};
      if (!all_written_or_margin(e, frames))
        fault("model output " + io.value("op_name", std::string()) + ": " + extent_text(e) +
              " is not all written by the program");
    }
  }

  const Program& p_;
  int64_t elem_ = 4;
  std::map<int64_t, int64_t> region_len_;
  std::map<int64_t, std::vector<int32_t>> writer_;
  std::map<int64_t, const ListedOp*> by_index_;
  std::map<uint32_t, std::vector<const qxfile::OpRecord*>> record_by_cmd_;
  std::vector<std::string> faults_;
};

}  // namespace

std::vector<std::string> check_program(const Program& program) { return Checker(program).run(); }

}  // namespace qcheck
