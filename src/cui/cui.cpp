#include "cui/cui.h"

#include <unistd.h>

#include <cstdlib>

namespace cui {

const std::map<std::string, std::string>& Shapes() {
    static const std::map<std::string, std::string> shapes;
    return shapes;
}
void InitTerm() {}
void CleanupTerm() {}
void Exit(int code, std::string_view) { std::_Exit(code); }
void SetCharMode() {}
void SetLineMode() {}
void Tput(std::string_view) {}
char32_t Getch() { return '@'; }
util::Result<std::string> GetLine(std::string_view) { return util::Err("EOF"); }
bool InputEnded() { return true; }
void Clear(std::string_view) {}
void MoveCursorTo(int, int) {}
void moveCursorToward(std::string_view, int) {}
void Write(std::string_view bytes) { (void)!write(1, bytes.data(), bytes.size()); }
void SetOutputFd(int) {}
void Suspend() {}
void Resume() {}

}  // namespace cui
