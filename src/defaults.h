// The settings table: its keys, defaults and accepted values.
#pragma once

#include <map>
#include <string>
#include <string_view>

using OptionMap = std::map<std::string, std::string>;

#include <span>

// The built-in start page, the default home address.
inline constexpr std::string_view kHomeAddress = "about:home";
// The default search service: Veronica-2, a Gopher full-text search.
inline constexpr std::string_view kSearchEngine = "gopher://gopher.floodgap.com/7/v2/vs";

// The default settings table, built once and never changed; each client
// starts from a copy of it.
const OptionMap& defaultOptions();
// The settings Setting() reads: the one client's once it is published (the
// defaults before, and with null).
void UseSettings(const OptionMap* table);

// What the guide and the manual page say of a setting: the values it takes
// and what it does. Every key of the defaults table has its row.
struct SettingDesc {
    std::string_view key;
    std::string_view values;
    std::string_view description;
};
std::span<const SettingDesc> SettingDescriptions();
// The row of `key`, or null.
const SettingDesc* DescribeSetting(std::string_view key);

// Whether a stored value of `key` is a default an earlier version wrote
// (the configuration file stores every setting, defaults included): such a
// value is no choice of the user's and is taken as unset.
bool IsRetiredDefault(std::string_view key, std::string_view value);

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
