/*
 * Loads an NPUB container and runs its NPU command stream on a model of device memory, which
 * checks that every byte read was written first. read_container splits the file into a JSON
 * header, the NPU commands, the prepared CPU bytes and the op records. DeviceMemory keeps one
 * zero-filled region per address type, with a written flag per byte, and converts elements between
 * 2-byte halves or 4-byte floats and doubles. Runner follows the command links from the first
 * group's entry offset. It hands NPU commands to run_npu and carries out Mcu commands itself:
 * Switch, LoopWait, Merge and hand-overs, with every other op type passed to run_mcu. run() must
 * create the regions, load the prepared bytes and inputs and mark padding margins before stepping;
 * a DeviceError ends up in the result instead of escaping.
 */
#include "machine.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "format.h"
#include "half.h"

namespace qdevice {

namespace {

// Every container-format fault is a std::runtime_error, which run() does not catch, unlike
// DeviceError.
[[noreturn]] void malformed(const std::string& what) { throw std::runtime_error("malformed container: " + what); }

// Each char is cast to uint8_t before widening so that bytes of 0x80 and above do not sign-extend;
// bytes 00 00 01 02 give 258.
uint32_t be32(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) malformed("shorter than its header");
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

std::vector<uint8_t> slice(const std::string& s, std::size_t at, std::size_t n) {
  // at <= size is checked first so that size - at cannot wrap, and the test never forms at + n,
  // which could overflow.
  if (at > s.size() || n > s.size() - at) malformed("a content runs past its end");
  return std::vector<uint8_t>(s.begin() + static_cast<std::ptrdiff_t>(at),
                              s.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Gives names for error messages; an unknown type appears by its number.
std::string region_name(uint32_t t) {
  switch (t) {
    case kCommon: return "common region";
    case kNpu: return "NPU region";
    case kIn: return "input region";
    case kOut: return "output region";
    default: return "region " + std::to_string(t);
  }
}

// A key that is missing, not an integer or negative is a malformed header, so the lengths cast to
// size_t below are never negative.
int64_t length_of(const nlohmann::json& head, const char* key) {
  const auto it = head.find(key);
  if (it == head.end() || !it->is_number_integer() || it->get<int64_t>() < 0)
    malformed(std::string("no length \"") + key + "\" in the header");
  return it->get<int64_t>();
}

}  // namespace

Container read_container(const std::string& file) {
  Container c;
  // The smallest container is the four magic bytes plus the four-byte header length.
  if (file.size() < 8 || file.compare(0, 4, "NPUB") != 0) malformed("no NPUB container");
  const uint32_t json_len = be32(file, 4);
  // The +1 covers the single byte after the JSON that is skipped before the contents; at least
  // that byte must exist.
  if (8 + std::size_t(json_len) + 1 > file.size()) malformed("the header runs past the end");
  try {
    c.head = nlohmann::json::parse(file.substr(8, json_len));
  } catch (const nlohmann::json::exception& e) {
    malformed(std::string("header: ") + e.what());
  }
  const auto npu_len = static_cast<std::size_t>(length_of(c.head, "npu_content_len"));
  const auto cpu_len = static_cast<std::size_t>(length_of(c.head, "cpu_prepared_len"));
  const auto ops_len = static_cast<std::size_t>(length_of(c.head, "ops_content_len"));
  // The three contents lie back to back from here (NPU, CPU, ops); json_len 100 puts the NPU
  // commands at 109, and npu_len 40 then puts the CPU bytes at 149.
  const std::size_t at = 8 + json_len + 1;
  c.npu = qxfile::decode_npu(slice(file, at, npu_len));
  c.cpu = slice(file, at + npu_len, cpu_len);
  c.ops = qxfile::decode_ops(slice(file, at + npu_len + cpu_len, ops_len));
  // Only 2-byte half and 4-byte float elements are modelled by DeviceMemory.
  if (c.ops.elem_bytes != 2 && c.ops.elem_bytes != 4) malformed("device element size " + std::to_string(c.ops.elem_bytes));
  c.elem_bytes = static_cast<int>(c.ops.elem_bytes);
  const auto ops = c.head.find("ops");
  if (ops == c.head.end() || !ops->is_array()) malformed("no \"ops\" list in the header");
  try {
    // at() throws a json exception for a missing key or a wrong type, which the catch below turns
    // into a malformed container; io_type values other than 0 and 1 are ignored.
    for (const auto& io : *ops) {
      Container::Io x;
      x.name = io.value("op_name", std::string());
      x.offset = io.at("cpu_addr").get<int64_t>();
      for (const auto& d : io.at("shape")) x.count *= d.get<int64_t>();
      const int type = io.at("io_type").get<int>();
      // A negative dimension in the shape shows up here as a negative count.
      if (x.offset < 0 || x.count < 0) malformed("the place of " + x.name);
      if (type == 0) c.inputs.push_back(x);
      else if (type == 1) c.outputs.push_back(x);
    }
  } catch (const nlohmann::json::exception& e) {
    malformed(std::string("the \"ops\" list: ") + e.what());
  }
  const auto groups = c.head.find("groups");
  if (groups == c.head.end() || !groups->is_array()) malformed("no \"groups\" list in the header");
  // With an empty groups list c.entry is not set here.
  if (!groups->empty()) {
    const auto at_entry = (*groups)[0].find("npu_addr");
    if (at_entry == (*groups)[0].end() || !at_entry->is_number_integer()) malformed("the first group has no npu_addr");
    // The npu_addr of the first group is the command offset where Runner::run starts.
    c.entry = at_entry->get<int32_t>();
  }
  return c;
}

// ------------------------------------------------------------------ memory

void DeviceMemory::add_region(uint32_t type, int64_t bytes) {
  // operator[] creates the region or replaces an existing one; a negative size becomes an empty
  // region, and every byte starts zero and unwritten.
  Region& r = regions_[type];
  r.bytes.assign(static_cast<std::size_t>(std::max<int64_t>(bytes, 0)), 0);
  r.written.assign(r.bytes.size(), false);
}

// Data always lands at offset 0; bytes longer than the region make region() throw.
void DeviceMemory::load(uint32_t type, const std::vector<uint8_t>& bytes) {
  Region& r = region(type, 0, static_cast<int64_t>(bytes.size()), "loaded data");
  std::copy(bytes.begin(), bytes.end(), r.bytes.begin());
  std::fill(r.written.begin(), r.written.begin() + static_cast<std::ptrdiff_t>(bytes.size()), true);
}

// Only the flags change: the bytes stay the zeros add_region put there, so reading them later
// yields 0.
void DeviceMemory::mark_zero(uint32_t type, int64_t offset, int64_t bytes) {
  Region& r = region(type, offset, bytes, "zero margin");
  std::fill(r.written.begin() + offset, r.written.begin() + offset + bytes, true);
}

DeviceMemory::Region& DeviceMemory::region(uint32_t type, int64_t offset, int64_t bytes, const char* what) {
  auto it = regions_.find(type);
  const int64_t len = it == regions_.end() ? 0 : static_cast<int64_t>(it->second.bytes.size());
  // bytes > len - offset is used instead of offset + bytes > len to avoid overflow; a missing
  // region reports a length of 0.
  if (it == regions_.end() || offset < 0 || bytes < 0 || offset > len || bytes > len - offset)
    throw DeviceError(std::string(what) + ": bytes [" + std::to_string(offset) + ", " + std::to_string(offset + bytes) +
                      ") lie outside the " + region_name(type) + " of " + std::to_string(len) + " bytes");
  return it->second;
}

double DeviceMemory::from_element(const uint8_t* p) const {
  // Two-byte elements are little-endian halves with exp_bits_ exponent bits; four-byte elements
  // are copied as a float in host byte order.
  if (elem_ == 2) return half::decode(static_cast<uint16_t>(p[0] | (p[1] << 8)), exp_bits_);
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

void DeviceMemory::to_element(double v, uint8_t* p) const {
  if (elem_ == 2) {
    const uint16_t h = half::encode(v, exp_bits_);
    p[0] = static_cast<uint8_t>(h & 0xFF);
    p[1] = static_cast<uint8_t>(h >> 8);
    return;
  }
  // Four-byte elements are narrowed to float; two-byte ones go through half::encode, which rounds
  // to nearest even and saturates to infinity.
  const auto f = static_cast<float>(v);
  std::memcpy(p, &f, 4);
}

// offset is a byte offset, and count elements span count * elem_ bytes: with elem_ 2, offset 10
// and count 3 it checks bytes 10 to 15, each of which must be written or marked zero.
std::vector<double> DeviceMemory::read_exact(uint32_t addr_type, int64_t offset, int64_t count) {
  Region& r = region(addr_type, offset, count * elem_, "read");
  for (int64_t b = offset; b < offset + count * elem_; ++b)
    if (!r.written[static_cast<std::size_t>(b)])
      throw DeviceError("read of bytes never written: byte " + std::to_string(b) + " of the " + region_name(addr_type) +
                        " (elements [" + std::to_string(offset) + ", " + std::to_string(offset + count * elem_) + "))");
  std::vector<double> out(static_cast<std::size_t>(count));
  for (int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = from_element(&r.bytes[std::size_t(offset + i * elem_)]);
  return out;
}

void DeviceMemory::write_exact(uint32_t addr_type, int64_t offset, const std::vector<double>& values) {
  const auto n = static_cast<int64_t>(values.size());
  // The range is checked before any conversion, so a write out of bounds changes nothing.
  Region& r = region(addr_type, offset, n * elem_, "write");
  for (int64_t i = 0; i < n; ++i) to_element(values[std::size_t(i)], &r.bytes[std::size_t(offset + i * elem_)]);
  std::fill(r.written.begin() + offset, r.written.begin() + offset + n * elem_, true);
}

// Float wrappers over the exact versions, used for program inputs and outputs.
std::vector<float> DeviceMemory::read(uint32_t addr_type, int64_t offset, int64_t count) {
  const std::vector<double> v = read_exact(addr_type, offset, count);
  return std::vector<float>(v.begin(), v.end());
}

void DeviceMemory::write(uint32_t addr_type, int64_t offset, const std::vector<float>& values) {
  write_exact(addr_type, offset, std::vector<double>(values.begin(), values.end()));
}

// ------------------------------------------------------------------ runner

namespace {

// Op types whose MCU commands the runner carries out itself: they route the
// run or hand values over to the commands that follow.
constexpr int32_t kSwitch = 60, kMerge = 61, kSwitchBranch = 5010, kLoopWait = 5011, kMergeFlag = 5012;
// Hand-over ops pass values into the scalar words of later commands; restore ops need no action in
// this model.
constexpr int32_t kSoftmaxHandOver = 5005, kSoftmaxRestore = 5007, kDivHandOver = 5015, kDivRestore = 5016;
constexpr uint32_t kTransposeFirmware = 10016;  // the firmware type and the MCU op type of a Transpose

// An empty shape counts one element.
int64_t count_of(const std::vector<int32_t>& shape) {
  int64_t n = 1;
  for (int32_t d : shape) n *= d;
  return n;
}

// The frames of padded planes: the whole destination of a matrix copy and
// the padded output planes of a pooling command, without the blocks the
// commands themselves fill. Those margins hold the zeros the region started
// with, and reading them is sound.
void mark_margins(const Container& c, DeviceMemory& mem) {
  // Element size in bytes; the offsets gathered below are byte offsets of whole elements.
  const int64_t e = c.elem_bytes;
  // frame gathers the full padded plane, block the part the command writes; the difference is
  // marked as zero.
  std::map<uint32_t, std::set<int64_t>> frame, block;  // element offsets
  // Adds the start of each element of an nr by nc block with corner (r0, c0), in a plane of
  // row_len elements per row starting at base; with base 100, row_len 4, r0 1, c0 2 and e 2, the
  // first entry is 112.
  auto rows = [&](uint32_t type, int64_t base, int64_t row_len, int64_t r0, int64_t c0, int64_t nr, int64_t nc,
                  std::set<int64_t>& into) {
    (void)type;
    for (int64_t r = 0; r < nr; ++r)
      for (int64_t k = 0; k < nc; ++k) into.insert(base + ((r0 + r) * row_len + c0 + k) * e);
  };
  for (const qxfile::Command& cmd : c.npu) {
    // A matrix copy places its source block at row ints[0], column ints[1] of the destination
    // plane.
    if (cmd.kind == qxformat::kMatrixCopy && cmd.ints.size() == 2) {
      const auto& src = cmd.operands[0];
      const auto& dst = cmd.operands[1];
      // NPU-region destinations and empty or negative shapes are skipped.
      if (dst.addr_type == kNpu || dst.row <= 0 || dst.col <= 0 || src.row < 0 || src.col < 0) continue;
      // Planes over 2^26 elements are skipped to keep the offset sets bounded.
      if (int64_t(dst.row) * dst.col > (int64_t(1) << 26)) continue;
      rows(dst.addr_type, dst.offset, dst.col, 0, 0, dst.row, dst.col, frame[dst.addr_type]);
      rows(dst.addr_type, dst.offset, dst.col, cmd.ints[0], cmd.ints[1], src.row, src.col, block[dst.addr_type]);
    } else if (cmd.kind == qxformat::kPool && cmd.ints.size() == 12 && cmd.ints[8] > 0 && cmd.ints[9] > 0) {
      const auto& out = cmd.operands[1];
      if (out.addr_type == kNpu) continue;
      const int64_t br = cmd.ints[8], bc = cmd.ints[9];
      const int64_t planes = int64_t(out.dims[0]) * out.dims[1];
      if (planes <= 0 || planes * br * bc > (int64_t(1) << 26)) continue;
      for (int64_t k = 0; k < planes; ++k) {
        const int64_t base = out.offset + k * br * bc * e;
        rows(out.addr_type, base, bc, 0, 0, br, bc, frame[out.addr_type]);
        rows(out.addr_type, base, bc, cmd.ints[10], cmd.ints[11], out.dims[2], out.dims[3], block[out.addr_type]);
      }
    }
  }
  // If two commands share a destination, an element that either command writes stays unmarked,
  // since block gathers both.
  for (const auto& [type, offsets] : frame)
    for (int64_t off : offsets)
      if (!block[type].count(off)) {
        try {
          mem.mark_zero(type, off, e);
        } catch (const DeviceError&) {
          // A frame outside its region: the command that names it stops the run.
        }
      }
}

// Walks the command stream and keeps the state that lasts across commands: handed-over scalars and
// the NPU state.
class Runner {
 public:
  Runner(const Container& c, DeviceMemory& mem) : c_(c), mem_(mem) {
    // Maps each command's offset to its position in the stream, so links given as offsets can be
    // followed.
    for (std::size_t i = 0; i < c.npu.size(); ++i) index_[c.npu[i].offset] = i;
    for (const qxfile::OpRecord& r : c.ops.records)
      if (r.cmd_addr != 0xFFFFFFFFu) by_cmd_[static_cast<int32_t>(r.cmd_addr)].push_back(&r);
    // In the 16-bit mode a Transpose's record names its firmware command, the
    // op's first; the Mcu command right after it runs that record.
    for (std::size_t i = 0; i + 1 < c.npu.size(); ++i) {
      const qxfile::Command& fw = c.npu[i];
      const qxfile::Command& op = c.npu[i + 1];
      if (fw.kind != qxformat::kFirmware || fw.aux != kTransposeFirmware || op.kind != qxformat::kMcu ||
          op.aux != kTransposeFirmware)
        continue;
      const auto named = by_cmd_.find(fw.offset);
      if (named == by_cmd_.end()) continue;
      for (const qxfile::OpRecord* r : named->second)
        if (r->op_type_id == static_cast<int32_t>(kTransposeFirmware)) mcu_named_[op.offset].push_back(r);
    }
  }

  // result.steps and result.ran keep what was reached even if a DeviceError stops the run.
  void run(int64_t max_steps, RunResult& result) {
    if (c_.npu.empty()) return;
    // Every Maclaurin command's series table is loaded before the first step, whether or not the
    // run reaches that command.
    for (const qxfile::Command& cmd : c_.npu)
      if (cmd.kind == qxformat::kMaclaurin) {
        try {
          load_series_table(mem_, npu_state_, cmd);
        } catch (const DeviceError& e) {
          throw DeviceError(cmd.name + " command at " + std::to_string(cmd.offset) + ": " + e.what());
        }
      }
    int32_t pc = c_.entry;
    std::set<int32_t> seen;
    while (pc != -1) {
      // The limit is checked before each command, so at most max_steps commands run.
      if (result.steps == max_steps)
        throw DeviceError("step limit: no end after " + std::to_string(max_steps) + " commands");
      const auto it = index_.find(pc);
      if (it == index_.end()) throw DeviceError("a link leads to offset " + std::to_string(pc) + ", where no command starts");
      const std::size_t k = it->second;
      const qxfile::Command& cmd = c_.npu[k];
      ++result.steps;
      // Each op id joins ran once, the first time any command naming it runs.
      if (auto r = by_cmd_.find(pc); r != by_cmd_.end())
        for (const qxfile::OpRecord* rec : r->second)
          if (seen.insert(rec->op_id).second) result.ran.push_back(rec->op_id);
      // The command's own link is the default; an Mcu command may choose another.
      int32_t next = cmd.next;
      if (cmd.kind == qxformat::kMcu) {
        next = mcu(k);
      } else if (cmd.kind == qxformat::kFirmware) {
        // Type 0 opens a group in the 16-bit mode; 10016 readies the MCU's
        // transpose right before a Transpose's own commands. Neither touches
        // data.
        if (cmd.aux != 0 && cmd.aux != kTransposeFirmware)
          throw DeviceError("firmware command at " + std::to_string(pc) + ": firmware type " + std::to_string(cmd.aux) +
                            " has no contract");
      } else {
        // A scalar handed over earlier stays with its command and is used on every later run of it
        // until another hand-over replaces it.
        const auto s = scalars_.find(pc);
        try {
          run_npu(mem_, npu_state_, cmd, s == scalars_.end() ? nullptr : &s->second);
        } catch (const DeviceError& e) {
          throw DeviceError(cmd.name + " command at " + std::to_string(pc) + ": " + e.what());
        }
      }
      // Only a direct self-link is caught here; longer cycles end at the step limit.
      if (next == pc)
        throw DeviceError(cmd.name + " command at " + std::to_string(pc) +
                          " links to itself: the device would wait there for ever");
      pc = next;
    }
  }

 private:
  std::string where(const qxfile::Command& cmd) const {
    return "Mcu command at " + std::to_string(cmd.offset) + " (op type " + std::to_string(cmd.aux) + ")";
  }

  // A record of the command's own op type that names the command comes first; otherwise a
  // Transpose record reached through the preceding firmware command is used.
  const qxfile::OpRecord& record_of(const qxfile::Command& cmd) const {
    const auto it = by_cmd_.find(cmd.offset);
    if (it != by_cmd_.end())
      for (const qxfile::OpRecord* r : it->second)
        if (r->op_type_id == static_cast<int32_t>(cmd.aux)) return *r;
    if (const auto m = mcu_named_.find(cmd.offset); m != mcu_named_.end()) return *m->second.front();
    throw DeviceError(where(cmd) + ": no op record of that type names the command");
  }

  const qxfile::OpRecord& input_of(const qxfile::Command& cmd, const qxfile::OpRecord& rec, std::size_t slot) const {
    if (slot >= rec.input_slots.size())
      throw DeviceError(where(cmd) + ": its record has no input slot " + std::to_string(slot));
    // Input slots hold op record offsets, resolved through ops.at, which gives null where no
    // record starts.
    const qxfile::OpRecord* in = c_.ops.at(rec.input_slots[slot]);
    if (!in)
      throw DeviceError(where(cmd) + ": input slot " + std::to_string(slot) + " holds " +
                        std::to_string(rec.input_slots[slot]) + ", where no op record starts");
    return *in;
  }

  std::vector<double> data_of(const qxfile::OpRecord& rec, int64_t count) {
    // Reads count elements from the record's output address in its address type; unwritten bytes
    // there stop the run.
    return mem_.read_exact(rec.addr_type, static_cast<int32_t>(rec.output_addr), count);
  }

  // Carries out the Mcu command at stream position k; returns where the run
  // goes on.
  int32_t mcu(std::size_t k) {
    const qxfile::Command& cmd = c_.npu[k];
    const qxfile::OpRecord& rec = record_of(cmd);
    // ints[0] is the flag word, 0 when the command has no ints.
    const int32_t flag = cmd.ints.empty() ? 0 : cmd.ints[0];
    try {
      switch (rec.op_type_id) {
        // Input slot 1 is the predicate: a nonzero first element picks attr[1], zero picks
        // attr[0], and the chosen word is the offset the run goes on at.
        case kSwitch: {
          if (rec.attr.size() != 2) throw DeviceError("its record has no two branch words");
          const qxfile::OpRecord& pred = input_of(cmd, rec, 1);
          const bool taken = data_of(pred, 1)[0] != 0.0;
          return static_cast<int32_t>(rec.attr[taken ? 1 : 0]);
        }
        case kLoopWait:
          // The loop wait always jumps to its exit word.
          if (rec.attr.size() != 1) throw DeviceError("its record has no exit word");
          return static_cast<int32_t>(rec.attr[0]);
        case kMergeFlag:
          // A branch flag writes 1.0 at its output; the Merge reads these flags and clears them
          // again.
          mem_.write_exact(rec.addr_type, static_cast<int32_t>(rec.output_addr), {1.0});
          return cmd.next;
        case kMerge:
          merge(cmd, rec);
          return cmd.next;
        case kSwitchBranch:
        case kSoftmaxRestore:
        case kDivRestore:
          return cmd.next;
        default:
          break;
      }
      // hand_over itself demands flag 1, so a hand-over op type without it stops the run.
      if (flag == 1 || rec.op_type_id == kSoftmaxHandOver || rec.op_type_id == kDivHandOver) return hand_over(k, rec);
      McuOp op;
      op.rec = &rec;
      // Inputs go to run_mcu in slot order, each as ops.at gives it.
      for (int32_t slot : rec.input_slots) op.inputs.push_back(c_.ops.at(slot));
      op.flag = flag;
      op.ops = &c_.ops;
      // false means run_mcu has no model for this op type.
      if (!run_mcu(mem_, op))
        throw DeviceError("op type " + std::to_string(rec.op_type_id) + " (op " + std::to_string(rec.op_id) +
                          ") has no contract");
      return cmd.next;
    } catch (const DeviceError& e) {
      // Prefixes the command's offset and op type to any error from the op.
      throw DeviceError(where(cmd) + ": " + e.what());
    }
  }

  // A Merge: its input slots name its branch flags; exactly one of them is
  // set, and the data of that flag's input (as many elements as the Merge's
  // shape has) becomes the Merge's output. Every flag is cleared again, so
  // that the next run of the Merge (a loop's next iteration) sees only the
  // branch that ran since.
  void merge(const qxfile::Command& cmd, const qxfile::OpRecord& rec) {
    if (rec.input_slots.empty()) throw DeviceError("a Merge without inputs");
    const qxfile::OpRecord* taken = nullptr;
    std::vector<const qxfile::OpRecord*> flags;
    for (std::size_t slot = 0; slot < rec.input_slots.size(); ++slot) {
      const qxfile::OpRecord& f = input_of(cmd, rec, slot);
      if (f.op_type_id != kMergeFlag)
        throw DeviceError("input slot " + std::to_string(slot) + " names op type " + std::to_string(f.op_type_id) +
                          ", no branch flag");
      flags.push_back(&f);
      // A flag of zero means its branch did not run since the last clear.
      if (data_of(f, 1)[0] == 0.0) continue;
      const qxfile::OpRecord* in = &input_of(cmd, f, 0);
      // A Merge may read one tensor in two slots (Merge(x, x)): both flags
      // are set and name the same data. Two different inputs set at once
      // mean two branches ran.
      if (taken && taken != in) throw DeviceError("the flags of more than one branch are set");
      taken = in;
    }
    if (!taken) throw DeviceError("no branch flag is set");
    // The chosen data is read before any flag or output is written.
    const std::vector<double> values = data_of(*taken, count_of(rec.shape));
    // Clearing every flag lets the next run of the Merge, in a loop, see only the branch taken
    // since.
    for (const qxfile::OpRecord* f : flags) mem_.write_exact(f->addr_type, static_cast<int32_t>(f->output_addr), {0.0});
    mem_.write_exact(rec.addr_type, static_cast<int32_t>(rec.output_addr), values);
  }

  // A hand-over: the values of the op's input go into the scalar words of
  // the commands that follow in the stream, one each, and the run goes on at
  // the first of them.
  int32_t hand_over(std::size_t k, const qxfile::OpRecord& rec) {
    // With three input values and the hand-over at position k, commands k+1 to k+3 get one value
    // each, and the run goes on at k+1.
    const qxfile::Command& cmd = c_.npu[k];
    if (cmd.ints.empty() || cmd.ints[0] != 1) throw DeviceError("a hand-over step without the flag 1");
    const qxfile::OpRecord& in = input_of(cmd, rec, 0);
    const std::vector<double> values = data_of(in, count_of(in.shape));
    // Every value needs its own following command in the stream, so k + values.size() must lie
    // inside it.
    if (values.empty() || k + values.size() >= c_.npu.size())
      throw DeviceError("fewer commands follow than the " + std::to_string(values.size()) + " values it hands over");
    for (std::size_t i = 0; i < values.size(); ++i) {
      const qxfile::Command& to = c_.npu[k + 1 + i];
      // A DivScalar takes the value itself; a OneMultiplier takes its reciprocal, so dividing by
      // it multiplies by the value.
      if (to.kind == qxformat::kDivScalar)
        scalars_[to.offset] = values[i];
      else if (to.kind == qxformat::kOneMultiplier)
        scalars_[to.offset] = 1.0 / values[i];
      else
        throw DeviceError("value " + std::to_string(i) + " goes to a " + to.name + " command, which takes none");
    }
    // The run goes on at the next command in the stream, not at cmd.next.
    return c_.npu[k + 1].offset;
  }

  const Container& c_;
  DeviceMemory& mem_;
  // Command offset to stream position.
  std::map<int32_t, std::size_t> index_;
  // Command offset to the op records whose cmd_addr names it.
  std::map<int32_t, std::vector<const qxfile::OpRecord*>> by_cmd_;
  std::map<int32_t, std::vector<const qxfile::OpRecord*>> mcu_named_;  // Mcu commands named through their firmware command
  std::map<int32_t, double> scalars_;  // values handed over, by command offset
  // Shared by all NPU commands and the series tables loaded before the run.
  NpuState npu_state_;
};

}  // namespace

RunResult run(const Container& c, const std::vector<std::vector<float>>& inputs, int64_t max_steps) {
  // Wrong input counts or sizes throw std::invalid_argument, which is not caught below.
  if (inputs.size() != c.inputs.size())
    throw std::invalid_argument("the program has " + std::to_string(c.inputs.size()) + " inputs, " +
                                std::to_string(inputs.size()) + " given");
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (static_cast<int64_t>(inputs[i].size()) != c.inputs[i].count)
      throw std::invalid_argument("input " + std::to_string(i) + " (" + c.inputs[i].name + ") takes " +
                                  std::to_string(c.inputs[i].count) + " values, " + std::to_string(inputs[i].size()) +
                                  " given");
  RunResult result;
  DeviceMemory mem(c.elem_bytes, kExpBits);
  try {
    // The common region is at least as long as the prepared CPU bytes, so the load below fits;
    // missing header lengths give empty regions.
    mem.add_region(kCommon, std::max<int64_t>(c.head.value("cpu_content_len", int64_t{0}), int64_t(c.cpu.size())));
    mem.add_region(kIn, c.head.value("cpu_in_len", int64_t{0}));
    mem.add_region(kOut, c.head.value("cpu_out_len", int64_t{0}));
    mem.load(kCommon, c.cpu);
    for (std::size_t i = 0; i < inputs.size(); ++i)
      mem.write(kIn, c.inputs[i].offset, inputs[i]);
    // Margins are marked after the inputs are written and before the run, so commands may read
    // padding that no command writes.
    mark_margins(c, mem);
    Runner(c, mem).run(max_steps, result);
    // Outputs are read after the run; an output byte the program never wrote makes this a
    // DeviceError.
    for (const Container::Io& o : c.outputs) result.outputs.push_back(mem.read(kOut, o.offset, o.count));
  } catch (const DeviceError& e) {
    // Any DeviceError becomes the result's error and the outputs are dropped, while steps and ran
    // keep their values.
    result.error = e.what();
    result.outputs.clear();
  }
  return result;
}

}  // namespace qdevice
