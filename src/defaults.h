// The settings table: its keys, defaults and accepted values.
#pragma once

#include <map>
#include <string>
#include <string_view>

using OptionMap = std::map<std::string, std::string>;

// Host of the program's user guide and search service.
inline constexpr std::string_view kGuideHost = "gopher.quillmarsh.org";

// The default settings table, built once and never changed; each client
// starts from a copy of it.
const OptionMap& defaultOptions();
// The settings Setting() reads: the one client's once it is published (the
// defaults before, and with null).
void UseSettings(const OptionMap* table);

// The home directory: HOME when it is set and not empty, else the current
// user's entry in the user database ("" if none).
std::string homePath();
// The current user's home directory in the user database ("" if none),
// whatever HOME says.
std::string accountHome();
// Whether a stored "savelocation" is the user database's home directory
// while HOME names another one. The configuration file stores every
// setting, defaults included, and that directory was the default before
// HOME was honoured: such a value is no choice of the user's and is taken
// as unset.
bool IsAccountHomeDefault(std::string_view saveLocation);
// XDG_CONFIG_HOME when set and not empty, else homePath() + "/.config".
std::string xdgConfigPath();
// XDG_STATE_HOME when set and not empty, else homePath() + "/.local/state"
// (the working directory's when there is no home directory).
std::string xdgStatePath();

// The settings the program decides by, read into values of their own
// whenever the settings are set or read, so that nothing compares their
// texts: the theme, the layout, the styled layout's column and whether
// pictures are shown.
enum class Theme { Normal, Inverse, Color };
struct TypedSettings {
    Theme theme = Theme::Normal;
    bool styled = false;
    int maxWidth = 0;  // cells; 0 for the terminal's width
    bool showImages = true;
};
TypedSettings ReadTypedSettings(const OptionMap& options);

bool validateOpt(std::string_view opt, std::string_view val);
std::string lowerCaseOpt(std::string_view opt, std::string_view val);

// The value of a setting, empty when it is not there.
const std::string& Setting(std::string_view key);
