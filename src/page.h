// A document as the browser keeps it: the text the protocol layer produced,
// its links and address, and the same text laid out into screen lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/doc.h"
#include "url.h"
#include "util/stringlist.h"

// Screen lines kept in one buffer with an index of line starts, so a page of
// a million lines costs one allocation for the text rather than one per line.
class Lines {
public:
    Lines() = default;
    explicit Lines(const std::vector<std::string>& lines);

    std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view operator[](std::size_t i) const {
        return std::string_view(buf_).substr(starts_[i], starts_[i + 1] - starts_[i] - 1);
    }
    // Takes `text` and splits it at every line feed; an empty text or one
    // that ends in a line feed gives a last, empty line.
    void assignSplit(std::string text);
    std::vector<std::string> toVector() const;
    std::size_t bytes() const { return buf_.size(); }
    // Every line followed by a line feed, as one text.
    std::string_view buffer() const { return buf_; }
    // The line that holds byte `offset` of buffer().
    std::size_t lineOf(std::size_t offset) const;

private:
    std::string buf_;                  // every line followed by '\n'
    std::vector<std::size_t> starts_;  // start of each line, then buf_.size()
};

// The lines of a page from one line on: what the screen is handed to draw,
// without copying the page.
class LinesView {
public:
    LinesView() = default;
    LinesView(const Lines* lines, std::size_t from) : lines_(lines), from_(from) {}
    std::size_t size() const {
        return lines_ == nullptr || from_ >= lines_->size() ? 0 : lines_->size() - from_;
    }
    bool empty() const { return size() == 0; }
    std::string_view operator[](std::size_t i) const { return (*lines_)[from_ + i]; }

private:
    const Lines* lines_ = nullptr;
    std::size_t from_ = 0;
};

struct Page {
    Lines WrappedContent;
    std::string RawContent;
    util::StringList Links;
    Url Location;
    int ScrollPosition = 0;
    std::vector<int> FoundLinkLines;
    std::string SearchTerm;
    int SearchIndex = 0;
    std::string FileType;
    // The rest of the document the text came from: its typed lines (none
    // when all are plain text), its links' references as written, and the
    // address they are relative to.
    std::vector<doc::Line> TypedLines;
    util::StringList References;
    std::string Base;
    int WrapWidth = 40;
    bool Color = false;

    // Lays RawContent out for `width` (W): lines of up to W + 1 characters,
    // tabs as four blanks, escape sequences dropped (or, with `color`, the
    // well-formed colour sequences kept), control characters made visible.
    void WrapContent(int width, bool color);
    void RenderImage(int width);
    // Marks every occurrence of SearchTerm and records the matching lines.
    void FindText();
    // Marks SearchTerm again after a new layout, keeping the match list.
    void HighlightFoundText();

    int lineCount() const { return static_cast<int>(WrappedContent.size()); }
    // The number of links, and link n's address (from 1): nothing when its
    // reference cannot be an address.
    std::size_t LinkCount() const { return References.empty() ? Links.size() : References.size(); }
    std::optional<std::string> LinkAddress(std::size_t n) const {
        return doc::ResolveLink(Links, References, Base, n);
    }

private:
    void markTerm(bool record);
};

Page MakePage(Url url, std::string content, util::StringList links);
// A page of a document: its text is the raw content, its links the page's.
Page MakePage(Url url, doc::Document document);

// A page shows at most this many lines; the layout notes what it left out.
inline constexpr std::size_t kMaxLines = 10'000'000;

// The layout walk on its own, for tests and benchmarks: the laid-out text
// with line feeds, before it is split into lines.
std::string LayOut(std::string_view raw, int width, bool color, bool localEscapes, bool menu);
