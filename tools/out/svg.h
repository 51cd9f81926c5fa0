// What drtool's SVG drawings share.
#pragma once

#include <ostream>
#include <string>

namespace drtool {

std::string XmlEscape(const std::string& str);
// The opening of drtool's SVG drawings: the document, a white ground and the title at dLeft.
void SvgStart(std::ostream& svg, double dWidth, double dHeight, double dLeft,
              const std::string& strTitle);

}  // namespace drtool
