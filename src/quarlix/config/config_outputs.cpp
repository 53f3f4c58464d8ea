#include "quarlix/config/config_outputs.h"

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/pyformat.h"
#include "quarlix/core/utf8.h"

namespace quarlix {

std::vector<OutputName> output_names(const Value& output_ops) {
  std::vector<OutputName> names;
  if (output_ops.is_seq()) {
    for (const Value& item : output_ops.as_seq()) {
      if (item.is_str())
        names.push_back({item.as_str(), true});
      else
        names.push_back({py::str(item), false});  // never equal to an op name
    }
    return names;
  }
  if (output_ops.is_str()) {
    // A text is taken one character (code point) at a time, as a list of
    // names would be.
    const std::string& s = output_ops.as_str();
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t start = i;
      utf8::next_code_point(s, i);  // a byte that starts no character stands alone
      names.push_back({s.substr(start, i - start), true});
    }
    return names;
  }
  if (output_ops.is_map()) {
    for (const auto& [key, value] : output_ops.as_map()) {
      if (key.is_str())
        names.push_back({key.as_str(), true});
      else
        names.push_back({py::str(key), false});
    }
    return names;
  }
  throw CompileError("[ERROR] config OUTPUT_OPS error, must be a list of op names, not " +
                     py::repr(output_ops));
}

std::unordered_set<std::string> configured_output_names() {
  std::unordered_set<std::string> names;
  try {
    for (const OutputName& o : output_names(Config::OUTPUT_OPS))
      if (o.is_name) names.insert(o.text);
  } catch (const CompileError&) {
    names.clear();
  }
  return names;
}

}  // namespace quarlix
