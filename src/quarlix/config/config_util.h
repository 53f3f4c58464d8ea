// Text helpers of the configuration: path handling as plain text, and the
// temporary model's name.
#pragma once

#include <string>

namespace quarlix::config_util {

// Directory part of `path`, as text: everything up to and including the last
// "/", then trailing "/" removed unless nothing but "/" is left; empty when
// `path` holds no "/". ("a//b/net.yaml" -> "a//b", "/net.yaml" -> "/").
std::string dirname(const std::string& path);

// `dir` joined with `path`, as text with no normalisation: `path` itself when
// it is absolute or `dir` is empty, else `dir`, one "/" (left out when `dir`
// already ends with one), then `path`.
std::string join_path(const std::string& dir, const std::string& path);

// Name of the temporary frozen model for a time of `seconds` since the
// epoch: "__%s.pb" with the time in fixed-point notation, at least one digit
// after the point and no more than reading it back needs
// ("__1702450000.0.pb", "__1702450000.123456.pb").
std::string temp_model_name(double seconds);

}  // namespace quarlix::config_util
