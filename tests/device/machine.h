// The device model's container, memory and runner (contract: the sections
// "NPU commands on the device" and "Running a program" of
// platform/quarlix/FORMAT.md).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode.h"
#include "device.h"

namespace qdevice {

// Address types of the data regions.
constexpr uint32_t kCommon = 1, kNpu = 2, kIn = 3, kOut = 4;

// The program part of an "NPUB" container: header, command stream, prepared
// CPU image, op records (debug information is not read).
struct Container {
  nlohmann::json head;
  std::vector<qxfile::Command> npu;  // in stream order
  std::vector<uint8_t> cpu;
  qxfile::OpStream ops;
  int elem_bytes = 4;  // device element bytes, from the op stream
  int32_t entry = -1;  // where the run starts: the first group's start

  // The model inputs (io_type 0) and outputs (io_type 1) of the header, in
  // list order: their place in the input or output region and element count.
  struct Io {
    std::string name;
    int64_t offset = 0;
    int64_t count = 1;
  };
  std::vector<Io> inputs, outputs;
};

// Reads a container; std::runtime_error when it is malformed.
Container read_container(const std::string& file);

// The device's data memory: one byte array per region with a mask of the
// bytes written so far.
class DeviceMemory : public Memory {
 public:
  DeviceMemory(int elem_bytes, int exp_bits) : elem_(elem_bytes), exp_bits_(exp_bits) {}
  void add_region(uint32_t type, int64_t bytes);
  // Loads `bytes` at the start of a region and marks them written.
  void load(uint32_t type, const std::vector<uint8_t>& bytes);
  // Marks bytes as written without changing them (they hold the zeros the
  // region started with).
  void mark_zero(uint32_t type, int64_t offset, int64_t bytes);

  std::vector<float> read(uint32_t addr_type, int64_t offset, int64_t count) override;
  void write(uint32_t addr_type, int64_t offset, const std::vector<float>& values) override;
  int elem_bytes() const override { return elem_; }
  int exp_bits() const override { return exp_bits_; }

  // As read/write, with values in double precision: a result is rounded once,
  // straight to the device element.
  std::vector<double> read_exact(uint32_t addr_type, int64_t offset, int64_t count);
  void write_exact(uint32_t addr_type, int64_t offset, const std::vector<double>& values);

  // A device element from / to its raw bytes.
  double from_element(const uint8_t* p) const;
  void to_element(double v, uint8_t* p) const;

 private:
  struct Region {
    std::vector<uint8_t> bytes;
    std::vector<bool> written;
  };
  Region& region(uint32_t type, int64_t offset, int64_t bytes, const char* what);
  std::map<uint32_t, Region> regions_;
  int elem_, exp_bits_;
};

struct RunResult {
  int64_t steps = 0;
  std::vector<int32_t> ran;                 // op ids, in the order their first command ran
  std::string error;                        // empty: the run reached its end
  std::vector<std::vector<float>> outputs;  // the model outputs, on success
};

// Runs `c` on `inputs` (one float32 array per model input, in header order;
// std::invalid_argument when their number or sizes differ from the header).
RunResult run(const Container& c, const std::vector<std::vector<float>>& inputs, int64_t max_steps);

// What the NPU keeps between commands: the series tables loaded so far, by
// (type id, index bits).
struct NpuState {
  struct SeriesTable {
    double span[4] = {};
    float p_value[36] = {};
    int32_t rank = 0;
  };
  std::map<std::pair<int32_t, uint32_t>, SeriesTable> tables;
};

// Loads the series table `cmd` (a Maclaurin command) carries, unless a table
// of its key is loaded already. The device loads every table the stream
// carries when it loads the program, before the run starts: a table is the
// session's, not the run's, whichever branch its carrier stands in.
void load_series_table(const DeviceMemory& mem, NpuState& state, const qxfile::Command& cmd);

// One NPU command (kinds 1 to 16) on `mem`; `scalar`, when set, replaces the
// command's divisor or multiplier (a value handed over at run time).
// DeviceError when the command breaks its contract.
void run_npu(DeviceMemory& mem, NpuState& state, const qxfile::Command& cmd, const double* scalar);

// The 16-bit exponent width of the device elements in 16-bit mode.
constexpr int kExpBits = 5;

}  // namespace qdevice
