// The layout picture: for every file one horizontal bar of its parts, and one
// more bar for each part that has parts of its own, drawn below it. Parts
// keep their order; free space between them is drawn shaded. When the parts
// of a bar are of similar size the bar is to scale; when tiny parts sit
// beside huge ones (a 4-byte CRC beside megabytes of data) every segment
// gets the room its label needs plus a share of the rest that grows with
// the logarithm of its size, and the bar says so. Under each bar, ticks
// mark where its segments start, with their offsets in the file where
// there is room. Labels are set in a monospaced font so that their width is
// known here; on hatched segments they sit on a plain backing of that
// width. A chunk that expands when written (a sparse fill chunk) says to
// how much. Plain SVG 1.1: no scripts, no external references (the
// hatching is a pattern defined in the file).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fwinfo/output.h"

namespace {

constexpr double kLeft = 20, kBarHeight = 34, kRowGap = 38, kTitleGap = 26;
constexpr double kMinBar = 960;
// Advance of one character of the monospaced labels: 0.6 em at 11 px (and
// at 9 px for the tick offsets), rounded up.
constexpr double kCharWidth = 6.7, kTickCharWidth = 5.5;
// Room under a bar for its ticks and their offsets.
constexpr double kTickRoom = 14;
// Wider than any character of the proportional titles (12 and 14 px).
constexpr double kTitleCharWidth = 9;
// Largest size ratio between segments that is still drawn to scale.
constexpr double kLinearRatio = 40;

std::string esc(const std::string& s)
{
    std::string out;
    for (unsigned char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '?';
        }
    }
    return out;
}

std::string num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f", v);
    return buf;
}

struct Segment {
    std::string name;
    uint64_t start = 0, end = 0;  // clipped to the container
    uint64_t size = 0;            // as declared
    bool free = false, padding = false, failed = false, container = false;
    double width = 0;
    uint64_t expands_to = 0;      // bytes once written, when not size
};

struct Bar {
    std::string title;
    const Part* part;
    uint64_t start, end;
};

std::vector<Segment> segments(const Part& p, uint64_t start, uint64_t end)
{
    std::vector<const Part*> kids;
    for (const Part& c : p.parts)
        kids.push_back(&c);
    std::stable_sort(kids.begin(), kids.end(), [](const Part* a, const Part* b) { return a->offset < b->offset; });
    std::vector<Segment> out;
    // Bytes between the parts of a container are free space; inside a plain
    // part (a header holding a block) they are the rest of that part.
    const std::string gap = p.format.empty() && !p.name.empty() && p.offset + p.size >= end ? "rest" : "free";
    uint64_t pos = start;
    for (const Part* c : kids) {
        uint64_t s = std::max(c->offset, pos), e = std::min(end, std::max(s, c->offset + c->size));
        if (c->offset > end)
            s = e = end;
        if (s > pos)
            out.push_back({gap, pos, s, s - pos, true, false, false, false, 0});
        out.push_back({c->name, s, e, c->size, false, c->padding, c->failed, !c->parts.empty(), 0, c->expands_to});
        pos = std::max(pos, e);
    }
    if (end > pos)
        out.push_back({gap, pos, end, end - pos, true, false, false, false, 0});
    return out;
}

// The size label as markup and its length in characters: "16 B → 1.8 MiB"
// for a chunk that expands.
std::string size_label(const Segment& s, size_t* chars)
{
    std::string t = size_text(s.size), markup;
    size_t n = t.size();
    markup = esc(t);
    if (s.expands_to) {
        std::string to = size_text(s.expands_to);
        markup += " &#8594; " + esc(to);
        n += 3 + to.size();
    }
    if (s.end - s.start < s.size) {
        markup += " (past the end)";
        n += 15;
    }
    if (chars)
        *chars = n;
    return markup;
}

size_t label_chars(const Segment& s)
{
    size_t n = 0;
    size_label(s, &n);
    return std::max(s.name.size(), n);
}

// Widths: linear when the sizes are alike, else the label room plus a
// logarithmic share. Returns true for the logarithmic layout.
bool lay_out(std::vector<Segment>& segs, double& total)
{
    double need = 0;
    uint64_t lo = UINT64_MAX, hi = 0;
    for (Segment& s : segs) {
        size_t chars = label_chars(s);
        s.width = std::max(14.0, kCharWidth * static_cast<double>(chars) + 8);
        need += s.width;
        uint64_t len = std::max<uint64_t>(1, s.end - s.start);
        lo = std::min(lo, len);
        hi = std::max(hi, len);
    }
    total = std::max(kMinBar, need + 40);
    uint64_t span = 0;
    for (const Segment& s : segs)
        span += s.end - s.start;
    bool linear = span > 0 && static_cast<double>(hi) / static_cast<double>(lo) <= kLinearRatio;
    if (linear) {
        // To scale, as long as every label still fits.
        bool fits = true;
        for (const Segment& s : segs)
            fits = fits && total * static_cast<double>(s.end - s.start) / static_cast<double>(span) >= s.width;
        if (fits) {
            for (Segment& s : segs)
                s.width = total * static_cast<double>(s.end - s.start) / static_cast<double>(span);
            return false;
        }
    }
    double weight = 0;
    for (const Segment& s : segs)
        weight += std::log2(2.0 + static_cast<double>(s.end - s.start));
    double spare = total - need;
    for (Segment& s : segs)
        s.width += spare * std::log2(2.0 + static_cast<double>(s.end - s.start)) / weight;
    return true;
}

void collect(const Part& p, const std::string& title, uint64_t start, uint64_t end, std::vector<Bar>& bars)
{
    bars.push_back({title, &p, start, end});
    for (const Part& c : p.parts)
        if (!c.parts.empty()) {
            uint64_t s = std::min(c.offset, end), e = std::min(end, c.offset + c.size);
            collect(c, title + " / " + c.name + (c.format.empty() ? "" : " [" + c.format + "]"), s,
                    std::max(s, e), bars);
        }
}

// One segment: its box (hatched for free space and padding), name and size,
// with a tooltip that gives its exact place.
void draw_segment(std::string& body, const Segment& s, double x, double y)
{
    const bool hatched = !s.failed && (s.free || s.padding);
    const char* cls = s.failed      ? "failed"
                      : hatched     ? (s.free ? "free" : "pad")
                      : s.expands_to ? "expands"
                      : s.container ? "box"
                                    : "part";
    std::string tip = s.name + ": offset " + std::to_string(s.start) + ", " + std::to_string(s.size) + " bytes";
    if (s.expands_to)
        tip += ", expands to " + std::to_string(s.expands_to) + " bytes";
    body += "<g><title>" + esc(tip) + "</title>";
    body += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(s.width) + "\" height=\"" +
            num(kBarHeight) + "\" class=\"" + cls + "\"/>";
    if (hatched) {
        // The hatch stays visible around a plain backing as wide
        // as the longer label.
        double w = std::min(s.width - 4, kCharWidth * static_cast<double>(label_chars(s)) + 4);
        body += "<rect x=\"" + num(x + 2) + "\" y=\"" + num(y + 2) + "\" width=\"" + num(w) + "\" height=\"" +
                num(kBarHeight - 4) + "\" class=\"label\"/>";
    }
    body += "<text x=\"" + num(x + 4) + "\" y=\"" + num(y + 14) + "\" class=\"seg\">" + esc(s.name) + "</text>";
    body += "<text x=\"" + num(x + 4) + "\" y=\"" + num(y + 28) + "\" class=\"seg size\">" + size_label(s, nullptr) +
            "</text></g>\n";
}

// Every boundary gets its tick; its offset is written where it does not run
// into the one before (the end offset ends at its tick).
void draw_ticks(std::string& body, const std::vector<std::pair<double, uint64_t>>& ticks, double y)
{
    const double ty = y + kBarHeight;
    double free_from = 0;
    for (size_t i = 0; i < ticks.size(); ++i) {
        const double tx = ticks[i].first;
        body += "<path d=\"M" + num(tx) + "," + num(ty) + " v4\" class=\"tick\"/>";
        const std::string label = hex_text(ticks[i].second, 1);
        const double w = kTickCharWidth * static_cast<double>(label.size());
        const bool last = i + 1 == ticks.size();
        const double from = last ? tx - w : tx;
        if (from >= free_from) {
            body += std::string("<text x=\"") + num(tx) + "\" y=\"" + num(ty + 12) + "\" class=\"tick" +
                    (last ? " end" : "") + "\">" + label + "</text>";
            free_from = from + w + 6;
        }
    }
    body += "\n";
}

// One bar: its title, its segments and their ticks; y moves below it.
void draw_bar(std::string& body, const Bar& b, double& y, double& width)
{
    std::vector<Segment> segs = segments(*b.part, b.start, b.end);
    double total = 0;
    bool log = lay_out(segs, total);
    std::string scale = log ? "not to scale: segment widths grow with the logarithm of their size" : "to scale";
    body += "<text x=\"" + num(kLeft) + "\" y=\"" + num(y) + "\" class=\"bar\">" + esc(b.title) + "  (" + scale +
            ")</text>\n";
    width = std::max(width, 2 * kLeft + kTitleCharWidth * static_cast<double>(b.title.size() + 4 + scale.size()));
    y += 6;
    double x = kLeft;
    std::vector<std::pair<double, uint64_t>> ticks;
    for (const Segment& s : segs) {
        draw_segment(body, s, x, y);
        ticks.push_back({x, s.start});
        x += s.width;
    }
    if (!segs.empty())
        ticks.push_back({x, segs.back().end});
    draw_ticks(body, ticks, y);
    width = std::max(width, x + kLeft);
    y += kBarHeight + kTickRoom + kRowGap - 6;
}

void draw_legend(std::string& body, double& y, double& width)
{
    const char* legend[][2] = {{"part", "part"}, {"box", "part with parts of its own (drawn below)"},
                               {"expands", "chunk that expands when written"},
                               {"free", "free space or padding"}, {"failed", "a check failed"}};
    double lx = kLeft;
    for (auto& l : legend) {
        body += "<rect x=\"" + num(lx) + "\" y=\"" + num(y) + "\" width=\"14\" height=\"14\" class=\"" + l[0] +
                "\"/><text x=\"" + num(lx + 18) + "\" y=\"" + num(y + 11) + "\">" + l[1] + "</text>\n";
        lx += 30 + kCharWidth * static_cast<double>(std::string(l[1]).size());
    }
    width = std::max(width, lx + kLeft);
    y += 30;
}

// The document's head: size, hatch pattern, style sheet and white backing.
std::string svg_head(double width, double height)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + num(width) +
           "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\">\n"
           "<title>fwinfo layout</title>\n"
           "<defs>\n"
           "<pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
           "<rect width=\"6\" height=\"6\" fill=\"#e4e4e4\"/>"
           "<path d=\"M0,6 L6,0\" stroke=\"#a8a8a8\" stroke-width=\"1\"/></pattern>\n"
           "<style type=\"text/css\">\n"
           "text { font-family: sans-serif; font-size: 11px; fill: #111; }\n"
           "text.file { font-size: 14px; font-weight: bold; }\n"
           "text.bar { font-size: 12px; fill: #333; }\n"
           "text.seg, text.tick { font-family: 'DejaVu Sans Mono', monospace; }\n"
           "text.size { fill: #444; }\n"
           "text.tick { font-size: 9px; fill: #555; }\n"
           "text.end { text-anchor: end; }\n"
           "path.tick { stroke: #555; stroke-width: 0.8; fill: none; }\n"
           "rect { stroke: #333; stroke-width: 0.8; }\n"
           "rect.part { fill: #9cc3e6; }\n"
           "rect.box { fill: #a8d8a0; }\n"
           "rect.expands { fill: #d4e5f4; stroke-dasharray: 3 2; }\n"
           "rect.pad, rect.free { fill: url(#hatch); }\n"
           "rect.label { fill: #ffffff; stroke: none; }\n"
           "rect.failed { fill: #e8413c; }\n"
           "</style>\n"
           "</defs>\n"
           "<rect x=\"0\" y=\"0\" width=\"" + num(width) + "\" height=\"" + num(height) +
           "\" style=\"fill: #ffffff; stroke: none;\"/>\n";
}

}  // namespace

std::string svg_document(const std::vector<Report>& reps)
{
    std::string body;
    double y = 30, width = kMinBar + 2 * kLeft;
    for (const Report& rep : reps) {
        std::string head = rep.path + "  " + (rep.error.empty() ? rep.root.format : "error: " + rep.error) +
                           "  " + size_text(rep.root.size);
        body += "<text x=\"" + num(kLeft) + "\" y=\"" + num(y) + "\" class=\"file\">" + esc(head) + "</text>\n";
        width = std::max(width, 2 * kLeft + kTitleCharWidth * static_cast<double>(head.size()));
        y += kTitleGap;
        if (!rep.error.empty() || rep.root.parts.empty()) {
            y += 10;
            continue;
        }
        std::vector<Bar> bars;
        collect(rep.root, rep.root.format, 0, rep.root.size, bars);
        for (const Bar& b : bars)
            draw_bar(body, b, y, width);
        y += 10;
    }
    draw_legend(body, y, width);
    return svg_head(width, y) + body + "</svg>\n";
}
