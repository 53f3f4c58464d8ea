// Config: the process-wide configuration of one compile. Class-level state
// only; no Config object is ever made. Filled by Config::config and read by
// everything else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quarlix/core/value.h"

namespace tensorflow {
class GraphDef;
}

namespace quarlix {

// Element type of device data arrays.
enum class ElementType { Float32, UInt16 };

class Config {
 public:
  Config() = delete;

  // The compiler's version, written into every output.
  static const std::string VERSION;

  // Settings read from the YAML file, stored as the YAML reader typed them
  // (unconverted, unchecked until check_config). A key present with a null
  // value stores Value() (no value).
  static Value NPU_UNIT;
  static Value DEBUG_INFO_ENABLE;
  static Value COMPRESS_ENABLE;      // key COMPRESS
  static Value COMPRESS_QUANT_BITS;
  static Value COMPRESS_TYPE;
  static Value QUANT_BLOCK_SIZE;
  static Value FLOAT16_ENABLE;       // key FLOAT16
  static Value FLOAT16_EXP_BITS;
  static Value SECURE_ENABLE;        // key SECURE
  static Value OUTPUT_TYPE;
  static Value C_CODE_PREFIX;
  static Value OUTPUT_FILE;
  static Value INPUT_OPS;
  static Value OUTPUT_OPS;
  static Value INPUT_DATA;
  static Value PB_FILE;
  static Value INPUT_GRAPH;
  static Value INPUT_CKPT;
  static Value FIX_CACHE;
  static Value ZRK;
  static Value ACT_FUNC_USE_NPU;

  // From the caller's settings, stored unchanged (validated by check_config).
  static Value VERBOSE;
  // Directory part of the configuration file's path.
  static std::string CONFIG_DIR;
  // The loaded model; null until parse_config makes a new empty one.
  static std::shared_ptr<tensorflow::GraphDef> GRAPH_DEF;
  // MD5 of the model file (32 lower-case hex digits); empty for a model frozen
  // from a checkpoint.
  static std::string PB_MD5;
  // Bytes per device data element: 2 with ZRK, 4 without; -1 until loaded.
  static int64_t FLOAT_SIZE;
  static ElementType FLOAT_ELEMENT_TYPE;
  // The whole top-level mapping of the configuration file.
  static Value _yaml_config;

  // The entry: parse_config, parse_para, check_config, nothing caught between.
  // Configuration and model-file errors print their "[ERROR] ..." line on
  // stdout and end the process with status 1; the failures the caller must see
  // (a missing "VERBOSE", a model path that is not text, a failed freeze, ...)
  // propagate as exceptions. Once a compile has started in the process
  // (compiler::run) it throws Error instead: one compile per process.
  static void config(const std::string& config_file, const Value& config_para);

  // The three steps. They throw ExitError where the process must end, so they
  // can be tested without ending the test process; config() turns ExitError
  // into print + exit.
  static void parse_config(const std::string& config_file, const Value& config_para);
  static void parse_para();
  static void check_config();
};

}  // namespace quarlix
