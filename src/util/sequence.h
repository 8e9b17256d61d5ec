// Control sequences in text from outside, read as ECMA-48 defines them, so
// that a sequence is taken out whole and the text around it stays whole.
//
//   escape   ESC, intermediates 0x20-0x2F, one final byte 0x30-0x7E
//   CSI      ESC "[" or U+009B, bytes 0x20-0x3F, one final byte 0x40-0x7E;
//            any other byte ends it without belonging to it
//   string   OSC, DCS, SOS, PM, APC (ESC "]" "P" "X" "^" "_", or U+009D,
//            U+0090, U+0098, U+009E, U+009F) up to BEL, ST (ESC "\" or
//            U+009C) or the end of the line
//
// An ESC that begins none of these (followed by a control character,
// another ESC, a character beyond ASCII, or intermediates cut off by the end
// of the line or the text) is dropped with its intermediates, and the byte
// after them is text again. A line feed never belongs to a sequence. C1
// controls are the code points U+0080-U+009F in UTF-8; a raw byte 0x9B is
// invalid UTF-8 and stays text.
//
// The parser is fed a text in pieces as it arrives and keeps whatever it has
// not finished (a sequence, the first byte of a C1 control) for the next
// piece; the pieces a text is cut into never change what it makes of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

enum class SequenceKind : std::uint8_t {
    Escape,  // ESC, intermediates, a final byte
    Csi,
    String,  // OSC, DCS, SOS, PM or APC
    Broken,  // an ESC that begins no sequence, with its intermediates
};

// A sequence that has ended. Its bytes are not kept, except for what an SGR
// needs in order to be passed on.
struct Sequence {
    SequenceKind kind = SequenceKind::Broken;
    // An escape's or a CSI's final byte; 0 when none ended it.
    char final = 0;
    // A CSI made only of digits, ";" and ":" and ended by "m": its
    // parameters (valid during the call that reports it).
    bool sgr = false;
    std::string_view parameters;
};

// Where the parser hands over what it found, in the order of the text.
class SequenceSink {
public:
    virtual ~SequenceSink() = default;
    // A run of bytes that belong to no sequence. The runs of a piece are
    // views into it, or into the parser for a character cut by the end of a
    // piece.
    virtual void Text(std::string_view bytes) = 0;
    virtual void Control(const Sequence& sequence) = 0;
};

class SequenceParser {
public:
    // Reads the next piece of a text.
    void Feed(std::string_view piece, SequenceSink& sink);
    // The text has ended: a sequence still open is dropped (reported with
    // no final byte), a held C1 lead byte is text.
    void End(SequenceSink& sink);
    // Whether something begun in an earlier piece waits for the next.
    bool Pending() const { return state_ != State::Ground || heldLead_; }

    // For a reader that walks the text itself and calls this at the start
    // of each piece while Pending(), and at every ESC and 0xC2 byte: reads
    // the sequence that goes on or begins at `pos` and returns where the
    // text goes on (the end of the piece while it is still open); returns
    // `pos` when no sequence begins there (a character of U+0080-U+00BF
    // that is text). A lead byte held from the piece before reaches the
    // sink as text when it begins nothing.
    std::size_t Skip(std::string_view piece, std::size_t pos, SequenceSink& sink);

private:
    enum class State : std::uint8_t { Ground, Escape, Csi, String, StringEscape };

    std::size_t escape(std::string_view piece, std::size_t pos, SequenceSink& sink);
    std::size_t csi(std::string_view piece, std::size_t pos, SequenceSink& sink);
    std::size_t string(std::string_view piece, std::size_t pos, SequenceSink& sink);
    // After the second byte of a C1 control, `c1`: the sequence it begins.
    void beginC1(unsigned char c1);
    void finish(SequenceSink& sink, SequenceKind kind, char final);

    State state_ = State::Ground;
    bool intermediates_ = false;  // an escape has had some
    bool sgrShape_ = true;        // a CSI holds nothing but digits, ";" and ":" so far
    bool heldLead_ = false;       // a piece ended in 0xC2, outside or inside a string
    // Where the open CSI's parameters begin in the current piece; what
    // earlier pieces held of them is in held_.
    std::size_t csiStart_ = 0;
    std::string held_;
    // A character whose first byte ended the piece before, as one run.
    char pair_[2] = {};
};

}  // namespace util
