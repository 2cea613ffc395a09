#pragma once
// The rendering modes: island shots, the composite page and the window,
// settings and question previews. Each takes over the process and returns its
// exit status.
#include <optional>
#include <string>

namespace Tollbeam::Snapshot {
int windowPreview(int argc, char** argv, const std::string& screen, const std::string& png);
int settingsPreview(int argc, char** argv, const std::string& png);
int questionPreview(int argc, char** argv, const std::string& png, double scrollTo);
// `to` is empty when a shots folder is given.
int run(int argc, char** argv, const std::string& to, const std::optional<std::string>& shotsDir);
}  // namespace Tollbeam::Snapshot
