// The --svg map of made files (a package with free space between its items,
// a sparse image with chunks that expand, a GPT image): valid XML, drawn by
// librsvg and by a real browser (headless Chromium) without errors and not
// blank, every label on a plain backing (checked in the SVG's structure
// here, and with the browser's own text metrics there), fill chunks marked
// with what they expand to, and offset ticks along each bar.
#include <unistd.h>

#include "fwinfo_env.h"
#include "made_files.h"

namespace {

using namespace fwtest;
using namespace madefiles;

// The map of the made files, written to dir/map.svg.
std::string made_map(const ScopedTempDir& tmp)
{
    testutil::write_file(tmp / "package.img", hostile_package());
    testutil::write_file(tmp / "sparse.img", sparse_image());
    testutil::write_file(tmp / "gpt.img", gpt_image());
    const std::string svg = tmp / "map.svg";
    RunResult r = fwinfo({"--svg=" + svg, "package.img", "sparse.img", "gpt.img"}, tmp.path());
    EXPECT_EQ(r.status, 0) << r.out;
    return svg;
}

// Number of distinct byte values in a PNG's decompressed pixel rows: a
// blank picture has one or two.
int png_variety(const std::string& png)
{
    RunResult r = testutil::run({"/usr/bin/python3", "-c",
                                 "import sys,zlib,struct\n"
                                 "b=open(sys.argv[1],'rb').read()\n"
                                 "assert b[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
                                 "i=8;idat=b''\n"
                                 "while i<len(b):\n"
                                 "    n=struct.unpack('>I',b[i:i+4])[0];t=b[i+4:i+8]\n"
                                 "    if t==b'IDAT': idat+=b[i+8:i+8+n]\n"
                                 "    i+=12+n\n"
                                 "print(len(set(zlib.decompress(idat))))\n",
                                 png});
    return r.status == 0 ? std::stoi(r.out) : -1;
}

// For every text of the SVG, the topmost rectangle drawn before it that
// overlaps its box (widths from the font sizes the map uses: 0.6 em per
// character of the monospaced labels, 0.62 em of the proportional titles)
// must have a plain fill and hold the whole box. Prints "ok N" or the
// labels that fail.
const char* kBackingCheck = R"PY(
import sys, xml.etree.ElementTree as ET
NS = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
def walk(e):
    if e.tag == NS + 'defs':
        return
    yield e
    for c in e:
        yield from walk(c)
rects, bad, n = [], [], 0
for e in walk(root):
    cls = (e.get('class') or '').split()
    if e.tag == NS + 'rect':
        x, y = float(e.get('x', 0)), float(e.get('y', 0))
        w, h = float(e.get('width')), float(e.get('height'))
        plain = 'url(' not in (e.get('style') or '') + (e.get('fill') or '') and not {'free', 'pad'} & set(cls)
        rects.append((x, y, x + w, y + h, plain, e.get('class')))
    elif e.tag == NS + 'text':
        n += 1
        t = ''.join(e.itertext())
        size = 9 if 'tick' in cls else 14 if 'file' in cls else 12 if 'bar' in cls else 11
        per = 0.6 * size if ('seg' in cls or 'tick' in cls) else 0.62 * size
        w = per * len(t.replace('\u2192', '>'))
        x, y = float(e.get('x')), float(e.get('y'))
        if 'end' in cls:
            x -= w
        box = (x, y - 0.93 * size, x + w, y + 0.24 * size)
        under = [r for r in rects if r[0] < box[2] and box[0] < r[2] and r[1] < box[3] and box[1] < r[3]]
        if not under:
            bad.append('%s: nothing under it' % t)
            continue
        r = under[-1]
        if not r[4]:
            bad.append('%s: on a hatched %s' % (t, r[5]))
        elif not (r[0] <= box[0] and r[1] <= box[1] and box[2] <= r[2] and box[3] <= r[3]):
            bad.append('%s: runs past its %s backing %s, box %s' % (t, r[5], r[:4], box))
print('\n'.join(bad) if bad else 'ok %d' % n)
)PY";

// The same in the browser: real text boxes (getBBox) against the topmost
// rectangle under each, its fill as the browser computed it. The result
// goes into an attribute of the root, which --dump-dom prints.
const char* kBrowserCheck = R"JS(<script type="text/javascript"><![CDATA[
window.addEventListener('load', function () {
  var bad = [], n = 0;
  var all = document.documentElement.getElementsByTagName('*');
  var rects = [];
  for (var i = 0; i < all.length; ++i) {
    var e = all[i];
    if (e.closest('defs')) continue;
    if (e.tagName === 'rect') { rects.push(e); continue; }
    if (e.tagName !== 'text') continue;
    ++n;
    var b = e.getBBox(), top = null;
    for (var j = 0; j < rects.length; ++j) {
      var r = rects[j].getBBox();
      if (r.x < b.x + b.width && b.x < r.x + r.width && r.y < b.y + b.height && b.y < r.y + r.height)
        top = rects[j];
    }
    if (!top) { bad.push(e.textContent + ': nothing under it'); continue; }
    var r = top.getBBox(), fill = getComputedStyle(top).fill;
    if (fill.indexOf('url(') >= 0) bad.push(e.textContent + ': on a hatched rect');
    else if (b.x < r.x - 0.5 || b.y < r.y - 0.5 || b.x + b.width > r.x + r.width + 0.5 ||
             b.y + b.height > r.y + r.height + 0.5)
      bad.push(e.textContent + ': runs past its backing');
  }
  document.documentElement.setAttribute('data-check', bad.length ? bad.join(' | ') : 'ok ' + n);
});
]]></script>)JS";

std::string chromium()
{
    for (const char* c : {"chromium", "chromium-browser"})
        if (testutil::have_tool(c))
            return c;
    return "";
}

// Headless Chromium with a fresh profile; the sandbox is left out only for root.
RunResult run_chromium(const std::string& browser, const ScopedTempDir& tmp, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"/usr/bin/timeout", "120", browser, "--headless", "--disable-gpu",
                                  "--no-first-run", "--disable-background-networking",
                                  "--disable-component-update", "--disable-sync",
                                  "--user-data-dir=" + (tmp / "profile")};
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, tmp.path());
}

TEST(Map, ValidAndDrawnByLibrsvgWithEveryLabelOnAPlainBacking)
{
    if (!testutil::have_tool("xmllint") || !testutil::have_tool("rsvg-convert"))
        GTEST_SKIP() << "xmllint (libxml2-utils) or rsvg-convert (librsvg2-bin) is not installed";
    ScopedTempDir tmp;
    const std::string svg = made_map(tmp);
    RunResult lint = testutil::sh("xmllint --noout '" + svg + "'");
    EXPECT_EQ(lint.status, 0) << lint.out;
    RunResult rs = testutil::sh("rsvg-convert -o '" + (tmp / "map.png") + "' '" + svg + "'");
    ASSERT_EQ(rs.status, 0) << rs.out;
    EXPECT_GT(png_variety(tmp / "map.png"), 16) << "blank picture";
    RunResult backing = testutil::run({"/usr/bin/python3", "-c", kBackingCheck, svg});
    EXPECT_EQ(backing.out.rfind("ok ", 0), 0u) << backing.out;

    const std::string text = testutil::read_text(svg);
    // The package's free space between its table and items is hatched, and
    // its labels have their backing.
    EXPECT_NE(text.find("class=\"free\"/><rect"), std::string::npos);
    EXPECT_NE(text.find("class=\"label\""), std::string::npos);
    // The fill chunk (16 bytes stored, 3 blocks written) and the don't care
    // chunk (12 bytes, 4 blocks) say what they expand to.
    EXPECT_NE(text.find("<title>chunk 1: offset 4136, 16 bytes, expands to 12288 bytes</title><rect"),
              std::string::npos);
    EXPECT_NE(text.find(">16 B &#8594; 12.0 KiB</text>"), std::string::npos);
    EXPECT_NE(text.find(">12 B &#8594; 16.0 KiB</text>"), std::string::npos);
    EXPECT_NE(text.find("class=\"expands\""), std::string::npos);
    // Offset ticks: the start of every sparse chunk and the end of the file.
    for (const char* tick : {"\">0x1c<", "\">0x1028<", "\">0x1038<", " end\">0x1044<", "\">0x4400<"})
        EXPECT_NE(text.find(std::string("class=\"tick") + tick), std::string::npos) << tick;
    EXPECT_EQ(text.find("<script"), std::string::npos);
}

TEST(Map, LoadsInAHeadlessBrowserWithEveryLabelOnAPlainBacking)
{
    const std::string browser = chromium();
    if (browser.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    ScopedTempDir tmp;
    const std::string svg = made_map(tmp);
    std::string text = testutil::read_text(svg);
    // The width and height of the picture, for the window.
    size_t w = text.find(" width=\""), h = text.find(" height=\"");
    ASSERT_NE(w, std::string::npos);
    ASSERT_NE(h, std::string::npos);
    const int width = std::stoi(text.substr(w + 8)), height = std::stoi(text.substr(h + 9));

    // The picture as it is: a screenshot that is not blank.
    RunResult shot = run_chromium(browser, tmp,
                                  {"--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                   "--screenshot=" + (tmp / "shot.png"), "file://" + svg});
    ASSERT_EQ(shot.status, 0) << shot.out;
    EXPECT_GT(png_variety(tmp / "shot.png"), 16) << "blank screenshot\n" << shot.out;

    // A copy with the checking script: it loads (no XML error page) and
    // every label passes.
    size_t end = text.rfind("</svg>");
    ASSERT_NE(end, std::string::npos);
    testutil::write_file(tmp / "checked.svg", text.substr(0, end) + kBrowserCheck + "\n</svg>\n");
    RunResult dom = run_chromium(browser, tmp, {"--dump-dom", "file://" + (tmp / "checked.svg")});
    ASSERT_EQ(dom.status, 0) << dom.out;
    EXPECT_EQ(dom.out.find("parsererror"), std::string::npos) << dom.out;
    size_t at = dom.out.find("data-check=\"");
    ASSERT_NE(at, std::string::npos) << "the page did not finish loading\n" << dom.out;
    std::string verdict = dom.out.substr(at + 12, dom.out.find('"', at + 12) - at - 12);
    EXPECT_EQ(verdict.rfind("ok ", 0), 0u) << verdict;
    EXPECT_GT(std::stoi(verdict.substr(3)), 40) << verdict;
}

}  // namespace
