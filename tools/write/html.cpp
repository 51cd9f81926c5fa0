/*
 * Writes the frame that a page's body goes into: PageStart puts out the head with the policy and
 * the style, the caller adds its elements, and PageEnd adds the script and closes the page.
 * PagePolicy hashes the same two constants that are written, so an edit to the style or the script
 * carries into the policy by itself. Stored text reaches a page through PageClean, which limits
 * and repairs it, and PageText, which then escapes it.
 */
#include "write/html.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "read/format.h"
#include "write/svg.h"

namespace drtool {

namespace {

// A4 paper when printed: the charts shrink to the page's width, a section is not cut across
// pages where it fits on one, and the pointer's readout is left out.
constexpr const char* kStyle = R"(
body { font-family: sans-serif; margin: 1.5em; color: #222; max-width: 1000px; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
svg { max-width: 100%; height: auto; display: block; margin: 0.5em 0; }
p.note { color: #555; }
.nowrap { white-space: nowrap; }
@media print {
  @page { size: A4; margin: 12mm; }
  body { margin: 0; max-width: none; font-size: 10pt; }
  section { break-inside: avoid; }
  svg .tip, svg .cursor { display: none; }
}
)";

// Hovering on a chart shows the time of the bucket under the pointer and each line's value
// there, from the values the chart carries. No '<' nor '&' in it: the page stays XML.
constexpr const char* kScript = R"(
(function () {
  function two(n) { return (n > 9 ? '' : '0') + n; }
  function clock(ms) {
    var d = ((ms % 86400000) + 86400000) % 86400000, s = Math.floor(d / 1000);
    var text = two(Math.floor(s / 3600)) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
    return d % 1000 ? text + '.' + String(d % 1000 + 1000).slice(1) : text;
  }
  function number(svg, name) { return Number(svg.getAttribute('data-' + name)); }
  Array.prototype.forEach.call(document.querySelectorAll('svg.chart'), function (svg) {
    var from = number(svg, 'from'), to = number(svg, 'to'), bucket = number(svg, 'bucket');
    var left = number(svg, 'left'), width = number(svg, 'width'), n = number(svg, 'n');
    var tip = svg.querySelector('text.tip'), cursor = svg.querySelector('line.cursor');
    var lines = Array.prototype.slice.call(svg.querySelectorAll('polyline.series'));
    var values = lines.map(function (l) { return l.getAttribute('data-values').split(' '); });
    function hide() { tip.textContent = ''; cursor.setAttribute('visibility', 'hidden'); }
    svg.addEventListener('mousemove', function (e) {
      var box = svg.getBoundingClientRect();
      var x = (e.clientX - box.left) * svg.viewBox.baseVal.width / box.width;
      var b = Math.floor((x - left) / width * (to - from) / bucket);
      if (0 > b || b >= n) { hide(); return; }
      var start = from + b * bucket, end = Math.min(start + bucket, to);
      var text = bucket > 1000 ? clock(start) + ' to ' + clock(end) : clock(start);
      lines.forEach(function (l, i) {
        text += '   ' + l.getAttribute('data-name') + ': ' + values[i][b];
      });
      tip.textContent = text;
      var cx = left + width * ((start + end) / 2 - from) / (to - from);
      cursor.setAttribute('x1', cx);
      cursor.setAttribute('x2', cx);
      cursor.setAttribute('visibility', 'visible');
    });
    svg.addEventListener('mouseleave', hide);
  });
  document.documentElement.setAttribute('data-script', 'ran');
})();
)";

// A policy names a hash as the base64 of the raw 32 digest bytes, not of their hex text, so the
// digest is encoded as it stands.
std::string Sha256Base64(const std::string& str) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(str.data()), str.size(), digest);
    // Base64 makes 4 characters of each 3 bytes begun: 32 bytes give 4 * 11 = 44, and one more
    // holds the zero that EVP_EncodeBlock appends. The return below relies on that zero to find
    // the end.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return reinterpret_cast<const char*>(b64);
}

}  // namespace

// Escaping comes last: a cut made after it could split an entity such as &amp; in two. The result
// can therefore be longer than nMax.
std::string PageText(const std::string& str, size_t nMax) {
    return XmlEscape(PageClean(str, nMax));
}

// Utf8Text runs first, since both the loop and the cut count on well-formed UTF-8. The loop can go
// byte by byte because all bytes of a multi-byte character are 0x80 or above. A carriage return is
// replaced too.
std::string PageClean(const std::string& str, size_t nMax) {
    std::string strText = Utf8Text(str);
    std::string strClean;
    for (char c : strText) {
        const auto u = static_cast<unsigned char>(c);
        // XML takes no control character but tab and line ends.
        strClean +=
            u < 0x20 && c != '\t' && c != '\n' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
    }
    // The limit applies after the replacements, each of which turns one byte into three. The dots
    // come on top of it, so the result has at most nMax + 3 bytes.
    if (strClean.size() > nMax) {
        // strClean[n] is the first byte to be dropped. With nMax 200 and a three-byte character at
        // 199 to 201, byte 200 is a continuation byte, so n steps back to 199 and the whole
        // character goes.
        size_t n = nMax;
        // Cut at the start of a character, not inside one.
        while (n > 0 && (static_cast<unsigned char>(strClean[n]) & 0xC0) == 0x80) --n;
        strClean = strClean.substr(0, n) + "...";
    }
    return strClean;
}

// The hashes cover the constants to the byte, with the line break each begins with. PageStart and
// PageEnd must put nothing else between the tags, not even a space, or the browser refuses the
// style or the script.
std::string PagePolicy() {
    return "default-src 'none'; style-src 'sha256-" + Sha256Base64(kStyle) +
           "'; script-src 'sha256-" + Sha256Base64(kScript) + "'";
}

// The policy stands before the style because a policy in a meta element does not govern what
// precedes it. Elements without content are closed with "/>" for the XML parser.
void PageStart(std::ostream& out, const std::string& strTitle) {
    out << "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
        << "<meta charset=\"utf-8\"/>\n"
        << "<meta http-equiv=\"Content-Security-Policy\" content=\"" << PagePolicy() << "\"/>\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n"
        << "<title>" << PageText(strTitle) << "</title>\n<style>" << kStyle << "</style>\n"
        << "</head>\n<body>\n";
}

// The script looks for the charts as soon as it runs, without waiting for an event, so it has to
// follow them at the end of the body.
void PageEnd(std::ostream& out) {
    out << "<script>" << kScript << "</script>\n</body>\n</html>\n";
}

}  // namespace drtool
