/*
 * Reads the settings file once into a YAML tree kept behind Impl. The read refuses an unreadable
 * file, invalid YAML, a top level that is not a mapping, and a key given twice. Each accessor then
 * looks up its setting in that tree on demand through get, which reports an absent or null node as
 * a SettingsError. The text, integer, list and mapping readers add the shape checks. Every refusal
 * goes through fail, so each message names the file.
 */
#include "compressed_config.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <set>

#include "quarlix/core/file_read.h"

namespace compressed_config {

struct CompressedConfig::Impl {
  YAML::Node root;
};

namespace {

[[noreturn]] void fail(const std::string& file, const std::string& what) {
  throw SettingsError("[ERROR] settings " + file + ": " + what);
}

// A plain decimal integer: optional sign, digits, nothing else.
bool parse_int(const std::string& text, int64_t& value) {
  // std::from_chars accepts a '-' but not a '+', so one leading '+' is skipped here; an empty text
  // or a lone '+' is refused before parsing.
  std::size_t start = (!text.empty() && text[0] == '+') ? 1 : 0;
  if (start == text.size()) return false;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // A value outside int64_t gives result_out_of_range and is refused; ptr == last refuses trailing
  // text, e.g. "12abc" stops at 'a'. from_chars does not skip spaces, so " 12" is refused too.
  return ec == std::errc() && ptr == last;
}

}  // namespace

CompressedConfig::CompressedConfig(const std::string& file_name)
    : file_name_(file_name), impl_(std::make_unique<Impl>()) {
  // A device, a FIFO, a directory or a file of more than 2 GiB is refused
  // before it is read.
  std::string text;
  const quarlix::files::ReadResult read = quarlix::files::read_regular_file(file_name, text);
  if (read.status != quarlix::files::ReadStatus::Ok) fail(file_name, "cannot read the file: " + read.reason());
  try {
    // YAML::Load throws on a syntax error; its message, with yaml-cpp's position mark, is kept
    // after "not valid YAML".
    impl_->root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    fail(file_name, std::string("not valid YAML: ") + e.what());
  }
  if (!impl_->root.IsMap()) fail(file_name, "must be a mapping of setting names to values");
  // Keys are compared by their scalar text, and the first repeat ends the read, so a file with one
  // key given twice fails at construction even if that setting is never asked for.
  std::set<std::string> seen;
  for (const auto& kv : impl_->root) {
    const std::string key = kv.first.Scalar();
    if (!seen.insert(key).second) fail(file_name, "setting " + key + " given twice");
  }
}

CompressedConfig::~CompressedConfig() = default;

namespace {

YAML::Node get(const YAML::Node& root, const std::string& file, const std::string& key) {
  // On a const node, operator[] does not add the key. An absent key gives an undefined node, and
  // an explicit null such as `key:` or `key: ~` also counts as missing.
  const YAML::Node node = root[key];
  if (!node.IsDefined() || node.IsNull()) fail(file, "missing setting " + key);
  return node;
}

std::string text(const YAML::Node& root, const std::string& file, const std::string& key) {
  const YAML::Node node = get(root, file, key);
  if (!node.IsScalar()) fail(file, "setting " + key + " must be a text");
  return node.Scalar();
}

int64_t integer(const YAML::Node& node, const std::string& file, const std::string& key) {
  int64_t value = 0;
  // yaml-cpp gives a quoted scalar the tag "!", so "12" in quotes is refused as text while a plain
  // 12 is read; any value parse_int accepts, negative or zero included, is returned unchecked.
  if (!node.IsScalar() || node.Tag() == "!" || !parse_int(node.Scalar(), value))
    fail(file, "setting " + key + " must be an integer");
  return value;
}

}  // namespace

std::string CompressedConfig::graph_file() const { return text(impl_->root, file_name_, "graph_file"); }

std::vector<std::pair<std::string, std::string>> CompressedConfig::expected_ops_name() const {
  const YAML::Node node = get(impl_->root, file_name_, "expected_ops_name");
  if (!node.IsMap()) fail(file_name_, "setting expected_ops_name must be a mapping of node names to variable names");
  std::vector<std::pair<std::string, std::string>> result;
  std::set<std::string> seen;
  for (const auto& kv : node) {
    if (!kv.first.IsScalar() || !kv.second.IsScalar())
      fail(file_name_, "setting expected_ops_name must be a mapping of node names to variable names");
    // A node name given twice is refused, but one variable name may stand under several nodes; the
    // pairs keep the file's order because they are appended while walking the mapping.
    if (!seen.insert(kv.first.Scalar()).second)
      fail(file_name_, "node " + kv.first.Scalar() + " named twice in expected_ops_name");
    result.emplace_back(kv.first.Scalar(), kv.second.Scalar());
  }
  return result;
}

std::string CompressedConfig::mode() const { return text(impl_->root, file_name_, "mode"); }

int64_t CompressedConfig::mode_bits() const {
  return integer(get(impl_->root, file_name_, "mode_bits"), file_name_, "mode_bits");
}

std::vector<int64_t> CompressedConfig::npu_unit() const {
  const YAML::Node node = get(impl_->root, file_name_, "npu_unit");
  const std::string what = "setting npu_unit must be a list of two positive integers";
  // Exactly two items, each a plain positive integer, e.g. [16, 16]; [16, 0], [16, "16"] or a
  // three-item list all fail with the one shared message.
  if (!node.IsSequence() || node.size() != 2) fail(file_name_, what);
  std::vector<int64_t> unit;
  for (const auto& item : node) {
    int64_t v = 0;
    if (!item.IsScalar() || item.Tag() == "!" || !parse_int(item.Scalar(), v) || v <= 0) fail(file_name_, what);
    unit.push_back(v);
  }
  return unit;
}

std::string CompressedConfig::compress_type() const { return text(impl_->root, file_name_, "compress_type"); }

int64_t CompressedConfig::quant_block_size() const {
  return integer(get(impl_->root, file_name_, "quant_block_size"), file_name_, "quant_block_size");
}

std::string CompressedConfig::output_data_type() const {
  return text(impl_->root, file_name_, "output_data_type");
}

std::string CompressedConfig::output_ckpt() const { return text(impl_->root, file_name_, "output_ckpt"); }

}  // namespace compressed_config
