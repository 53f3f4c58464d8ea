// Hand-built op records over a fake memory, for the MCU model's unit tests.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "decode.h"
#include "device.h"
#include "fake_memory.h"

namespace qtestdev {

struct Bench {
  FakeMemory mem;
  std::deque<qxfile::OpRecord> recs;  // stable addresses
  qxfile::OpStream stream;            // the same records, for ops that follow inputs

  explicit Bench(int elem_bytes = 4, int exp_bits = 5) : mem(elem_bytes, exp_bits) {
    for (uint32_t t : {1u, 3u, 4u}) mem.add_region(t, 4096);
  }

  // A record of `type` with data of `shape` at `offset` of region `addr_type`.
  const qxfile::OpRecord& op(int32_t type, const std::vector<int32_t>& shape, uint32_t addr_type, uint32_t offset,
                             const std::vector<uint32_t>& attr = {}, const std::vector<int32_t>& slots = {}) {
    qxfile::OpRecord r;
    r.offset = static_cast<int32_t>(recs.size() * 64);
    r.op_id = static_cast<int32_t>(recs.size());
    r.op_type_id = type;
    r.output_addr = offset;
    r.addr_type = addr_type;
    r.shape = shape;
    r.dim_num = static_cast<int32_t>(shape.size());
    r.attr = attr;
    r.attr_size = static_cast<uint32_t>(4 * attr.size());
    r.input_slots = slots;
    r.input_ops_num = static_cast<int32_t>(slots.size());
    recs.push_back(r);
    stream.records.push_back(r);
    stream.count = static_cast<uint32_t>(stream.records.size());
    return recs.back();
  }

  // A model input (region 3) or constant (region 1) holding `values`.
  const qxfile::OpRecord& data(const std::vector<int32_t>& shape, const std::vector<float>& values,
                               uint32_t addr_type = 3, uint32_t offset = 0) {
    mem.write(addr_type, offset, values);
    return op(16, shape, addr_type, offset);
  }

  bool run(const qxfile::OpRecord& r, const std::vector<const qxfile::OpRecord*>& inputs, int32_t flag = 0) {
    qdevice::McuOp op;
    op.rec = &r;
    op.inputs = inputs;
    op.flag = flag;
    op.ops = &stream;
    return qdevice::run_mcu(mem, op);
  }

  std::vector<float> out(const qxfile::OpRecord& r) {
    int64_t n = 1;
    for (int32_t d : r.shape) n *= d;
    return mem.read(r.addr_type, r.output_addr, n);
  }
};

}  // namespace qtestdev
