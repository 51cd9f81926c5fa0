// drtool's pages: one self-contained HTML file that any browser opens from anywhere, a USB
// stick included. It loads nothing: its style and its one script are inline, and its Content
// Security Policy allows those two by their hashes and nothing else. The page is XHTML as well
// as HTML, so that an XML parser reads it too.
#pragma once

#include <ostream>
#include <string>

namespace drtool {

// Text from a file or a path for a page: bytes that are not UTF-8 and control characters become
// U+FFFD, and the text is cut to nMax bytes (with "..." after it) so that no stored text makes a
// page without bound; escaped for an element or an attribute.
std::string PageText(const std::string& str, size_t nMax = 200);
// The same, not yet escaped: for a drawing, which escapes what it writes.
std::string PageClean(const std::string& str, size_t nMax = 200);

// The start of a page up to its body's first element, and its end with the script.
void PageStart(std::ostream& out, const std::string& strTitle);
void PageEnd(std::ostream& out);

// The policy the page carries: default-src 'none', the style and the script by their SHA-256.
std::string PagePolicy();

}  // namespace drtool
