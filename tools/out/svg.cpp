/*
 * Writes the opening of an SVG document and escapes its text; the caller adds the drawing and the
 * closing svg tag.
 */
#include "out/svg.h"

namespace drtool {

// One pass over the input, so an ampersand that a replacement adds is not escaped again.
// Apostrophes pass unchanged: an attribute holding this text needs double quotes.
std::string XmlEscape(const std::string& str) {
    std::string strOut;
    for (char c : str) {
        switch (c) {
            case '&':
                strOut += "&amp;";
                break;
            case '<':
                strOut += "&lt;";
                break;
            case '>':
                strOut += "&gt;";
                break;
            case '"':
                strOut += "&quot;";
                break;
            default:
                strOut += c;
        }
    }
    return strOut;
}

void SvgStart(std::ostream& svg, double dWidth, double dHeight, double dLeft,
              const std::string& strTitle) {
    // The viewBox repeats the width and height, so one drawing unit is one pixel at natural size.
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << dWidth << "\" height=\""
        << dHeight << "\" viewBox=\"0 0 " << dWidth << " " << dHeight
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << dLeft << "\" y=\"24\" font-size=\"15\">" << XmlEscape(strTitle)
        << "</text>\n";
}

}  // namespace drtool
