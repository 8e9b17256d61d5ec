#include "cmdparse/parser.h"

#include "util/text.h"

namespace cmdparse {

const Token& Parser::scan() {
    if (bufferSize_ == 1) {
        bufferSize_ = 0;
        return buffer_;
    }
    do {
        buffer_ = s_.scan();
    } while (buffer_.kind == tok::Whitespace);
    return buffer_;
}

util::Result<Command> Parser::Parse() {
    tok first = scan().kind;
    unscan();
    if (first == tok::Action) return parseAction();
    return parseNonAction();
}

util::Result<Command> Parser::parseAction() {
    Command cmd;
    cmd.Action = scan().val;

    // Only the first word of the line is a keyword: after it every word is
    // a value, kept as it was typed, so that a title or a search may hold
    // "home" or "set" like any other word.
    const Token& arg = scan();
    switch (arg.kind) {
        case tok::End:
            cmd.Type = SIMPLE;
            return cmd;
        case tok::Value:
            cmd.Target = arg.val;
            cmd.Type = DOLINK;
            break;
        case tok::Word:
        case tok::Action:
            cmd.Value.push_back(arg.text());
            cmd.Type = DO;
            break;
        default:
            return util::Err("Found " + util::Quote(arg.val) + " (" +
                             std::to_string(static_cast<int>(arg.kind)) + "), expected value");
    }

    // Whatever follows the first argument is kept token by token: words and
    // numbers as typed, an illegal character as itself.
    for (const Token* t = &scan(); t->kind != tok::End; t = &scan()) {
        cmd.Type = cmd.Type == DOLINK || cmd.Type == DOLINKAS ? DOLINKAS : DOAS;
        cmd.Value.push_back(t->text());
    }
    return cmd;
}

util::Result<Command> Parser::parseNonAction() {
    Command cmd;
    const Token& t = scan();
    switch (t.kind) {
        case tok::Value:
            cmd.Target = t.val;
            cmd.Type = GOLINK;
            break;
        case tok::Word:
            cmd.Target = t.val;
            cmd.Type = GOURL;
            break;
        default:
            return util::Err("Found " + util::Quote(t.val) + ", expected action, url, or link number");
    }
    const Token& rest = scan();
    if (rest.kind != tok::End) return util::Err("Found " + util::Quote(rest.val) + ", expected EOF");
    return cmd;
}

Parser NewParser(std::string_view input) { return Parser(input); }

}  // namespace cmdparse
