// Control sequences read whole, each kind, cut off and unterminated, with
// the same text fed whole, in two or three pieces at every offset, and a
// byte at a time.
#include "util/sequence.h"

#include <gtest/gtest.h>

namespace {

// The text as it runs, with each sequence as a mark: <E:final> an escape,
// <C:final> a CSI (<C:m:parameters> an SGR, <C> one cut short), <S> a
// string, <X> an ESC that begins none.
class Recorder : public util::SequenceSink {
public:
    // Text and marks go into one string in the order of the calls, so a single comparison checks
    // content and order together. Text delivered in several calls reads the same as text delivered
    // in one, which lets differently split inputs share one expected value.
    std::string out;
    void Text(std::string_view bytes) override { out.append(bytes); }
    void Control(const util::Sequence& s) override {
        switch (s.kind) {
            case util::SequenceKind::Escape: out += "<E:" + std::string(1, s.final) + ">"; break;
            case util::SequenceKind::Csi:
                out += "<C";
                // A final of 0 means the CSI was cut short: "\033[12" before a line feed gives a
                // bare <C>.
                if (s.final != 0) out += ":" + std::string(1, s.final);
                // The second colon is written even when the parameters are empty, which tells an
                // SGR from another sequence ending in m: "\033[m" gives <C:m:>, while the private
                // "\033[?1049m" gives <C:m>.
                if (s.sgr) out += ":" + std::string(s.parameters);
                out += ">";
                break;
            case util::SequenceKind::String: out += "<S>"; break;
            case util::SequenceKind::Broken: out += "<X>"; break;
        }
    }
};

// Runs the pieces through one parser, so state carries over from each piece to the next. End must
// come after the last piece, since it settles what is still open: for "a\033" the parser cannot
// know that nothing follows until then, and the result is "a<X>". After it nothing may be pending,
// whatever the input was.
std::string read(const std::vector<std::string_view>& pieces) {
    util::SequenceParser parser;
    Recorder r;
    for (std::string_view p : pieces) parser.Feed(p, r);
    parser.End(r);
    EXPECT_FALSE(parser.Pending());
    return r.out;
}

TEST(SequenceParser, EachKindWholeAndSplitAnywhere) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    } const cases[] = {
        {"plain text", "abc déf", "abc déf"},
        {"SGR", "a\033[31mb\033[0m", "a<C:m:31>b<C:m:0>"},
        {"SGR without parameters", "\033[m", "<C:m:>"},
        {"SGR with colons", "\033[38:2::255:0:0mx", "<C:m:38:2::255:0:0>x"},
        {"other CSI", "a\033[2Jb", "a<C:J>b"},
        {"private mode is no SGR", "\033[?1049h\033[?1049m", "<C:h><C:m>"},
        {"CSI with an intermediate is no SGR", "\033[1 qx\033[1 m", "<C:q>x<C:m>"},
        {"CSI cut by a line feed", "a\033[12\nb", "a<C>\nb"},
        {"CSI cut by a character beyond ASCII", "\033[1éx", "<C>éx"},
        {"CSI cut by a control", "\033[1\tx", "<C>\tx"},
        {"CSI cut by another", "\033[1\033[2m", "<C><C:m:2>"},
        {"C1 CSI", "a\xc2\x9b" "1mb", "a<C:m:1>b"},
        {"raw 0x9B is no CSI", "\x9b" "1m", "\x9b" "1m"},
        {"character set escape", "\033(Bx", "<E:B>x"},
        {"escape without intermediates", "\0337x\033cy", "<E:7>x<E:c>y"},
        {"intermediates then a final", "esc-alone:\033 :end", "esc-alone:<E::>end"},
        {"\"[\" after intermediates is a final", "\033 [31m", "<E:[>31m"},
        {"lone ESC at the end of a line", "a\033\nb", "a<X>\nb"},
        {"lone ESC at the end of the text", "a\033", "a<X>"},
        {"ESC and a control", "a\033\tb", "a<X>\tb"},
        {"ESC and DEL", "a\033\x7f" "b", "a<X>\x7f" "b"},
        {"ESC and ESC", "\033\033[31mx", "<X><C:m:31>x"},
        {"ESC and a character beyond ASCII", "\033éx", "<X>éx"},
        {"ESC and a C1 CSI", "\033\xc2\x9b" "1m", "<X><C:m:1>"},
        {"intermediates cut by the end of the line", "\033(\nx", "<X>\nx"},
        {"intermediates cut by the end of the text", "x\033((", "x<X>"},
        {"OSC ended by BEL", "a\033]0;evil title\ab", "a<S>b"},
        {"OSC 8 ended by ST", "\033]8;;http://x\033\\link\033]8;;\033\\ after",
         "<S>link<S> after"},
        {"OSC to the end of the line", "a\033]0;title\nb", "a<S>\nb"},
        {"OSC to the end of the text", "a\033]0;title", "a<S>"},
        {"ESC in a string is the string's", "\033]0;a\033[31mb\a!", "<S>!"},
        {"ESC ESC backslash ends a string", "\033]x\033\033\\y", "<S>y"},
        {"ESC at the end of a string's line", "\033]x\033\ny", "<S>\ny"},
        {"DCS", "\033P1$r\033\\x", "<S>x"},
        {"SOS", "\033Xhi\033\\x", "<S>x"},
        {"PM", "\033^pm\ax", "<S>x"},
        {"APC", "\033_apc\033\\x", "<S>x"},
        {"C1 OSC and C1 ST", "\xc2\x9d" "0;t\xc2\x9cx", "<S>x"},
        {"C1 DCS, SOS, PM and APC",
         "\xc2\x90" "d\a1\xc2\x98" "s\a2\xc2\x9e" "p\a3\xc2\x9f" "a\xc2\x9c" "4", "<S>1<S>2<S>3<S>4"},
        {"characters of U+0080-U+00BF in a string", "\033]\xc2\xa0\xc2x\a!", "<S>!"},
        {"other C1 controls are text", "\xc2\x85\xc2\xa0", "\xc2\x85\xc2\xa0"},
        {"a lead byte before a C1 CSI", "\xc2\xc2\x9b" "m", "\xc2<C:m:>"},
        {"a lead byte at the end", "a\xc2", "a\xc2"},
        {"CSI at the end", "a\033[31", "a<C>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pieces below are views into the case's own string, which outlives them, so no bytes
        // are copied.
        const std::string_view in = c.in;
        EXPECT_EQ(read({in}), c.want);
        // Both offsets run up to and including the size, and j starts at i, so empty pieces occur
        // at the front, in the middle and at the end, and splits in two are covered as well. The
        // three bytes of "\033[m" give 4 + 3 + 2 + 1 = 10 pairs.
        for (std::size_t i = 0; i <= in.size(); ++i) {
            for (std::size_t j = i; j <= in.size(); ++j) {
                SCOPED_TRACE("pieces at " + std::to_string(i) + " and " + std::to_string(j));
                // An ASSERT, so that a broken case stops at its first bad pair of offsets and does
                // not report the same fault for the many others.
                ASSERT_EQ(read({in.substr(0, i), in.substr(i, j - i), in.substr(j)}), c.want);
            }
        }
        std::vector<std::string_view> bytes;
        // Cuts between bytes, not characters, so "é" and the two-byte C1 controls arrive in halves
        // too.
        for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
        EXPECT_EQ(read(bytes), c.want);
    }
}

// Looks at the output between pieces, where the test above sees just the end result: text before
// an open sequence is delivered at once, and the sequence's mark appears when it is complete.
TEST(SequenceParser, KeepsWhatIsOpenBetweenPieces) {
    util::SequenceParser parser;
    Recorder r;
    parser.Feed("a\033]8;;http://x", r);
    EXPECT_TRUE(parser.Pending());
    EXPECT_EQ(r.out, "a");
    // The ESC may end the string or belong to it; the backslash that opens the next piece decides,
    // and makes the two an ST.
    parser.Feed("\033", r);
    parser.Feed("\\link\033[3", r);
    EXPECT_TRUE(parser.Pending());
    // The parameter "31" is split over two pieces and must come out joined, as the mark <C:m:31>
    // below shows.
    parser.Feed("1", r);
    parser.Feed("m!\xc2", r);
    EXPECT_TRUE(parser.Pending()) << "a C1 lead byte waits for the next";
    EXPECT_EQ(r.out, "a<S>link<C:m:31>!");
    // C2 A9 is the character U+00A9 and no C1 control, so the lead byte that was held back comes
    // out as text together with this one.
    parser.Feed("\xa9", r);
    EXPECT_FALSE(parser.Pending());
    EXPECT_EQ(r.out, "a<S>link<C:m:31>!\xc2\xa9");
}

}  // namespace
