// The settings table: its keys, defaults and accepted values.
#pragma once

#include <map>
#include <string>
#include <string_view>

using OptionMap = std::map<std::string, std::string>;

// Host of the program's user guide and search service.
inline constexpr std::string_view kGuideHost = "gopher.quillmarsh.org";

// The default settings table, built once; the client's Options is this very
// table, so a change through one is a change of the other.
OptionMap& defaultOptions();

// The current user's home directory from the user database ("" if none).
std::string homePath();
// XDG_CONFIG_HOME when set and not empty, else homePath() + "/.config".
std::string xdgConfigPath();

bool validateOpt(std::string_view opt, std::string_view val);
std::string lowerCaseOpt(std::string_view opt, std::string_view val);

// The value of a setting, empty when it is not there.
const std::string& Setting(std::string_view key);
