#include "quarlix/config/config.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/stubs/logging.h>
#include <fcntl.h>
#include <openssl/md5.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "quarlix/config/config_output_file.h"
#include "quarlix/config/config_util.h"
#include "quarlix/config/config_yaml.h"
#include "quarlix/config/snapshot.h"
#include "quarlix/core/cleanup.h"
#include "quarlix/core/compile_once.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/file_read.h"
#include "quarlix/core/file_unchanged.h"
#include "quarlix/core/nul_name.h"
#include "quarlix/core/pyformat.h"
#include "tensorflow/core/framework/graph.pb.h"

namespace quarlix {

const std::string Config::VERSION = "1.0.3";

// Values held from the loading of the module until Config::config runs.
// Value() is "no value" (also for the fields that are not set until then).
Value Config::NPU_UNIT = Value("");
Value Config::DEBUG_INFO_ENABLE = Value(false);
Value Config::COMPRESS_ENABLE = Value(false);
Value Config::COMPRESS_QUANT_BITS = Value(0);
Value Config::COMPRESS_TYPE = Value("LINEAR");
Value Config::QUANT_BLOCK_SIZE;
Value Config::FLOAT16_ENABLE = Value(false);
Value Config::FLOAT16_EXP_BITS = Value(0);
Value Config::SECURE_ENABLE = Value(false);
Value Config::OUTPUT_TYPE = Value("");
Value Config::C_CODE_PREFIX;
Value Config::OUTPUT_FILE = Value("");
Value Config::INPUT_OPS = Value::map();
Value Config::OUTPUT_OPS = Value(Sequence());
Value Config::INPUT_DATA;
Value Config::PB_FILE = Value("");
Value Config::INPUT_GRAPH = Value("");
Value Config::INPUT_CKPT = Value("");
Value Config::FIX_CACHE;
Value Config::ZRK = Value(false);
Value Config::ACT_FUNC_USE_NPU = Value(true);

Value Config::VERBOSE = Value(false);
std::string Config::CONFIG_DIR;
std::shared_ptr<tensorflow::GraphDef> Config::GRAPH_DEF;
std::string Config::PB_MD5;
int64_t Config::FLOAT_SIZE = -1;
ElementType Config::FLOAT_ELEMENT_TYPE = ElementType::Float32;
Value Config::_yaml_config;

namespace {

const char kParseYamlError[] = "[ERROR] parse yaml error";

using files::has_nul;

// The refusal of the setting `key` naming a file by a name holding a NUL.
std::string nul_name_error(const char* key, const std::string& name) {
  return std::string("[ERROR] config ") + key + " error, the file name " + files::shown_name(name) +
         " holds a NUL character";
}

// MD5 of `data` in 32 lower-case hexadecimal digits; throws on failure.
// OpenSSL's plain MD5 routines: its EVP layer would first load the provider
// machinery (about a millisecond and 2 MB of every compile) for this one
// digest.
std::string md5_hex(std::string_view data) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  constexpr unsigned len = MD5_DIGEST_LENGTH;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5_CTX ctx;
  if (MD5_Init(&ctx) != 1 || MD5_Update(&ctx, data.data(), data.size()) != 1 || MD5_Final(digest, &ctx) != 1)
    throw Error("MD5 digest failed");
#pragma GCC diagnostic pop
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < len; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0F];
  }
  return text;
}

// The text of a model path setting; a path that has no value or is not a
// text can't be formed, which the caller sees as an error.
const std::string& path_text(const Value& v, const char* key) {
  if (v.is_str()) return v.as_str();
  if (v.is_null())
    throw TypeError(std::string("config ") + key +
                    " has no value: name the model with PB_FILE, or with INPUT_GRAPH and INPUT_CKPT");
  throw TypeError(std::string("config ") + key + " must be a path text, not " + v.kind_name());
}

// Seconds since the epoch as a double, rounded the way Python's time.time()
// rounds the clock's nanoseconds.
double now_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  if (ns % 1000000000 == 0) return static_cast<double>(ns / 1000000000);
  return static_cast<double>(ns) / 1e9;
}

// A model file cut short while it is mapped: a read of a page beyond its new
// end raises SIGBUS. While a mapping is being read, that signal is caught:
// the pages from the faulting one to the end of the mapping are replaced by
// zeros (the read goes on, and its result is thrown away) and the cut is
// noted. A SIGBUS of anything else goes to the handler there was before.
class MappedModelGuard {
 public:
  MappedModelGuard(const void* begin, std::size_t size) {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    g_begin = reinterpret_cast<uintptr_t>(begin);
    g_end = g_begin + (size + page - 1) / page * page;
    g_page = page;
    g_cut = 0;
    struct sigaction act {};
    act.sa_sigaction = on_sigbus;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    ::sigaction(SIGBUS, &act, &g_previous);
  }
  ~MappedModelGuard() {
    ::sigaction(SIGBUS, &g_previous, nullptr);
    g_begin = g_end = 0;
  }
  MappedModelGuard(const MappedModelGuard&) = delete;
  MappedModelGuard& operator=(const MappedModelGuard&) = delete;

  // Some of the mapping was gone while it was read.
  static bool cut() { return g_cut != 0; }

 private:
  static void on_sigbus(int sig, siginfo_t* info, void* /*context*/) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (info->si_code > 0 && at >= g_begin && at < g_end) {
      const uintptr_t from = at / g_page * g_page;
      if (::mmap(reinterpret_cast<void*>(from), g_end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                 0) != MAP_FAILED) {
        g_cut = 1;
        return;
      }
    }
    // Not ours: the handler before gets it (a fault comes again on return).
    ::sigaction(SIGBUS, &g_previous, nullptr);
    if (info->si_code <= 0) ::raise(sig);
  }

  static inline uintptr_t g_begin = 0, g_end = 0, g_page = 4096;
  static inline volatile sig_atomic_t g_cut = 0;
  static inline struct sigaction g_previous {};
};

// The bytes of a model file. A large one is mapped read-only, so that its
// bytes are neither copied nor given fresh memory (malloc would map a block
// of its own for them); a smaller one is read straight into heap memory of
// its size, which serves again once it is given back. A file that reports
// no size, that grew since it was looked at or that fails to read is read
// whole as files::read_regular_fd reads (with its checks). The file's state
// is taken before its first byte is read (files::take_state); changed()
// says whether what was read of it may not be the model: a mapped file lost
// pages while they were read, or the file is another one, or was written,
// cut or given another size since (a file written over in place while it is
// parsed gives a mix of the two models, which may parse).
class ModelBytes {
 public:
  ModelBytes() = default;
  ModelBytes(const ModelBytes&) = delete;
  ModelBytes& operator=(const ModelBytes&) = delete;
  ~ModelBytes() {
    guard_.reset();
    if (map_ != nullptr) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
  }

  // `own`: a file this process made new and wrote, read without waiting
  // for its change time to age (see files::take_state).
  files::ReadStatus load(const std::string& path, bool nofollow, bool own) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0));
    if (fd_ < 0) return files::ReadStatus::CantOpen;
    struct stat st {};
    constexpr off_t kMapFrom = off_t{32} << 20;
    bool loaded = false;
    const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
      if (!files::take_state(fd_, &state_, !own)) {
        unsettled_ = true;  // still being written: nothing is read
        return files::ReadStatus::Ok;
      }
      proven_ = true;
      if (state_.size > 0 && state_.size <= files::kMaxInputBytes) {
        const auto size = static_cast<std::size_t>(state_.size);
        loaded = state_.size >= kMapFrom ? map(size) : read_sized(size);
      }
    }
    if (!loaded) {
      if (regular && ::lseek(fd_, 0, SEEK_SET) != 0) return files::ReadStatus::ReadFailed;
      return files::read_regular_fd(fd_, read_, files::kMaxInputBytes).status;
    }
    return files::ReadStatus::Ok;
  }
  std::string_view bytes() const {
    if (map_ != nullptr) return std::string_view(static_cast<const char*>(map_), size_);
    if (owned_ != nullptr) return std::string_view(owned_.get(), size_);
    return std::string_view(read_);
  }
  // What was read may not be the model the file held when it was opened.
  bool changed() const {
    if (unsettled_) return true;
    if (map_ != nullptr && MappedModelGuard::cut()) return true;
    return proven_ && !files::unchanged(fd_, state_);
  }

 private:
  bool map(std::size_t size) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) return false;
    map_ = map;
    size_ = size;
    guard_ = std::make_unique<MappedModelGuard>(map_, size_);
    test_points::pause_here("model-mapped");
    return true;
  }

  // Reads the `size` bytes of the file into a buffer that is not cleared
  // first (the bytes would otherwise be written twice); false when the file
  // holds more than that or can't be read.
  bool read_sized(std::size_t size) {
    // One byte of room more: a file that grew fills it.
    auto data = std::make_unique_for_overwrite<char[]>(size + 1);
    std::size_t got = 0;
    while (got <= size) {
      const ssize_t n = ::read(fd_, data.get() + got, size + 1 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > size) return false;
    owned_ = std::move(data);
    size_ = got;
    return true;
  }

  files::FileState state_;
  bool proven_ = false;     // state_ was taken
  bool unsettled_ = false;  // the file kept changing: not read
  void* map_ = nullptr;
  int fd_ = -1;
  std::unique_ptr<MappedModelGuard> guard_;
  std::unique_ptr<char[]> owned_;
  std::size_t size_ = 0;
  std::string read_;
};

// Block size of the arena a model is parsed on.
constexpr std::size_t kArenaBlock = 64 << 10;

// Makes GRAPH_DEF the model parsed from `pb_file` (a model that fails to
// parse leaves it as it was) and, with `cal_md5`, digests the same bytes into
// PB_MD5 (only after the parse succeeded). `frozen`: the model is this
// compile's own frozen checkpoint, a plain file it made new (never read
// through a link) and wrote a moment ago.
void parse_pb(const std::string& pb_file, bool cal_md5, bool frozen) {
  if (has_nul(pb_file)) throw ExitError("[ERROR] PB_FILE error: " + files::shown_name(pb_file));
  ModelBytes model;
  // Only a regular file is read, and one of more than 2 GiB can't be a
  // GraphDef: refused before a byte of it is read.
  const files::ReadStatus read = model.load(pb_file, frozen, frozen);
  if (read == files::ReadStatus::TooLarge) throw ExitError("[ERROR] PB_FILE error: " + pb_file);
  if (read != files::ReadStatus::Ok) throw ExitError("[ERROR] PB_FILE can't be found: " + pb_file);
  const std::string_view bytes = model.bytes();
  // The model's messages live on an arena that the graph's pointer owns: one
  // allocation per block instead of one per message, freed in one go.
  google::protobuf::ArenaOptions options;
  options.start_block_size = kArenaBlock;
  options.max_block_size = kArenaBlock;
  auto arena = std::make_shared<google::protobuf::Arena>(options);
  auto* graph = google::protobuf::Arena::CreateMessage<tensorflow::GraphDef>(arena.get());
  std::string digest;
  try {
    // A bad model is reported by our one line; keep the protobuf library's
    // own diagnostics (invalid UTF-8 in a name, ...) off the console.
    google::protobuf::LogSilencer quiet;
    if (model.changed()) throw Error("the model is being written");
    if (!graph->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) throw Error("not a GraphDef");
    if (cal_md5) digest = md5_hex(bytes);
    // The bytes parsed and digested are the file's only if it is the file
    // opened, unchanged since before its first byte was read.
    if (model.changed()) throw Error("the model changed while it was read");
  } catch (const std::exception&) {
    throw ExitError("[ERROR] PB_FILE error: " + pb_file);
  }
  Config::GRAPH_DEF = std::shared_ptr<tensorflow::GraphDef>(std::move(arena), graph);
  if (cal_md5) Config::PB_MD5 = digest;
}

// The checkpoint is left to the freezer, which reports what it can't read;
// only a name no file can have is refused here, before the freezer makes its
// temporary model.
void check_graph(const std::string& graph_file, const std::string& ckpt_file) {
  struct stat st {};
  if (has_nul(graph_file) || ::stat(graph_file.c_str(), &st) != 0)
    throw ExitError("[ERROR] GRAPH_FILE can't be found: " + files::shown_name(graph_file));
  if (has_nul(ckpt_file)) throw ExitError(nul_name_error("INPUT_CKPT", ckpt_file));
}

bool one_of(const Value& v, std::initializer_list<const char*> texts) {
  if (!v.is_str()) return false;
  for (const char* t : texts)
    if (v.as_str() == t) return true;
  return false;
}

// A setting compared as a number in the range checks: booleans count as 0
// and 1; anything that is not a whole finite number has no value here, so
// the check refuses it (the settings record takes these as 32-bit integers).
std::optional<int64_t> whole_number(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    double d = v.as_float();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

bool is_true(const Value& v) { return v.is_bool() && v.as_bool(); }

// The compile's ops point into the loaded model and read the settings to
// the end: loading another configuration after a compile has started would
// free the model under them.
void refuse_after_compile() {
  if (compile_once::claimed())
    throw Error("[ERROR] one compile per process: the configuration can't be loaded again after a compile");
}

// The output must not be one of the files the compile reads: writing it
// would replace that input. An output named with a NUL is refused first (no
// check may see the name cut short); input paths that can't name a file (not
// a text, a NUL inside) are left to the steps that read them.
void refuse_output_over_inputs(const std::string& config_file) {
  if (Config::OUTPUT_FILE.is_str() && has_nul(Config::OUTPUT_FILE.as_str()))
    throw ExitError(nul_name_error("OUTPUT_FILE", Config::OUTPUT_FILE.as_str()));
  auto usable = [](const Value& v) { return v.is_str() && !v.as_str().empty() && !has_nul(v.as_str()); };
  if (!usable(Config::OUTPUT_FILE)) return;
  std::vector<config_output::Input> inputs;
  if (!has_nul(config_file)) inputs.push_back({"the configuration file " + config_file, config_file});
  const auto in_config_dir = [](const Value& v) { return config_util::join_path(Config::CONFIG_DIR, v.as_str()); };
  const auto add = [&](const char* key, const Value& v) {
    if (usable(v)) inputs.push_back({key + (" " + in_config_dir(v)), in_config_dir(v)});
  };
  if (Config::PB_FILE.truthy()) {
    add("PB_FILE", Config::PB_FILE);
  } else {
    add("INPUT_GRAPH", Config::INPUT_GRAPH);
    if (usable(Config::INPUT_CKPT))
      for (auto& input : config_output::checkpoint_inputs(in_config_dir(Config::INPUT_CKPT))) inputs.push_back(input);
  }
  config_output::refuse_output_over_inputs(Config::OUTPUT_FILE.as_str(), inputs);
}

}  // namespace

void Config::parse_config(const std::string& config_file, const Value& config_para) {
  refuse_after_compile();
  CONFIG_DIR = config_util::dirname(config_file);
  if (has_nul(config_file)) throw ExitError(kParseYamlError);
  std::string text;
  // Anything but a regular file of at most 2 GiB (a device, a FIFO, a
  // directory) is refused before it is read.
  if (files::read_regular_file(config_file, text).status != files::ReadStatus::Ok)
    throw ExitError("[ERROR] can't open config file: \"" + config_file + "\"");
  Value doc;
  // Keys this compiler doesn't read may hold any value, integers too wide for
  // 64 bits among them; a key it reads holding one is refused by name.
  std::vector<yaml::WideInteger> wide;
  try {
    doc = yaml::parse_document(text, &wide);
  } catch (const yaml::ParseError&) {
    throw ExitError(kParseYamlError);
  }
  if (!doc.is_map()) throw ExitError(kParseYamlError);
  _yaml_config = doc;
  const Mapping& m = doc.as_map();
  auto get = [&m, &wide](const char* key, Value absent) -> Value {
    for (const auto& w : wide)
      if (w.key == key)
        throw ExitError(std::string("[ERROR] config ") + key + " error, the integer " + w.text +
                        " does not fit in 64 bits");
    const Value* v = m.find(std::string_view(key));
    return v != nullptr ? *v : absent;
  };
  NPU_UNIT = get("NPU_UNIT", Value());
  DEBUG_INFO_ENABLE = get("DEBUG_INFO_ENABLE", false);
  COMPRESS_ENABLE = get("COMPRESS", Value());
  COMPRESS_QUANT_BITS = get("COMPRESS_QUANT_BITS", Value());
  COMPRESS_TYPE = get("COMPRESS_TYPE", "LINEAR");
  QUANT_BLOCK_SIZE = get("QUANT_BLOCK_SIZE", -1);
  FLOAT16_ENABLE = get("FLOAT16", false);
  FLOAT16_EXP_BITS = get("FLOAT16_EXP_BITS", Value());
  SECURE_ENABLE = get("SECURE", Value());
  OUTPUT_TYPE = get("OUTPUT_TYPE", "raw");
  C_CODE_PREFIX = get("C_CODE_PREFIX", "");
  OUTPUT_FILE = get("OUTPUT_FILE", Value());
  INPUT_OPS = get("INPUT_OPS", Value());
  OUTPUT_OPS = get("OUTPUT_OPS", Value());
  INPUT_DATA = get("INPUT_DATA", Value::map());
  PB_FILE = get("PB_FILE", Value());
  INPUT_GRAPH = get("INPUT_GRAPH", Value());
  INPUT_CKPT = get("INPUT_CKPT", Value());
  FIX_CACHE = get("FIX_CACHE", true);
  ZRK = get("ZRK", false);
  ACT_FUNC_USE_NPU = get("ACT_FUNC_USE_NPU", true);
  GRAPH_DEF = std::make_shared<tensorflow::GraphDef>();

  if (!config_para.is_map()) throw KeyError("'VERBOSE'");
  VERBOSE = config_para.as_map().at("VERBOSE");
}

void Config::parse_para() {
  refuse_after_compile();
  if (PB_FILE.truthy()) {
    std::string real_pb_file = config_util::join_path(CONFIG_DIR, path_text(PB_FILE, "PB_FILE"));
    parse_pb(real_pb_file, true, false);
  } else {
    std::string real_graph_file = config_util::join_path(CONFIG_DIR, path_text(INPUT_GRAPH, "INPUT_GRAPH"));
    std::string real_ckpt_file = config_util::join_path(CONFIG_DIR, path_text(INPUT_CKPT, "INPUT_CKPT"));
    check_graph(real_graph_file, real_ckpt_file);
    std::string real_pb_ckpt_file = config_util::temp_model_name(now_seconds());
    if (!snapshot::freeze_pb(real_graph_file, real_ckpt_file, real_pb_ckpt_file, OUTPUT_OPS))
      throw Error("freeze pb error");
    // The frozen model is this compile's own: it goes whether or not it
    // reads as a model.
    auto remove_frozen = [&real_pb_ckpt_file] {
      cleanup::Lock lock;  // the freezer listed it for removal on a stop signal
      cleanup::drop(real_pb_ckpt_file);
      return ::unlink(real_pb_ckpt_file.c_str()) == 0 || errno == ENOENT;
    };
    try {
      // The freezer made this file in the shared working directory: read it
      // only if it is a plain file, never through a link planted there.
      parse_pb(real_pb_ckpt_file, false, true);
    } catch (...) {
      remove_frozen();
      throw;
    }
    PB_MD5.clear();  // a frozen model has no MD5 identity
    if (!remove_frozen())
      throw Error("can't remove the temporary model " + real_pb_ckpt_file + ": " + std::strerror(errno));
  }
  if (ZRK.truthy()) {
    FLOAT_SIZE = 2;
    FLOAT_ELEMENT_TYPE = ElementType::UInt16;
  } else {
    FLOAT_SIZE = 4;
    FLOAT_ELEMENT_TYPE = ElementType::Float32;
  }
}

void Config::check_config() {
  auto fail = [](const std::string& text) { throw ExitError(text); };

  if (!one_of(NPU_UNIT, {"NPU16", "NPU32", "NPU64"}))
    fail("[ERROR] config NPU_UNIT error, must be a value of \"NPU16\", \"NPU32\", \"NPU64\"");
  if (!SECURE_ENABLE.is_bool()) fail("[ERROR] config SECURE error, must be bool type");
  if (!COMPRESS_ENABLE.is_bool()) fail("[ERROR] config COMPRESS error, must be bool type");
  if (is_true(COMPRESS_ENABLE)) {
    auto bits = whole_number(COMPRESS_QUANT_BITS);
    if (!bits || *bits < 4 || *bits > 10) fail("[ERROR] config COMPRESS_QUANT_BITS error, must be a value in 4 - 10");
  }
  if (!one_of(COMPRESS_TYPE, {"LINEAR", "TRIANGLE", "GAUSSIAN"}))
    fail("[ERROR] config COMPRESS_TYPE error, must be \"LINEAR\", \"TRIANGLE\" or \"GAUSSIAN\"");
  if (!FLOAT16_ENABLE.is_bool()) fail("[ERROR] config FLOAT16 error, must be bool type");
  if (is_true(FLOAT16_ENABLE) && is_true(COMPRESS_ENABLE))
    fail("[ERROR] config FLOAT16 error, FLOAT16 is not supported when compress enabled");
  {
    auto block = whole_number(QUANT_BLOCK_SIZE);
    if (!block || *block == 0 || *block < -1)
      fail("[ERROR] config QUANT_BLOCK_SIZE error, QUANT_BLOCK_SIZE should be >0 or -1");
  }
  if (is_true(FLOAT16_ENABLE)) {
    auto bits = whole_number(FLOAT16_EXP_BITS);
    if (!bits || *bits < 1 || *bits > 8) fail("[ERROR] config FLOAT16_EXP_BITS error, must be a value in 1 - 8");
  }
  if (!one_of(OUTPUT_TYPE, {"raw", "c_code"})) fail("[ERROR] config OUTPUT_TYPE error, must be raw type");
  if (FIX_CACHE.is_null()) fail("[ERROR] config FIX_CACHE error, FIX_CACHE should be a bool");
  if (!ZRK.is_bool()) fail("[ERROR] config ZRK error, must be bool type");
  if (!ACT_FUNC_USE_NPU.is_bool()) fail("[ERROR] config ACT_FUNC_USE_NPU error, must be bool type");
  if (!VERBOSE.is_bool()) fail("[ERROR] config VERBOSE error, must be bool type");

  if (!INPUT_OPS.is_map()) fail("[ERROR] config INPUT_OPS error, must be a map of op name to shape");
  // The few configured names are looked for in one walk over the nodes.
  // The walk ends once every name is found; a node name of a length no
  // configured name has is passed over without a lookup (lengths of 63 and
  // more share one mark).
  std::unordered_map<std::string_view, bool> found;
  uint64_t lengths = 0;
  auto length_mark = [](std::size_t size) { return uint64_t{1} << std::min<std::size_t>(size, 63); };
  for (const auto& [name, shape] : INPUT_OPS.as_map())
    if (name.is_str() && found.emplace(name.as_str(), false).second) lengths |= length_mark(name.as_str().size());
  std::size_t left = found.size();
  if (GRAPH_DEF && left != 0)
    for (const auto& node : GRAPH_DEF->node()) {
      if ((lengths & length_mark(node.name().size())) == 0) continue;
      auto it = found.find(node.name());
      if (it == found.end() || it->second) continue;
      it->second = true;
      if (--left == 0) break;
    }
  for (const auto& [name, shape] : INPUT_OPS.as_map()) {
    if (!name.is_str() || !found.at(name.as_str()))
      fail("[ERROR] config INPUT_OPS error, no input op called \"" + py::str(name) + "\"");
  }
}

void Config::config(const std::string& config_file, const Value& config_para) {
  try {
    parse_config(config_file, config_para);
    refuse_output_over_inputs(config_file);
    parse_para();
    check_config();
  } catch (const ExitError& e) {
    exit_with_message(e.what());
  }
}

}  // namespace quarlix
