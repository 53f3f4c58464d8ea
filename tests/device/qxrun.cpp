// qxrun CONTAINER IN_DIR OUT_DIR [--max-steps N]
//
// Runs a compiled container on the device model. IN_DIR/in<k>.bin holds the
// k-th model input of the header (io_type 0, in list order) as little-endian
// float32; the run writes OUT_DIR/out<k>.bin for the k-th output (io_type 1)
// and OUT_DIR/run.json: {"steps": N, "ran": [op ids], "error": null or text}.
// Exit status 0: the run reached its end; 1: the device stopped (the reason
// on stderr and in run.json); 2: usage error or malformed container.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine.h"

namespace {

constexpr int64_t kDefaultMaxSteps = 10'000'000;

int usage(const std::string& why) {
  std::cerr << "qxrun: " << why << "\nusage: qxrun CONTAINER IN_DIR OUT_DIR [--max-steps N]\n";
  return 2;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<float> floats(const std::string& bytes, const std::string& path) {
  if (bytes.size() % 4) throw std::runtime_error(path + " holds no whole float32 values");
  std::vector<float> v(bytes.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int64_t max_steps = kDefaultMaxSteps;
  std::vector<std::string> pos;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--max-steps") {
      if (i + 1 == args.size()) return usage("--max-steps needs a number");
      try {
        std::size_t used = 0;
        max_steps = std::stoll(args[i + 1], &used);
        if (used != args[i + 1].size() || max_steps < 0) throw std::invalid_argument("");
      } catch (const std::exception&) {
        return usage("--max-steps takes a number of commands, not " + args[i + 1]);
      }
      ++i;
    } else {
      pos.push_back(args[i]);
    }
  }
  if (pos.size() != 3) return usage("three paths expected");
  const std::string &container_path = pos[0], &in_dir = pos[1], &out_dir = pos[2];

  qdevice::Container c;
  std::vector<std::vector<float>> inputs;
  try {
    c = qdevice::read_container(slurp(container_path));
    for (std::size_t k = 0; k < c.inputs.size(); ++k) {
      const std::string path = in_dir + "/in" + std::to_string(k) + ".bin";
      inputs.push_back(floats(slurp(path), path));
    }
  } catch (const std::exception& e) {
    std::cerr << "qxrun: " << e.what() << "\n";
    return 2;
  }
  qdevice::RunResult r;
  try {
    r = qdevice::run(c, inputs, max_steps);
  } catch (const std::invalid_argument& e) {
    std::cerr << "qxrun: " << e.what() << "\n";
    return 2;
  }
  try {
    for (std::size_t k = 0; k < r.outputs.size(); ++k) {
      const auto& v = r.outputs[k];
      put(out_dir + "/out" + std::to_string(k) + ".bin",
          std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
    }
    nlohmann::json info = {{"steps", r.steps}, {"ran", r.ran}, {"error", nullptr}};
    if (!r.error.empty()) info["error"] = r.error;
    put(out_dir + "/run.json", info.dump() + "\n");
  } catch (const std::exception& e) {
    std::cerr << "qxrun: " << e.what() << "\n";
    return 2;
  }
  if (!r.error.empty()) {
    std::cerr << "qxrun: " << r.error << "\n";
    return 1;
  }
  return 0;
}
