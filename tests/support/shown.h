// A Show outcome made from text or a document, as a handler would return it.
#pragma once

#include <string>

#include "outcome.h"

namespace testsupport {

inline outcome::Show showOf(Url location, doc::Document document,
                            doc::DocKind kind = doc::DocKind::PlainText) {
    return outcome::Show{std::move(location), std::move(document), kind};
}

inline outcome::Show showOf(Url location, std::string text, util::StringList links = {}) {
    doc::Document d;
    d.text = std::move(text);
    d.links = std::move(links);
    return showOf(std::move(location), std::move(d));
}

}  // namespace testsupport
