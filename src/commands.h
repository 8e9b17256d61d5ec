// The commands of the command line as the guide and the manual page name
// them: one row a command, whatever shapes it takes.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

struct CommandHelp {
    std::string_view name;       // in lower case, as a user types it
    std::string_view shortName;  // empty when there is none
    std::string_view usage;      // its forms, as the guide writes them
    std::string_view description;
};

// Every command, in the order the guide lists them.
std::span<const CommandHelp> CommandList();

// Every command word the command line takes, with its short form, as its
// dispatcher knows them (upper case), once each.
std::vector<std::pair<std::string_view, std::string_view>> AcceptedCommands();
