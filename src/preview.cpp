#include "preview.h"

#include <algorithm>

#include "gemini/gemini.h"
#include "gopher/gopher.h"
#include "util/charset.h"
#include "util/load.h"

Preview::Preview(Url location, doc::DocKind kind, PreviewLayout layout, Publish publish)
    : location_(std::move(location)), kind_(kind), layout_(layout), publish_(std::move(publish)) {
    if (layout_.rows < 1 || layout_.width < 1 || !publish_) done_ = true;
    nextLines_ = static_cast<std::size_t>(std::max(layout_.rows, 0)) + 1;
}

void Preview::Feed(std::string_view piece) {
    if (done_ || piece.empty()) return;
    if (held_.size() + piece.size() > kMaxHeld) {
        done_ = true;
        std::string().swap(held_);
        return;
    }
    held_.append(piece);
    lineFeeds_ += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
    // A layout is tried once a screen's worth of lines has arrived, and
    // whenever what is held has grown by half since the last try (a line
    // longer than the screen, lines that show no row, a charset whose line
    // ends are other bytes): what arrives costs a constant share of a
    // layout, however it is cut.
    const std::size_t grown = held_.size() - tried_;
    const std::size_t step = std::max<std::size_t>(tried_ / 2, static_cast<std::size_t>(layout_.width) * 4);
    if (lineFeeds_ >= nextLines_ || grown >= step) attempt();
}

namespace {

// The length of `text` without a character cut by its end.
std::size_t wholeCharacters(std::string_view text) {
    std::size_t end = text.size();
    std::size_t back = 0;
    while (back < 4 && back < end && (static_cast<unsigned char>(text[end - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back == end) return end;
    const auto lead = static_cast<unsigned char>(text[end - 1 - back]);
    const std::size_t need = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return back + 1 < need ? end - back - 1 : end;
}

}  // namespace

void Preview::attempt() {
    tried_ = held_.size();
    nextLines_ = std::max(nextLines_, 2 * lineFeeds_);
    std::string text = held_;
    if (!charset_.empty()) {
        // Converted whole each time (what is held is small): a character
        // cut by the end of what arrived is at the end, past the last line.
        if (!util::ConvertToUtf8(text, charset_)) charset_.clear();
    }
    const bool plain = kind_ == doc::DocKind::PlainText;
    const std::size_t arrived = text.size();
    // Every line shows as a row at least (but a gemtext's toggles): a
    // screen's worth of lines is all the first screen can need, however
    // much has arrived, so laying it out costs a screen.
    std::size_t enough = std::string::npos;
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        const std::string_view line(text.data() + at, end - at);
        if (kind_ != doc::DocKind::Gemtext || !line.starts_with("```")) ++count;
        if (count > static_cast<std::size_t>(layout_.rows)) {
            enough = end;
            break;
        }
        at = end + 1;
    }
    // Rows are only taken from complete lines, except in a plain text,
    // where every row but the last of an unfinished line is complete too.
    const std::size_t lastLine = text.rfind('\n');
    std::size_t cut;
    if (enough != std::string::npos) {
        cut = enough;
    } else if (plain) {
        cut = wholeCharacters(text);
    } else {
        if (lastLine == std::string::npos) return;
        cut = lastLine;
    }
    text.resize(cut);
    doc::Document d;
    switch (kind_) {
        case doc::DocKind::Menu: d = gopher::parseMap(text); break;
        case doc::DocKind::Gemtext: d = gemini::parseGemini(text, base_); break;
        default: d.text = std::move(text); break;
    }
    Page p = MakePage(location_, std::move(d), kind_);
    p.Styled = layout_.styled;
    p.WrapContent(layout_.width, layout_.color);
    // A plain text's last row may still grow (or, after a line feed, is the
    // line to come), unless the text was cut at the end of a line.
    const bool open = plain && enough == std::string::npos;
    const std::size_t complete = p.rowCount() - (open && p.rowCount() > 0 ? 1 : 0);
    if (complete < static_cast<std::size_t>(layout_.rows)) return;
    done_ = true;
    // The bytes of the document the page shows (in proportion, where the
    // text was converted).
    const std::uint64_t bytes =
        arrived == 0 ? 0 : static_cast<std::uint64_t>(static_cast<double>(held_.size()) * static_cast<double>(cut) /
                                                      static_cast<double>(arrived));
    std::string().swap(held_);
    publish_(std::move(p), bytes);
}

GeminiPreview::GeminiPreview(Url location, PreviewLayout layout, Preview::Publish publish)
    : location_(std::move(location)), layout_(layout), publish_(std::move(publish)) {}

void GeminiPreview::Feed(std::string_view piece) {
    if (inBody_) {
        if (body_) body_->Feed(piece);
        return;
    }
    // A header is at most 1029 bytes; what is not one by 4 KiB shows
    // nothing early.
    constexpr std::size_t kHeadBytes = 4096;
    const std::size_t before = head_.size();
    head_.append(piece.substr(0, kHeadBytes - std::min(before, kHeadBytes)));
    const std::size_t end = head_.find("\r\n", before == 0 ? 0 : before - 1);
    if (end == std::string::npos) {
        if (head_.size() >= kHeadBytes) inBody_ = true;
        return;
    }
    inBody_ = true;
    util::Result<gemini::Response> r = gemini::parseHeader(head_);
    if (r && r->Status == 2) {
        const std::string_view mime = r->Meta.substr(0, r->Meta.find(';'));
        const std::size_t slash = mime.find('/');
        if (slash != std::string_view::npos && mime.substr(0, slash) == "text") {
            std::string_view minor = mime.substr(slash + 1);
            minor = minor.substr(0, minor.find('/'));
            const doc::DocKind kind = minor == "gemini" ? doc::DocKind::Gemtext : doc::DocKind::PlainText;
            body_.emplace(location_, kind, layout_, publish_);
            body_->Base(location_.Full);
            const std::string charset = util::CharsetOf(r->Meta);
            if (!charset.empty() && !util::IsUtf8Charset(charset)) body_->Convert(charset);
        }
    }
    std::string().swap(head_);
    // What of the body came with the header's end.
    const std::size_t bodyStart = end + 2;
    if (body_ && bodyStart < before + piece.size()) body_->Feed(piece.substr(bodyStart - before));
}

Watching::Watching(std::function<void(std::string_view)> watcher) {
    if (util::LoadControl* load = util::CurrentLoad()) load->Watch(std::move(watcher));
}

Watching::~Watching() {
    if (util::LoadControl* load = util::CurrentLoad()) load->Watch(nullptr);
}
